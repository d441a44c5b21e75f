/*
 * Asks the system for the current folder without throwing and turns any error into an empty path.
 */
#include "plat/current_folder.h"

#include <system_error>

namespace plat {

std::filesystem::path CurrentFolder() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace plat
