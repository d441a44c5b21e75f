#pragma once
// The recovery-class USB device: a player whose firmware cannot start presents its boot ROM's
// recovery interface, which takes a boot image as bulk OUT writes. It is found in one of two
// ways: as members of the driver's device-interface class, or under numbered device names.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/device_interface.h"

namespace plat {

// The device-interface class of the recovery driver, as interface paths spell it.
inline constexpr const wchar_t* kRecoveryInterfaceClass = L"{a441a6e1-ec62-46fb-9989-2cd78f1aaa34}";
// Prefix of the numbered device names ("\\.\KrMp3RecDevice0" ... "\\.\KrMp3RecDevice99").
inline constexpr const wchar_t* kRecoveryDeviceNamePrefix = L"\\\\.\\KrMp3RecDevice";

// USB ids under which a boot ROM in recovery mode shows itself.
struct UsbId {
    uint16_t vendor;
    uint16_t product;
};

// Our table of recovery-mode ids: the KRVX boot ROM answers as vendor E5A7 with its chip
// family as product id (37xx parts: 3700). KRVX_RECOVERY_USB_IDS ("e5a7:3700,e5a7:3800")
// replaces it, for parts this table does not know yet.
std::vector<UsbId> RecoveryUsbIds();
// The built-in table alone (the installed udev rule grants exactly these).
std::vector<UsbId> DefaultRecoveryUsbIds();
// Parses "vvvv:pppp[,vvvv:pppp...]" (hexadecimal); nullopt when malformed or empty.
std::optional<std::vector<UsbId>> ParseUsbIdList(std::string_view text);

// The interface path of a recovery device in the Windows form, all lower case:
// \\?\usb#vid_e5a7&pid_3700#<instance>#{a441a6e1-ec62-46fb-9989-2cd78f1aaa34}
std::wstring RecoveryInterfacePath(UsbId id, const std::string& instance);
// The numbered device name "\\.\KrMp3RecDevice<n>".
std::wstring RecoveryDeviceName(int number);
// The number of a device name; nullopt for anything else.
std::optional<int> RecoveryDeviceNumber(const std::wstring& path);

class RecoveryBus {
public:
    virtual ~RecoveryBus() = default;
    // The present members of the recovery interface class; false when the set itself cannot
    // be had (then there is no device).
    virtual bool EnumerateInterfaces(std::vector<InterfaceEntry>* entries) = 0;
    // Opens an interface path or a numbered device name; null with *systemError on failure.
    virtual std::unique_ptr<DeviceFile> Open(const std::wstring& path, OpenMode mode,
                                             int32_t* systemError) = 0;
};

// The process's recovery-class bus (plat/services.h): one without devices until a backend is
// installed.
RecoveryBus& CurrentRecoveryBus();

}  // namespace plat
