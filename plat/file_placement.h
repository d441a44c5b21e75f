#pragma once

// Reading and placing small files in the host's folders without following a link planted at
// their names: the recovery rule's package and the system's rules folder. The folders are outside
// input (the current folder, the temporary folder), so nothing here replaces an existing entry.
// The answers a caller expects (no entry there, a name that is taken, a link where a file should
// be, something else than a regular file) are plain false or nullopt; every other failure is
// traced too (plat/trace.h), as "placement: <call> <path> failed: <errno>".
// Safe to call from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plat {

// True when folder names a folder this process can open.
[[nodiscard]] bool IsReadableFolder(const std::filesystem::path& folder);

// True when something (a link included, not followed) stands at path.
[[nodiscard]] bool EntryExists(const std::filesystem::path& path);

// True when path names a file this process may run.
[[nodiscard]] bool IsExecutableFile(const std::filesystem::path& path);

// A regular file read whole, without following a link at its name; nullopt when it cannot be
// opened or read to its end.
[[nodiscard]] std::optional<std::vector<uint8_t>> ReadRegularFile(
    const std::filesystem::path& path);

// Creates path anew (mode 0600, never through a link, never over an existing entry) holding
// bytes; false when it exists or any step fails.
[[nodiscard]] bool CreateNewFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Writes bytes to a hidden new file in folder and links it in under name (mode 0644), so that a
// reader never sees the file half written and an existing file is never replaced.
[[nodiscard]] bool PlaceNewFile(const std::filesystem::path& folder, const std::string& name,
                                std::span<const uint8_t> bytes);

// A new folder of mode 0700 named prefix plus a random part under parent; empty on failure.
[[nodiscard]] std::filesystem::path MakePrivateFolder(const std::filesystem::path& parent,
                                                      const std::string& prefix);

// Removes a folder MakePrivateFolder made, with everything in it; nothing when folder is empty.
// A failure is traced: what is left is the caller's own private folder, which nobody else can use.
void RemovePrivateFolder(const std::filesystem::path& folder);

}  // namespace plat
