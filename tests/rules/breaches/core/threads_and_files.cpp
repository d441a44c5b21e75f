// Threads, the environment and the file system beside the platform's.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using namespace std::filesystem;

namespace {

// A path only holds a name: no breach.
std::filesystem::path Name(const std::filesystem::path& folder) {
    return folder / "name";
}

void Touch(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::remove(path, ec);
    const char* home = std::getenv("HOME");
    (void)home;
    const char* bare = getenv("HOME");
    (void)bare;
    std::thread worker([] {});
    worker.join();
    std::jthread joined([] {});
    (void)std::async([] {});
    (void)std::secure_getenv("HOME");
}

}  // namespace
