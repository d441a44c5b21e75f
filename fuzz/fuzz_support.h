#pragma once
// What the fuzz targets share: the input reader libFuzzer ships, a scratch folder of the
// process, and the bytes of an input as the core's byte array.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_array.h"

namespace krfuzz {

// A folder of this process under the system's temporary folder, made once and removed at exit.
const std::filesystem::path& ScratchFolder();

// The bytes as a byte array of the core (an empty array for none).
std::unique_ptr<CKrByteArray> ByteArrayOf(const std::vector<uint8_t>& bytes);

// Writes a file whole; false when it cannot.
bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace krfuzz
