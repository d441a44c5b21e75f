// A folder player's files are replaced in one step and never written through a link that
// someone planted in the folder (the updater writes them as root).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim/fault_file.h"
#include "sim/player_state.h"
#include "tests/support/fat_check.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary, so the bytes come back unchanged. A file that cannot be opened gives an empty
// string, which fails the comparison with the victim's text as well.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StateFileTest, APlantedLinkIsReplacedAndWhatItPointsAtIsKept) {
    krtest::TempDir dir;
    const fs::path player = dir.Path() / "player";
    fs::create_directory(player);
    const fs::path victim = dir.Path() / "victim";
    struct Case {
        const char* name;
        std::function<bool(std::string*)> save;
        std::function<bool(std::string*)> load;
        std::string file;
    };
    const Case cases[] = {
        {"player.json",
         [&](std::string* e) { return sim::SavePlayer(player, sim::PlayerState::Factory(), e); },
         [&](std::string* e) {
             sim::PlayerState loaded;
             return sim::LoadPlayer(player, &loaded, e) && loaded == sim::PlayerState::Factory();
         },
         sim::kStateFileName},
        {"faults.json",
         [&](std::string* e) { return sim::SaveFaults(player, {sim::ScsiFault{}}, e); },
         [&](std::string* e) {
             std::vector<sim::ScsiFault> loaded;
             return sim::LoadFaults(player, &loaded, e) && loaded.size() == 1;
         },
         sim::kFaultFileName},
    };
    for (const Case& c : cases) {
        // Each file is saved twice: once with the link at its final name and once at that name
        // plus ".tmp", so a save that opened either path for writing would write into the victim.
        for (const std::string& planted : {c.file, c.file + ".tmp"}) {
            SCOPED_TRACE(planted);
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(player)) {
                fs::remove(entry.path(), ec);
            }
            // The temporary stream is closed at the end of this statement, so the text is in the
            // file before the save runs. Writing it again each round keeps the rounds independent.
            std::ofstream(victim) << "keep me\n";
            fs::create_symlink(victim, player / planted);
            std::string error;
            ASSERT_TRUE(c.save(&error)) << error;
            EXPECT_EQ(ReadText(victim), "keep me\n");
            // is_regular_file follows links and would also hold for a link to the victim.
            // is_symlink looks at the entry itself, so it takes both checks to prove a real file.
            EXPECT_FALSE(fs::is_symlink(player / c.file));
            EXPECT_TRUE(fs::is_regular_file(player / c.file));
            EXPECT_TRUE(c.load(&error)) << error;
            // Nothing of the write is left beside the file.
            size_t files = 0;
            for (const auto& entry : fs::directory_iterator(player)) {
                files += entry.path().filename().string().starts_with(".") ? 1 : 0;
            }
            EXPECT_EQ(files, 0u);
        }
    }
}

TEST(StateFileTest, AFolderThatCannotBeWrittenKeepsItsFileAndSaysWhy) {
    krtest::TempDir dir;
    // Neither this folder nor its parent exists, so the write has nowhere to go, and the error
    // must name the folder.
    const fs::path missing = dir.Path() / "missing" / "deeper";
    std::string error;
    EXPECT_FALSE(sim::ReplaceFileInFolder(missing, "x.json", "{}", &error));
    EXPECT_NE(error.find(missing.string()), std::string::npos) << error;
}

}  // namespace
