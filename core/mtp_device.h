#pragma once
// A player attached in MTP mode. It is no disk: it is found on the MTP bus by its manufacturer
// name, USB vendor and product ids and serial number, and sent the maker's vendor operations
// that switch it out of MTP mode (to recovery or updater mode) or read its updater's version.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plat/mtp.h"

class CKrVersionInfo;

// The vendor operations of the player's MTP firmware.
enum : uint16_t {
    kMtpOpChipReset = 0x97F1,
    kMtpOpEraseBootManager = 0x97F2,
    kMtpOpResetToRecovery = 0x97F3,
    kMtpOpResetToUpdater = 0x97F4,
    kMtpOpGetUpdaterVersion = 0x97F5,
};

// Parameters of the updater-version request: the updater's drive tag and the information type
// "component version".
inline constexpr uint32_t kMtpUpdaterDriveTag = 0xFE;
inline constexpr uint32_t kMtpInfoComponentVersion = 7;

// Outcomes of the connection (m_status), in the HRESULT form the engine's diagnostics know.
inline constexpr int32_t kMtpStatusOk = 0;
inline constexpr int32_t kMtpStatusUnexpected = static_cast<int32_t>(0x8000FFFFu);  // E_UNEXPECTED
inline constexpr int32_t kMtpStatusFail = static_cast<int32_t>(0x80004005u);        // E_FAIL

// The manufacturer text a device reports is read into a buffer of this many characters,
// terminator included: longer texts are cut before they are compared.
inline constexpr size_t kMtpManufacturerBufferChars = 128;

class CKrMtpDevice {
public:
    // Connects to the process's MTP bus and takes the first device of this product. Never fails
    // as an object: the outcome is m_status and whether m_device3 is set.
    CKrMtpDevice(const wchar_t* manufacturer, uint16_t vendorId, uint16_t productId);
    // The same on a given bus (tests and the simulated player).
    CKrMtpDevice(plat::MtpBus* bus, const wchar_t* manufacturer, uint16_t vendorId,
                 uint16_t productId);
    ~CKrMtpDevice();
    CKrMtpDevice(const CKrMtpDevice&) = delete;
    CKrMtpDevice& operator=(const CKrMtpDevice&) = delete;

    // Whether a player of this product was matched (the engine's test).
    bool HasDevice() const { return m_device3 != nullptr; }

    // 0x97F3: 0 when the player accepted it, else -5.
    [[nodiscard]] int ResetToRecovery();
    // 0x97F2 then 0x97F1, the last resort when the player refuses the reset to recovery; the
    // answers do not matter (the player restarts either way or stays as it was): returns 1.
    [[nodiscard]] int EraseBootManagerAndChipReset();
    // 0x97F4 with parameter 0: 0 when accepted, else -5 (also without a device).
    [[nodiscard]] int ResetToUpdater();
    // 0x97F5 (updater drive tag, component version): on success the response's first three
    // parameters are the major, minor and revision numbers, plain (not BCD). Else -5.
    [[nodiscard]] int GetUpdaterNandVersion(CKrVersionInfo* version);

    // Removes the blanks (U+0020) at the end of the text in place.
    static void TrimTrailingBlanks(wchar_t* text);
    static void TrimTrailingBlanks(std::wstring* text);
    // Whether a manufacturer text reported by a device names `wanted`: cut to the buffer the
    // text is read into, trailing blanks removed, compared ignoring the case of ASCII letters.
    static bool ManufacturerMatches(const std::wstring& reported, const wchar_t* wanted);

    // Outcome of the connection: 0, a failing status, or kMtpStatusUnexpected.
    int32_t m_status = kMtpStatusOk;
    // The bus the device was found on (not owned).
    plat::MtpBus* m_deviceManager = nullptr;
    // The matched player; null when none was found.
    std::unique_ptr<plat::MtpConnection> m_device3;

private:
    void Connect(plat::MtpBus* bus, const wchar_t* manufacturer, uint16_t vendorId,
                 uint16_t productId);
    [[nodiscard]] int32_t SearchDevices(const wchar_t* manufacturer, uint16_t vendorId,
                                        uint16_t productId);
    [[nodiscard]] int SendVendorOperation(uint16_t code, const std::vector<uint32_t>& params,
                                          bool needParams, plat::MtpResponse* response);
};
