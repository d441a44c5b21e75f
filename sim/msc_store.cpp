#include "sim/msc_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {
// A file write is coded through a buffer of at most this size: large enough that the system
// calls cost little against the copy, small enough to stay in the cache.
constexpr uint64_t kCodingBytes = 256 * 1024;

// to[i] = from[i] ^ mask over `length` bytes (to may equal from). Eight bytes at a time, four
// words per round, so that the compiler keeps it in registers or vector units; loads and stores
// go through memcpy because the buffers have no alignment.
void XorCopy(uint8_t* to, const uint8_t* from, uint64_t length, uint8_t mask) {
    if (mask == 0) {
        if (to != from && length != 0) {
            std::memmove(to, from, length);
        }
        return;
    }
    const uint64_t wide = 0x0101010101010101ull * mask;
    uint64_t i = 0;
    for (; i + 32 <= length; i += 32) {
        uint64_t w[4];
        std::memcpy(w, from + i, sizeof w);
        w[0] ^= wide;
        w[1] ^= wide;
        w[2] ^= wide;
        w[3] ^= wide;
        std::memcpy(to + i, w, sizeof w);
    }
    for (; i + 8 <= length; i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, from + i, sizeof w);
        w ^= wide;
        std::memcpy(to + i, &w, sizeof w);
    }
    for (; i < length; ++i) {
        to[i] = static_cast<uint8_t>(from[i] ^ mask);
    }
}
}  // namespace

DriveStore::DriveStore(uint64_t sizeBytes, uint8_t fill) : m_size(sizeBytes), m_fill(fill) {}

DriveStore::DriveStore(const std::filesystem::path& file, uint64_t sizeBytes, uint8_t fill,
                       bool* ok)
    : m_size(sizeBytes), m_fill(fill), m_file(file) {
    // The player's folder may be where root runs the program: a link planted at the file's name
    // is never followed, and a file that is not there is made anew, never through a name that
    // appeared meanwhile.
    m_fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0 && errno == ENOENT) {
        m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    struct stat st {};
    if (m_fd >= 0 && (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(m_fd);  // a FIFO or a device in the file's place is no drive
        m_fd = -1;
    }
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
        XorCopy(out, out, length, m_fill);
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
            std::memcpy(out + done, it->second.get() + within, n);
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
        if (m_coded.size() < std::min(length, kCodingBytes)) {
            m_coded.resize(std::min(length, kCodingBytes));
        }
        uint64_t put = 0;
        while (put < length) {
            const uint64_t piece = std::min(length - put, kCodingBytes);
            XorCopy(m_coded.data(), data + put, piece, m_fill);
            uint64_t sent = 0;
            while (sent < piece) {
                const ssize_t n = ::pwrite(m_fd, m_coded.data() + sent, piece - sent,
                                           static_cast<off_t>(offset + put + sent));
                if (n <= 0) {
                    return false;
                }
                sent += static_cast<uint64_t>(n);
            }
            put += piece;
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
        if (!bytes) {
            bytes.reset(new uint8_t[kChunkBytes]);
            if (n != kChunkBytes) {
                std::memset(bytes.get(), m_fill, kChunkBytes);  // what the write leaves
            }
        }
        std::memcpy(bytes.get() + within, data + done, n);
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

uint64_t DriveStore::MemoryBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return uint64_t{m_chunks.size()} * kChunkBytes;
}

std::vector<uint8_t> DriveStore::ReadAll() const {
    std::vector<uint8_t> all(m_size);
    (void)Read(0, all.data(), m_size);  // the whole drive is in range
    return all;
}

}  // namespace sim
