#include "core/ddi_api.h"

#include "core/error_codes.h"

namespace {
// An accessor of a command whose reply never came reads from an empty reply, so that it fails
// with the same codes as a reply that was too short.
const CKrByteArray& EmptyReply() {
    static const CKrByteArray empty(0);
    return empty;
}
}  // namespace

CKrDdiApi::CKrDdiApi(int32_t cdbLength, int32_t dataOutLength, std::string name)
    : CKrBase(std::move(name)), m_cdbLength(cdbLength), m_dataOutLength(dataOutLength) {
    // A data size that cannot be expressed (a sector count times a sector size beyond 32 bits
    // ends up here as a negative length) is a buffer that cannot be had.
    const int64_t total = int64_t{cdbLength} + int64_t{dataOutLength};
    if (cdbLength >= 0 && dataOutLength >= 0 && total <= int64_t{UINT32_MAX}) {
        m_commandBuffer.reset(new (std::nothrow) CKrByteArray(static_cast<uint32_t>(total)));
    }
    if (!m_commandBuffer || m_commandBuffer->GetLastError() != 0) {
        m_lastError = kErrNoMemory;
        m_commandBuffer.reset(new (std::nothrow) CKrByteArray(0));
    }
}

CKrDdiApi::~CKrDdiApi() = default;

int CKrDdiApi::TakeResponse(const CKrByteArray* reply) {
    m_responseSize = reply->GetCount();
    // Dropped before the new one is made, so that nothing can free the old one twice.
    m_response.reset();
    std::unique_ptr<CKrByteArray> copy(new (std::nothrow) CKrByteArray(m_responseSize));
    if (!copy || copy->GetLastError() != 0) {
        m_lastError = kErrNoMemory;
        return kErrNoMemory;
    }
    if (m_responseSize != 0) {
        (void)copy->WriteBytes(reply->Data(), m_responseSize, 0);  // same size: cannot fail
    }
    m_response = std::move(copy);
    return kOk;
}

void CKrDdiApi::CreateResponseBuffer() {
    m_response.reset(new (std::nothrow) CKrByteArray(m_responseSize));
    if (!m_response || m_response->GetLastError() != 0) {
        m_response.reset();
        m_lastError = kErrNoMemory;
    }
}

void CKrDdiApi::PutByte(uint32_t offset, uint8_t value) {
    (void)m_commandBuffer->SetAt(offset, value);  // inside the block by construction
}

void CKrDdiApi::PutUInt16BE(uint32_t offset, uint16_t value) {
    (void)m_commandBuffer->WriteUInt16BE(value, offset);  // inside the block by construction
}

void CKrDdiApi::PutUInt32BE(uint32_t offset, uint32_t value) {
    (void)m_commandBuffer->WriteUInt32BE(value, offset);  // inside the block by construction
}

void CKrDdiApi::PutUInt64BE(uint32_t offset, uint64_t value) {
    (void)m_commandBuffer->WriteUInt64BE(value, offset);  // inside the block by construction
}

const CKrByteArray& CKrDdiApi::Reply() const {
    return m_response ? *m_response : EmptyReply();
}

int CKrDdiApi::PlaceData(const CKrByteArray* data) {
    const uint32_t total = m_commandBuffer->GetCount();
    const uint32_t cdb = static_cast<uint32_t>(m_cdbLength);
    const uint32_t room = total > cdb ? total - cdb : 0;
    const uint32_t length = data->GetCount();
    if (length > room) {
        return kErrDataTooLarge;
    }
    if (length != 0) {
        (void)m_commandBuffer->WriteBytes(data->Data(), length,
                                          static_cast<uint32_t>(m_cdbLength));  // fits
    }
    return kOk;
}
