#pragma once
// The bytes of one logical drive of the simulated player. Unwritten bytes read as the drive's
// fill byte (0xFF after an erase, as flash reads), so that a large drive costs only what was
// written: in memory it is a map of written chunks, in a player folder a sparse file.
//
// Sector commands move every byte of an image through here, so both forms copy whole blocks:
// chunks in memory hold the bytes as they read (a new chunk starts as the fill byte), and only
// the file form codes its bytes, a word at a time through a bounded buffer.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class DriveStore {
public:
    static constexpr uint32_t kChunkBytes = 64 * 1024;

    // In memory.
    DriveStore(uint64_t sizeBytes, uint8_t fill);
    // Backed by a file (created sparse when missing). The file holds each byte XOR the fill
    // byte, so that its holes read as the fill byte. False in *ok when the file cannot be used.
    DriveStore(const std::filesystem::path& file, uint64_t sizeBytes, uint8_t fill, bool* ok);
    ~DriveStore();
    DriveStore(const DriveStore&) = delete;
    DriveStore& operator=(const DriveStore&) = delete;

    uint64_t Size() const { return m_size; }
    uint8_t Fill() const { return m_fill; }
    bool IsFileBacked() const { return m_fd >= 0; }

    // False when the range is outside the drive (nothing is transferred then).
    bool Read(uint64_t offset, uint8_t* out, uint64_t length) const;
    bool Write(uint64_t offset, const uint8_t* data, uint64_t length);
    // Every byte becomes `fill`; cheap for any size.
    void Erase(uint8_t fill);
    // Tests: flips the bits of one byte (a corrupted sector).
    bool Corrupt(uint64_t offset, uint8_t xorMask = 0xFF);
    // Tests: the whole content (small drives only).
    std::vector<uint8_t> ReadAll() const;
    // The memory the drive's bytes take in this process (0 for the file form).
    uint64_t MemoryBytes() const;

private:
    bool InRange(uint64_t offset, uint64_t length) const {
        return offset <= m_size && length <= m_size - offset;
    }

    uint64_t m_size;
    uint8_t m_fill;
    int m_fd = -1;
    std::filesystem::path m_file;
    mutable std::mutex m_mutex;
    // Chunk index -> kChunkBytes bytes as they read; every chunk holds the current fill byte
    // where it was not written (Erase drops them all).
    std::map<uint64_t, std::unique_ptr<uint8_t[]>> m_chunks;
    // The file form's coding buffer, reused so that a write allocates nothing (at most
    // kCodingBytes).
    std::vector<uint8_t> m_coded;
};

}  // namespace sim
