/*
 * Keeps shell notices in one process-wide list that grows until it is cleared; every access takes
 * the same mutex.
 */
#include "app/shell_notify.h"

#include <mutex>

namespace {

std::mutex g_mutex;
// Takes no lock itself: callers hold g_mutex for as long as they use the reference.
std::vector<KrShellNotice>& Notices() {
    static std::vector<KrShellNotice> notices;
    return notices;
}

}  // namespace

void KrShellChangeNotify(uint32_t event, uint32_t flags, const std::wstring& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Notices().push_back({event, flags, path});
}

std::vector<KrShellNotice> KrShellNotices() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Notices();
}

void KrClearShellNotices() {
    std::lock_guard<std::mutex> lock(g_mutex);
    Notices().clear();
}
