// What lies in the program's folder under an image's name, as the built program meets it: only
// a regular file of the folder that a drive can take is an image. Anything else (a FIFO, which
// would keep the program waiting for a writer, a link, a folder, a device, a file too large for
// a drive or for the player's media) ends the run with the firmware error naming the file,
// before anything reaches the player. A set the media cannot hold, and a file shorter than an
// image header, end the update before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/player_state.h"
#include "tests/e2e/program_runner.h"

namespace {

using namespace krtest;

constexpr uint64_t kLargerThanADriveIsWritten = (1ull << 32) + 1;
// The player krvx-sim makes holds 99 MiB of media: no allocation holds a file of 2 GiB, nor
// three rows (player.rsc has three) of 40 MiB, though one of them would fit.
constexpr uint64_t kLargerThanTheMedia = 2ull << 30;
constexpr uint64_t kThreeOfItOutgrowTheMedia = 40ull << 20;

struct ImageFileCase {
    const char* what;
    // Puts it under `image`'s name, the sound file's bytes at hand in `sound`; false when this
    // system cannot make it.
    std::function<bool(const fs::path& image, const fs::path& sound)> make;
    bool refused;
    // Refused by the update itself, before anything is erased: the window then resets the
    // player (vendor command 0x31), as after every failed update, and writes nothing else.
    bool refusedByTheUpdate = false;
    // What the log says of the refusal.
    const char* refusal = "Unable to open player.rsc firmware file.";
};

// How often `what` stands in `text`.
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class ImageFileTest : public SimPlayerProgramTest,
                      public ::testing::WithParamInterface<ImageFileCase> {
protected:
    // What the player's drives hold as the player tells it: number, type, tag, size, versions.
    std::vector<std::string> Drives() const {
        sim::PlayerState state;
        std::string error;
        EXPECT_TRUE(sim::LoadPlayer(Player(), &state, &error)) << error;
        std::vector<std::string> drives;
        for (const sim::Drive& d : state.drives) {
            drives.push_back(std::to_string(d.number) + " " + std::to_string(d.type) + " " +
                             std::to_string(d.tag) + " " + std::to_string(d.sizeBytes) + " " +
                             VersionText(d.componentVersion) + " " + VersionText(d.productVersion));
        }
        return drives;
    }
    static std::string VersionText(const sim::Version& v) {
        return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
               std::to_string(v.revision);
    }
};

TEST_P(ImageFileTest, OnlyARegularFileOfTheFolderIsTaken) {
    Sim({"create", Player().string(), "--mode", "hostlink"});
    Sim({"firmware", Folder().string(), "--player", Player().string()});
    const fs::path image = Folder() / "player.rsc";
    const fs::path sound = Folder() / "elsewhere" / "player.rsc";
    fs::create_directories(sound.parent_path());
    fs::rename(image, sound);
    if (!GetParam().make(image, sound)) {
        // Only a device node needs a right (CAP_MKNOD) that a test run may lack: root's.
        ASSERT_EQ(errno, EPERM);
        KRTEST_SKIP_UNLESS_ROOT();
        GTEST_SKIP() << "cannot make " << GetParam().what << " here";
    }
    const auto before = Drives();

    Program::Options options = Base({"-silent", "-log", "update.log"});
    options.env["KRVX_SIMULATED_PLAYER"] = Player().string();
    options.env["KRVX_SIM_TIME_SCALE"] = "100";
    Program program(Folder(), "update", options);
    const std::optional<int> status = program.Wait();
    const std::string log = ReadText(Log());
    if (!GetParam().refused) {
        EXPECT_EQ(status, std::optional<int>(0)) << program.Stderr() << log;
        EXPECT_NE(log.find("*Complete"), std::string::npos) << log;
        return;
    }
    // A failure, never success; the firmware error names the file.
    ASSERT_TRUE(status.has_value()) << "the program waits: " << log;
    EXPECT_NE(*status, 0) << program.Stderr();
    EXPECT_NE(log.find(GetParam().refusal), std::string::npos) << log;
    EXPECT_EQ(log.find("*Complete"), std::string::npos) << log;
    // Every request the program sends is in its log: none that writes.
    EXPECT_EQ(log.find("Formal SCSI cmd: 0x2a"), std::string::npos) << log;
    const size_t resets = GetParam().refusedByTheUpdate
                              ? Occurrences(log, "SCSI Write cmd: 0x31(49), type: 0x00(0)")
                              : 0;
    EXPECT_EQ(Occurrences(log, "SCSI Write cmd"), resets) << log;
    EXPECT_EQ(Drives(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ImageFileTest,
    ::testing::Values(
        ImageFileCase{"RegularFile",
                      [](const fs::path& image, const fs::path& sound) {
                          fs::copy_file(sound, image);
                          return true;
                      },
                      false},
        ImageFileCase{
            "Fifo",
            [](const fs::path& image, const fs::path&) { return mkfifo(image.c_str(), 0600) == 0; },
            true},
        ImageFileCase{"LinkToTheSoundFile",
                      [](const fs::path& image, const fs::path& sound) {
                          fs::create_symlink(sound, image);
                          return true;
                      },
                      true},
        ImageFileCase{
            "Folder",
            [](const fs::path& image, const fs::path&) { return fs::create_directory(image); },
            true},
        ImageFileCase{"Device",
                      [](const fs::path& image, const fs::path&) {
                          return mknod(image.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
                      },
                      true},
        ImageFileCase{"LargerThanADriveIsWritten",
                      [](const fs::path& image, const fs::path& sound) {
                          fs::copy_file(sound, image);
                          fs::resize_file(image,
                                          kLargerThanADriveIsWritten);  // sparse
                          return true;
                      },
                      true},
        ImageFileCase{"LargerThanTheMedia",
                      [](const fs::path& image, const fs::path& sound) {
                          fs::copy_file(sound, image);
                          fs::resize_file(image, kLargerThanTheMedia);  // sparse
                          return true;
                      },
                      true},
        ImageFileCase{"ASetLargerThanTheMedia",
                      [](const fs::path& image, const fs::path& sound) {
                          fs::copy_file(sound, image);
                          fs::resize_file(image, kThreeOfItOutgrowTheMedia);
                          return true;
                      },
                      true, true, "Device reported - media error, allocation too large"},
        ImageFileCase{"Empty",
                      [](const fs::path& image, const fs::path&) {
                          std::ofstream(image.string()).close();
                          return fs::exists(image);
                      },
                      true, true, "Unable to read firmware file data."},
        ImageFileCase{"ShorterThanItsHeader",
                      [](const fs::path& image, const fs::path& sound) {
                          fs::copy_file(sound, image);
                          fs::resize_file(image, 51);
                          return true;
                      },
                      true, true, "Unable to read firmware file data."}),
    [](const ::testing::TestParamInfo<ImageFileCase>& kind) { return kind.param.what; });

}  // namespace
