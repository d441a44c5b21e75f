#pragma once
// The pictures the screenshot tool can draw: each has a file name (without ".png") and draws
// itself into a file. UI thread.
#include <functional>
#include <string>
#include <vector>

namespace krshots {

struct Shot {
    std::string name;
    std::function<bool(const std::string& path)> render;
};

// The languages the pictures are drawn in: LANGID and the file-name suffix.
struct ShotLanguage {
    uint16_t langId;
    const char* suffix;
};
inline constexpr ShotLanguage kShotLanguages[] = {{0x0409, "en"}, {0x0407, "de"}, {0x0411, "ja"}};

// The main dialog: every layout in every state, in every language of kShotLanguages.
std::vector<Shot> MainDialogShots();

}  // namespace krshots
