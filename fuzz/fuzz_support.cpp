/*
 * Gives the fuzz targets one temporary folder per process and turns input bytes into files or byte
 * arrays. The folder is made at the first request and deleted with its contents at normal exit.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <system_error>

namespace krfuzz {

namespace {

class Scratch {
public:
    Scratch() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "krvx-fuzz-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so the path is taken only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();  // a fuzz run without its folder would test nothing
        }
        m_path = pattern;
    }
    ~Scratch() {
        // With an error code a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace

const std::filesystem::path& ScratchFolder() {
    static Scratch scratch;
    return scratch.Path();
}

std::unique_ptr<CKrByteArray> ByteArrayOf(const std::vector<uint8_t>& bytes) {
    auto array = std::make_unique<CKrByteArray>(static_cast<uint32_t>(bytes.size()));
    // An empty vector may have a null data pointer, which memcpy must not get.
    if (!bytes.empty()) {
        std::memcpy(array->Data(), bytes.data(), bytes.size());
    }
    return array;
}

bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream failed, so this covers both steps.
    return static_cast<bool>(out);
}

}  // namespace krfuzz
