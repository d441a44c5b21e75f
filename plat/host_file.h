#pragma once
// A file of the host read from start to end by a path the user named (the raw image that goes
// onto a player's second data volume). Opening the named path is the job: it is taken as it
// stands, relative to the current directory.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "plat/block_device.h"

namespace plat {

class HostFileReader {
public:
    // Opens the file read-only. Not ok with the system's error when it cannot be opened.
    [[nodiscard]] static SysResult Open(const std::filesystem::path& path,
                                        std::unique_ptr<HostFileReader>* reader);
    ~HostFileReader();
    HostFileReader(const HostFileReader&) = delete;
    HostFileReader& operator=(const HostFileReader&) = delete;

    // Its size in bytes now.
    [[nodiscard]] SysResult Size(uint64_t* bytes);
    // Reads exactly `length` bytes at the current position (short reads are continued). Not ok
    // on an error, or with error 0 when the file ends first.
    [[nodiscard]] SysResult ReadFully(uint8_t* out, uint32_t length);

private:
    explicit HostFileReader(int fd) : m_fd(fd) {}
    int m_fd;
};

}  // namespace plat
