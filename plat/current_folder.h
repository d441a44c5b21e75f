#pragma once

// The process's current folder, where the program reads its firmware images and keeps its host
// files. The program never changes it, so every caller sees the same one. Safe to call from any
// thread.

#include <filesystem>

namespace plat {

// The current folder as an absolute path; empty when it cannot be told (it was removed, or a
// folder above it cannot be searched).
[[nodiscard]] std::filesystem::path CurrentFolder();

}  // namespace plat
