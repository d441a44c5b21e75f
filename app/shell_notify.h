#pragma once
// The shell's change notifications around an update: the player's data drive is announced as
// removed before the update and as inserted (with new free space and contents) after it, so that
// file managers let go of it and look again. Linux desktops follow mounts themselves, so nobody
// is told here; the notices are kept, so that tests and the log can see what would have been.
//
// Threads: any thread.
#include <cstdint>
#include <string>
#include <vector>

// Events and flags, with the values the Windows shell gives them.
enum : uint32_t {
    kShcneMediaInserted = 0x00000020,
    kShcneMediaRemoved = 0x00000040,
    kShcneUpdateDir = 0x00001000,
    kShcneFreeSpace = 0x00040000,
};
enum : uint32_t {
    kShcnfPathW = 0x0005,  // the item is a wide-character path
    kShcnfFlush = 0x1000,  // returns once the notice has been handled
};

struct KrShellNotice {
    uint32_t event = 0;
    uint32_t flags = 0;
    std::wstring path;
};

void KrShellChangeNotify(uint32_t event, uint32_t flags, const std::wstring& path);
// The notices so far, oldest first; and their end.
std::vector<KrShellNotice> KrShellNotices();
void KrClearShellNotices();
