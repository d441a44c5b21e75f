#pragma once
// A simulated player's folder of the test's own, as krvx-sim makes one: player.json, its media
// files and the two boot images its ROM takes (updater.sb, hostlink.sb).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/msc_player.h"
#include "sim/player_state.h"
#include "tests/support/image_builder.h"

namespace krtest {

class PlayerFolderTest : public ::testing::Test {
public:
    void MakePlayer(sim::PlayerState state) {
        std::string error;
        ASSERT_NE(sim::SimPlayer::Create(m_folder.Path(), std::move(state), &error), nullptr)
            << error;
    }
    // A factory player in `mode` whose folder names both boot images, written beside it.
    sim::PlayerState WithImages(sim::Mode mode) {
        sim::PlayerState s = sim::PlayerState::Factory(1 << 20);
        s.mode = mode;
        s.bootImages = {{"updater.sb", sim::Mode::Updater}, {"hostlink.sb", sim::Mode::Hostlink}};
        WriteFile(m_folder.Path() / "updater.sb", m_updaterImage);
        WriteFile(m_folder.Path() / "hostlink.sb", m_hostlinkImage);
        return s;
    }

    ScratchFolder m_folder;
    const Bytes m_updaterImage = TaggedImageOfSize(4096 + 3, {1, 0, 0}, {1, 0, 0}, 1);
    const Bytes m_hostlinkImage = TaggedImageOfSize(4096 + 9, {2, 0, 0}, {2, 0, 0}, 2);
};

// Folders that no simulated player can be made of, each made from an empty folder.
struct UnusableFolder {
    const char* what;
    std::function<void(PlayerFolderTest&)> make;
};
inline std::vector<UnusableFolder> UnusablePlayerFolders() {
    return {
        {"empty folder", [](PlayerFolderTest&) {}},
        {"description that is no player",
         [](PlayerFolderTest& t) {
             WriteFile(t.m_folder.Path() / sim::kStateFileName, Bytes{'[', ']'});
         }},
        {"boot image missing",
         [](PlayerFolderTest& t) {
             t.MakePlayer(t.WithImages(sim::Mode::Recovery));
             std::filesystem::remove(t.m_folder.Path() / "hostlink.sb");
         }},
        {"empty boot image",
         [](PlayerFolderTest& t) {
             t.MakePlayer(t.WithImages(sim::Mode::Recovery));
             WriteFile(t.m_folder.Path() / "updater.sb", {});
         }},
    };
}

// Empties the folder for the next case.
inline void EmptyFolder(const std::filesystem::path& folder) {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove_all(e.path());
    }
}

}  // namespace krtest
