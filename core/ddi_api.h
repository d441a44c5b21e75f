#pragma once
// The base of every command the program sends to a mass-storage player: the player's vendor
// commands and the few standard SCSI commands it needs. A command object holds its command
// block with the bytes sent behind it, the reply size it asks for, its time-out and, after the
// exchange, the reply. It never talks to the device itself: a transport (CKrScsi) carries it.
//
// Calling order of every creator: build the object on the stack, return its GetLastError()
// when that is not 0, place data or a version, send it with CKrScsi::SendDdiApiCommand, read
// the result with the class's accessor, let it go.
#include <cstdint>
#include <memory>
#include <string>

#include "core/base.h"
#include "core/byte_array.h"

class CKrDdiApi : public CKrBase {
public:
    // Time the device gets for most exchanges; the long media operations get kLongTimeout.
    static constexpr int32_t kDefaultTimeoutSeconds = 120;
    static constexpr int32_t kLongTimeoutSeconds = 600;
    static constexpr int32_t kVendorCdbLength = 16;

    CKrDdiApi(int32_t cdbLength, int32_t dataOutLength, std::string name);
    CKrDdiApi(const CKrDdiApi&) = delete;
    CKrDdiApi& operator=(const CKrDdiApi&) = delete;
    ~CKrDdiApi() override;

    // Writes the command block into the command buffer. Writes the same bytes every time and
    // never touches bytes it does not own (data or a version placed before sending stays).
    virtual void BuildCommand() = 0;
    // Takes the reply: m_responseSize becomes its byte count and the reply is copied. -1 when
    // the copy cannot be allocated (also the object's last error).
    [[nodiscard]] virtual int TakeResponse(const CKrByteArray* reply);
    // True for every command whose transfer goes towards the device (every 0xC1 command, also
    // those without data, and WRITE(10)).
    virtual bool IsDataOut() const { return false; }

    [[nodiscard]] int GetResponseSize(uint32_t* size) const {
        *size = m_responseSize;
        return 0;
    }

    int32_t GetTimeoutSeconds() const { return m_timeoutSeconds; }
    int32_t GetCdbLength() const { return m_cdbLength; }
    int32_t GetDataOutLength() const { return m_dataOutLength; }
    // The command block followed by the data-out bytes (never null once built, but empty when
    // it could not be allocated: the constructor then left -1 as the last error).
    const CKrByteArray* GetCommandBuffer() const { return m_commandBuffer.get(); }
    CKrByteArray* GetCommandBuffer() { return m_commandBuffer.get(); }
    // The reply taken, or null (data-out commands never take one).
    const CKrByteArray* GetResponse() const { return m_response.get(); }

protected:
    // Creates the reply buffer at construction, zero-filled at the asked size (INQUIRY, READ
    // CAPACITY(10) and READ(10) do so).
    void CreateResponseBuffer();
    // Single bytes and big-endian fields of the command block; the offsets are always inside the
    // block, so the writers cannot fail.
    void PutByte(uint32_t offset, uint8_t value);
    void PutUInt16BE(uint32_t offset, uint16_t value);
    void PutUInt32BE(uint32_t offset, uint32_t value);
    void PutUInt64BE(uint32_t offset, uint64_t value);
    // The reply taken, or an empty one when none came: every accessor reads through this, so
    // that a missing reply fails with the codes of a reply too short (-2, -3).
    const CKrByteArray& Reply() const;
    // Copies `data` behind the command block; -10 when it does not fit.
    [[nodiscard]] int PlaceData(const CKrByteArray* data);

    int32_t m_timeoutSeconds = kDefaultTimeoutSeconds;
    std::unique_ptr<CKrByteArray> m_commandBuffer;
    std::unique_ptr<CKrByteArray> m_response;
    int32_t m_cdbLength;
    uint32_t m_responseSize = 0;
    int32_t m_dataOutLength;
};
