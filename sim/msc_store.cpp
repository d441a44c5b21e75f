#include "sim/msc_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
void XorInto(uint8_t* bytes, uint64_t length, uint8_t mask) {
    if (mask == 0) {
        return;
    }
    for (uint64_t i = 0; i < length; ++i) {
        bytes[i] ^= mask;
    }
}
}  // namespace

DriveStore::DriveStore(uint64_t sizeBytes, uint8_t fill) : m_size(sizeBytes), m_fill(fill) {}

DriveStore::DriveStore(const std::filesystem::path& file, uint64_t sizeBytes, uint8_t fill,
                       bool* ok)
    : m_size(sizeBytes), m_fill(fill), m_file(file) {
    m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    *ok = m_fd >= 0 && ::ftruncate(m_fd, static_cast<off_t>(sizeBytes)) == 0;
}

DriveStore::~DriveStore() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool DriveStore::Read(uint64_t offset, uint8_t* out, uint64_t length) const {
    if (!InRange(offset, length)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) {
        uint64_t got = 0;
        while (got < length) {
            const ssize_t n =
                ::pread(m_fd, out + got, length - got, static_cast<off_t>(offset + got));
            if (n <= 0) {
                // Past the file's end (it is never shorter than the drive, but a test may cut
                // it): the rest reads as never written.
                std::memset(out + got, 0, length - got);
                break;
            }
            got += static_cast<uint64_t>(n);
        }
        XorInto(out, length, m_fill);
        return true;
    }
    uint64_t done = 0;
    while (done < length) {
        const uint64_t pos = offset + done;
        const uint64_t chunk = pos / kChunkBytes;
        const uint64_t within = pos % kChunkBytes;
        const uint64_t n = std::min<uint64_t>(length - done, kChunkBytes - within);
        auto it = m_chunks.find(chunk);
        if (it == m_chunks.end()) {
            std::memset(out + done, m_fill, n);
        } else {
            for (uint64_t i = 0; i < n; ++i) {
                out[done + i] = it->second[within + i] ^ m_fill;
            }
        }
        done += n;
    }
    return true;
}

bool DriveStore::Write(uint64_t offset, const uint8_t* data, uint64_t length) {
    if (!InRange(offset, length)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) {
        std::vector<uint8_t> coded(data, data + length);
        XorInto(coded.data(), length, m_fill);
        uint64_t put = 0;
        while (put < length) {
            const ssize_t n =
                ::pwrite(m_fd, coded.data() + put, length - put, static_cast<off_t>(offset + put));
            if (n <= 0) {
                return false;
            }
            put += static_cast<uint64_t>(n);
        }
        return true;
    }
    uint64_t done = 0;
    while (done < length) {
        const uint64_t pos = offset + done;
        const uint64_t chunk = pos / kChunkBytes;
        const uint64_t within = pos % kChunkBytes;
        const uint64_t n = std::min<uint64_t>(length - done, kChunkBytes - within);
        auto& bytes = m_chunks[chunk];
        if (bytes.empty()) {
            bytes.assign(kChunkBytes, 0);
        }
        for (uint64_t i = 0; i < n; ++i) {
            bytes[within + i] = data[done + i] ^ m_fill;
        }
        done += n;
    }
    return true;
}

void DriveStore::Erase(uint8_t fill) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fill = fill;
    m_chunks.clear();
    if (m_fd >= 0) {
        // Cutting the file away and back leaves one hole, which reads as the fill byte.
        (void)!::ftruncate(m_fd, 0);
        (void)!::ftruncate(m_fd, static_cast<off_t>(m_size));
    }
}

bool DriveStore::Corrupt(uint64_t offset, uint8_t xorMask) {
    uint8_t b = 0;
    if (!Read(offset, &b, 1)) {
        return false;
    }
    b ^= xorMask;
    return Write(offset, &b, 1);
}

std::vector<uint8_t> DriveStore::ReadAll() const {
    std::vector<uint8_t> all(m_size);
    (void)Read(0, all.data(), m_size);  // the whole drive is in range
    return all;
}

}  // namespace sim
