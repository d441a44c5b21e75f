// krvx-screenshots [folder] [name-part...]: draws the program's windows into folder/<name>.png
// (default: docs/screenshots under the current directory), every picture or those whose name
// contains one of the name parts. Always on Qt's offscreen platform, so that the pictures do
// not depend on the desktop they were made on.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/screenshots/shots.h"
#include "ui/application.h"

int main(int argc, char** argv) {
    (void)setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::filesystem::path folder = "docs/screenshots";
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        if (i == 1) {
            folder = argv[i];
        } else {
            parts.emplace_back(argv[i]);
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }

    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    (void)ui::SelectPlatform();
    ui::Application application(qtArgc, qtArgv);

    int failures = 0;
    for (const krshots::Shot& shot : krshots::MainDialogShots()) {
        bool wanted = parts.empty();
        for (const std::string& part : parts) {
            wanted = wanted || shot.name.find(part) != std::string::npos;
        }
        if (!wanted) {
            continue;
        }
        const std::filesystem::path path = folder / (shot.name + ".png");
        if (shot.render(path.string())) {
            std::printf("%s\n", path.c_str());
        } else {
            std::fprintf(stderr, "%s: not drawn\n", path.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
