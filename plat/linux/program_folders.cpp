/*
 * Prepares two start-up folders, with failure told in the return value: an empty string or false.
 * Neither helper needs the other to have run.
 */
#include "plat/linux/program_folders.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "plat/single_instance.h"

namespace plat::lnx {

std::string SimulatedRulesFolder(const std::string& playerFolder) {
    const std::filesystem::path rules = std::filesystem::path(playerFolder) / "udev-rules.d";
    std::error_code ec;
    (void)std::filesystem::create_directory(rules, ec);  // an existing one is kept as it is
    // symlink_status does not follow links, so a link to a real folder has the type symlink and
    // fails this test.
    const bool isFolder =
        std::filesystem::symlink_status(rules, ec).type() == std::filesystem::file_type::directory;
    return isFolder ? rules.string() : std::string();
}

bool UseRuntimeFolderInInstanceFolder(const std::string& namedInstanceFolder) {
    const std::optional<std::filesystem::path> folder =
        namedInstanceFolder.empty() ? DefaultInstanceFolder()
                                    : std::optional<std::filesystem::path>(namedInstanceFolder);
    return folder && UsePrivateRuntimeFolder(*folder);
}

}  // namespace plat::lnx
