// The built program as a script runs it (-silent -format, -silent -erasemedia and a plain
// -silent), against a simulated player whose data volume holds hidden licence (HDS) files and
// ordinary files, with one fault at a time: every vendor and mass-storage command of a clean
// run failing with a device error, a failed control call, a time-out or (a command that brings
// data in) a reply of no bytes, at its first and at its last occurrence (and, erasing the
// media, at each of its first few before the erase); and the process killed (-9) at commands
// spread over the run, the format's among them. After each,
// whatever happened: a failure is never status 0, and a run reported 0 leaves a sound FAT file
// system on the data volume; every licence file is on the player or in HDS/ (a media erase
// removes them by design: until it erased anything they are all on the player), ordinary files
// stay unless the run formatted, and a second run without the fault completes with every
// licence file back on the player.
//
// One player, made and updated once (the seed, shared by every case under a lock), is copied
// for each case. The clean runs' command logs (commands.log of the player folder) are the cases:
// the commands each run sends, how often, and the kill points; the table below names every
// command a run sends, so that a change in what the program sends is seen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/fat_volume_files.h"
#include "sim/fault_file.h"
#include "sim/msc_player.h"
#include "sim/player_state.h"
#include "sim/sim_world.h"
#include "tests/e2e/program_runner.h"

namespace {

using namespace krtest;

// The player's clock runs 100 times the wall clock in a faulted run (a time-out case's faster,
// below). The second run may have to bring a player back from recovery mode within
// the 60 s a silent run waits for it, from the search through the boot image's download to a
// Ready scan: its clock runs 10 times the wall clock, so that a machine busy with other cases
// does not starve those scans past the wait.
constexpr const char* kTimeScale = "100";
constexpr const char* kSecondRunTimeScale = "10";
// A fault's delay far beyond every command's time-out: the host gives up at its own.
constexpr uint64_t kBeyondEveryTimeOutMs = 3600 * 1000;
constexpr uint8_t kSystemDrive = 1;
constexpr uint8_t kDataDrive = 0;
constexpr uint8_t kFirstDataTag = 0x0A;
const sim::Version kNewVersion{2, 0, 0};  // the firmware the runs write

struct StoredFile {
    const char* path;
    const char* content;
};
// Hidden licence files (at the root and in folders that match the pattern) and the files a user
// keeps beside them (a visible "*.hds" among them).
constexpr StoredFile kLicences[] = {
    {"a.hds", "licence a"}, {"x.hds/y.hds", "licence y"}, {"x.hds/deep.hds/z.hds", "licence z"}};
constexpr StoredFile kOrdinary[] = {
    {"music.mp3", "a song"}, {"docs/readme.txt", "notes"}, {"c.hds", "visible, no licence"}};

enum class RunKind { Format, Plain, EraseMedia };
constexpr RunKind kRunKinds[] = {RunKind::Format, RunKind::Plain, RunKind::EraseMedia};
constexpr size_t kRunKindCount = std::size(kRunKinds);
size_t IndexOf(RunKind run) {
    return static_cast<size_t>(run);
}
std::vector<std::string> Arguments(RunKind run) {
    switch (run) {
        case RunKind::Format:
            return {"-silent", "-format", "-log", "run.log"};
        case RunKind::EraseMedia:
            return {"-silent", "-erasemedia", "-log", "run.log"};
        case RunKind::Plain:
            break;
    }
    return {"-silent", "-log", "run.log"};
}
const char* RunName(RunKind run) {
    switch (run) {
        case RunKind::Format:
            return "format";
        case RunKind::EraseMedia:
            return "erasemedia";
        case RunKind::Plain:
            break;
    }
    return "plain";
}

// A command by its operation code and, for the vendor commands, its code.
struct Command {
    uint8_t opcode;
    int code;  // -1 for the standard commands
    bool operator<(const Command& o) const {
        return opcode != o.opcode ? opcode < o.opcode : code < o.code;
    }
    bool operator==(const Command& o) const = default;
};
Command CommandOf(const sim::CommandRecord& r) {
    const bool vendor = r.opcode() == 0xC0 || r.opcode() == 0xC1;
    return {r.opcode(), vendor ? r.code() : -1};
}
std::string Name(const Command& c) {
    char text[16];
    if (c.code < 0) {
        std::snprintf(text, sizeof text, "%02X", c.opcode);
    } else {
        std::snprintf(text, sizeof text, "%02X_%02X", c.opcode, c.code);
    }
    return text;
}

// Every command a clean run of each kind sends (the mass-storage ones from the program and from
// the host's disk driver alike); CommandsOfACleanRunAreAllInTheTable holds the table to it.
const std::vector<Command> kVendorAndMassStorage[] = {
    // -silent -format
    {{0x00, -1},   {0x12, -1},   {0x25, -1},   {0x28, -1},   {0x2A, -1},
     {0xC0, 0x00}, {0xC0, 0x02}, {0xC0, 0x05}, {0xC0, 0x12}, {0xC0, 0x13},
     {0xC0, 0x30}, {0xC0, 0x37}, {0xC0, 0x40}, {0xC1, 0x06}, {0xC1, 0x07},
     {0xC1, 0x20}, {0xC1, 0x23}, {0xC1, 0x2F}, {0xC1, 0x31}, {0xC1, 0x43}},
    // -silent
    {{0x00, -1},
     {0x12, -1},
     {0x25, -1},
     {0x28, -1},
     {0xC0, 0x00},
     {0xC0, 0x02},
     {0xC0, 0x05},
     {0xC0, 0x12},
     {0xC0, 0x13},
     {0xC0, 0x30},
     {0xC0, 0x37},
     {0xC0, 0x40},
     {0xC1, 0x20},
     {0xC1, 0x23},
     {0xC1, 0x2F},
     {0xC1, 0x31}},
    // -silent -erasemedia
    {{0x00, -1},   {0x12, -1},   {0x25, -1},   {0x28, -1},   {0x2A, -1},
     {0xC0, 0x00}, {0xC0, 0x02}, {0xC0, 0x05}, {0xC0, 0x12}, {0xC0, 0x13},
     {0xC0, 0x30}, {0xC0, 0x37}, {0xC1, 0x06}, {0xC1, 0x07}, {0xC1, 0x20},
     {0xC1, 0x23}, {0xC1, 0x2F}, {0xC1, 0x31}, {0xC1, 0x41}, {0xC1, 0x43}},
};
const std::vector<Command>& CommandsOf(RunKind run) {
    return kVendorAndMassStorage[IndexOf(run)];
}

// A short reply brings no bytes of the data a command asks for; it is a fault of the commands
// that bring data in.
enum class Kind { DeviceError, ControlFailure, TimeOut, ShortReply, Kill };
const char* KindName(Kind k) {
    switch (k) {
        case Kind::DeviceError:
            return "DeviceError";
        case Kind::ControlFailure:
            return "ControlFailure";
        case Kind::TimeOut:
            return "TimeOut";
        case Kind::ShortReply:
            return "ShortReply";
        case Kind::Kill:
            return "Kill";
    }
    return "?";
}

// --- the seed ---

int RunProgram(const fs::path& folder, const std::string& name, Program::Options options) {
    Program p(folder, name, options);
    const std::optional<int> status = p.Wait();
    return status ? *status : -1;
}

// Program options of the test fixture's kind, for a folder of the seed.
Program::Options ToolOptions(std::vector<std::string> args, const fs::path& cwd,
                             std::string executable) {
    Program::Options o;
    o.args = std::move(args);
    o.env = {{"LC_ALL", "C"}, {"KRVX_SIMULATED_PLAYER", ""}};
    o.cwd = cwd;
    o.executable = std::move(executable);
    return o;
}

// A player folder copied with its holes (its data drive is mostly unwritten).
bool CopyPlayer(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove_all(to, ec);
    return RunProgram(to.parent_path(), "copy",
                      ToolOptions({"-a", "--sparse=always", from.string(), to.string()},
                                  to.parent_path(), "/bin/cp")) == 0;
}

sim::PlayerState LoadState(const fs::path& player) {
    sim::PlayerState s;
    std::string error;
    EXPECT_TRUE(sim::LoadPlayer(player, &s, &error)) << error;
    return s;
}

// The FAT volume of the player's first data drive, read straight from its file (no device in
// between), or nullopt when the drive holds none.
std::optional<sim::FatVolume> DataVolume(const fs::path& player) {
    for (const sim::Drive& d : LoadState(player).drives) {
        if (d.type == kDataDrive && d.tag == kFirstDataTag && !d.file.empty()) {
            const fs::path file = player / d.file;
            if (const auto offset = sim::FindFatVolumeOffset(file, d.sectorSize)) {
                return sim::FatVolume(file, *offset);
            }
        }
    }
    return std::nullopt;
}

// The seed in the build tree: a player updated and formatted once with version 1.0.0, holding
// the files above, the 2.0.0 firmware the cases write, and the clean runs' command logs. The
// player's ROM takes the boot images of that 2.0.0 set, as a real one takes any image made for
// its chip: a second run that finds the player in recovery mode downloads the set's
// updater.qfw, and a ROM that knew only the 1.0.0 image would keep the player there. Made by
// the first case that needs it (under a lock, since ctest runs cases at once) and again
// whenever the program or the player's tool was rebuilt, or the way it is made changed.
class Seed {
public:
    static const Seed& Get() {
        static Seed seed;
        return seed;
    }
    fs::path Player() const { return m_root / "player"; }
    fs::path Firmware() const { return m_root / "firmware"; }
    const std::vector<sim::CommandRecord>& CleanLog(RunKind run) const {
        return m_clean[IndexOf(run)];
    }
    const std::string& Error() const { return m_error; }

private:
    Seed() : m_root(fs::path(KRVX_BINARY_DIR) / "tests" / "fault-seed") {
        fs::create_directories(m_root.parent_path());
        const fs::path lockFile = m_root.string() + ".lock";
        const int lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            m_error = "cannot lock " + lockFile.string();
            return;
        }
        if (ReadText(m_root / "stamp") != Stamp() || !LoadLogs()) {
            m_error = Make();
            if (m_error.empty() && !LoadLogs()) {
                m_error = "the clean runs' logs cannot be read";
            }
        }
        (void)close(lock);  // the seed is complete: the other cases may read it
    }

    // What the seed was made by: the program and the player's tool as built, and the recipe
    // below (kRecipe goes up whenever Make changes what it makes).
    static constexpr int kRecipe = 3;
    static std::string Stamp() {
        std::string stamp = "recipe " + std::to_string(kRecipe) + "\n";
        for (const char* file : {KRVX_UPDATER, KRVX_SIM_TOOL}) {
            struct stat st {};
            if (stat(file, &st) == 0) {
                stamp += std::to_string(st.st_mtim.tv_sec) + "." +
                         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_size) +
                         "\n";
            }
        }
        return stamp;
    }

    bool LoadLogs() {
        for (const RunKind run : kRunKinds) {
            std::string error;
            std::vector<sim::CommandRecord>& clean = m_clean[IndexOf(run)];
            const fs::path log = m_root / (std::string("clean-") + RunName(run));
            if (!sim::SimPlayer::ReadCommandLog(log, &clean, &error) || clean.empty()) {
                return false;
            }
        }
        return true;
    }

    std::string Make() {
        std::error_code ec;
        fs::remove_all(m_root, ec);
        fs::create_directories(m_root / "run");
        fs::permissions(m_root / "run", fs::perms::owner_all);
        const auto tool = [&](std::vector<std::string> args) {
            return RunProgram(m_root, "sim", ToolOptions(std::move(args), m_root, KRVX_SIM_TOOL)) ==
                   0;
        };
        if (!tool({"create", Player().string(), "--mode", "hostlink", "--data-mb", "4"}) ||
            !tool({"firmware", m_root.string(), "--player", Player().string()}) ||
            !tool({"firmware", Firmware().string(), "--version", "2.0.0", "--player",
                   Player().string()})) {
            return "krvx-sim cannot make the player";
        }
        // A full erase formats the data volume.
        if (Updater(m_root, m_root, {"-silent", "-erasemedia"}) != 0) {
            return "the first update of the seed failed";
        }
        std::optional<sim::FatVolume> volume = DataVolume(Player());
        if (!volume) {
            return "the seed's data drive holds no FAT volume";
        }
        for (const StoredFile& f : kLicences) {
            if (!volume->Plant(f.path, f.content, plat::kFileAttrHidden | plat::kFileAttrArchive)) {
                return std::string("cannot plant ") + f.path;
            }
        }
        for (const StoredFile& f : kOrdinary) {
            if (!volume->Plant(f.path, f.content, plat::kFileAttrArchive)) {
                return std::string("cannot plant ") + f.path;
            }
        }
        for (const RunKind run : kRunKinds) {
            const fs::path work = m_root / (std::string("clean-run-") + RunName(run));
            fs::create_directories(work);
            fs::copy(Firmware(), work, fs::copy_options::recursive, ec);
            if (ec || !CopyPlayer(Player(), work / "player") ||
                Updater(work, work, Arguments(run)) != 0) {
                return std::string("a clean ") + RunName(run) + " run failed";
            }
            fs::rename(work / "player" / sim::SimWorld::kCommandLogFileName,
                       m_root / (std::string("clean-") + RunName(run)), ec);
            if (ec) {
                return "no command log of a clean run";
            }
            fs::remove_all(work, ec);
        }
        std::ofstream(m_root / "stamp") << Stamp();
        return {};
    }

    // The program against the seed's player folder in `work` (its own "player" there, or the
    // seed's), from the firmware folder `cwd`.
    int Updater(const fs::path& work, const fs::path& cwd, std::vector<std::string> args) {
        const fs::path player = fs::exists(work / "player") ? work / "player" : Player();
        Program::Options o;
        o.args = std::move(args);
        for (std::string& a : o.args) {
            if (a == "run.log") {
                a = (work / "run.log").string();
            }
        }
        o.env = {{"QT_QPA_PLATFORM", "offscreen"},
                 {"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""},
                 {"LC_ALL", "C"},
                 {"KRVX_OS_VERSION", ""},
                 {"KRVX_INSTANCE_DIR", (m_root / "run").string()},
                 {"KRVX_UDEV_RULES_DIR", (m_root / "rules.d").string()},
                 {"KRVX_SIMULATED_PLAYER", player.string()},
                 {"KRVX_SIM_TIME_SCALE", kTimeScale}};
        o.cwd = cwd;
        return RunProgram(work, "updater", o);
    }

    fs::path m_root;
    std::vector<sim::CommandRecord> m_clean[kRunKindCount];
    std::string m_error;
};

// --- the cases ---

// Which occurrence of its command in a clean run a case's fault takes: the first, the last, or
// (-erasemedia) the n-th before the run's first erase, up to kMostBeforeErase: the scan and the
// search at START look the player and its data volume up with the same commands, and a failure
// in the search's look-up must not leave the volume unformatted.
enum class Position { First, Last, NthBeforeErase };
constexpr int kMostBeforeErase = 6;
struct Case {
    RunKind run;
    Kind kind;
    Command command;
    Position position;
    int nth;        // the occurrence of the command in the clean run that the fault takes
    int killPoint;  // for Kind::Kill: the clean run's command at this fraction (of kKillPoints)
    // Not a fault: the one case registered when the clean runs cannot be had (no root, or a
    // seed that cannot be made), which says why.
    bool none = false;
};
constexpr int kKillPoints = 24;

// The commands that bring data in: the vendor reads (C0), INQUIRY, READ CAPACITY and READ(10).
bool BringsData(const Command& c) {
    return c.opcode == 0xC0 || c.opcode == 0x12 || c.opcode == 0x25 || c.opcode == 0x28;
}

bool Erases(const sim::CommandRecord& r) {
    return CommandOf(r) == Command{0xC1, 0x07} || CommandOf(r) == Command{0xC1, 0x06};
}

// A time-out case waits out the command's time-out (120 s, 600 s for the long vendor writes)
// on the player's clock, and nothing else of its run is slow: its clock runs at the pace of the
// other tests' players, where a time-out takes 0.12 s or 0.6 s and the commands before it still
// answer well within theirs on a busy machine (the case checks that its time-out came).
constexpr const char* kTimeOutTimeScale = "1000";
const char* FaultedRunTimeScale(const Case& c) {
    return c.kind == Kind::TimeOut ? kTimeOutTimeScale : kTimeScale;
}

std::string CaseName(const Case& c) {
    if (c.none) {
        return "without_clean_runs";
    }
    std::string name = std::string(RunName(c.run)) + "_" + KindName(c.kind) + "_";
    if (c.kind == Kind::Kill) {
        return name + "at" + std::to_string(c.killPoint);
    }
    switch (c.position) {
        case Position::First:
            return name + Name(c.command) + "_first";
        case Position::Last:
            return name + Name(c.command) + "_last";
        case Position::NthBeforeErase:
            break;
    }
    return name + Name(c.command) + "_n" + std::to_string(c.nth);
}

// The cases of one run kind, from the commands its clean run sent: each command under each
// kind of fault that it can meet, at its first and its last occurrence (and, erasing the media,
// at each of its first few before the erase), and the kill points.
std::vector<Case> CasesOf(RunKind run, const std::vector<sim::CommandRecord>& clean) {
    std::map<Command, int> count;
    std::map<Command, int> beforeErase;
    const auto erase = std::find_if(clean.begin(), clean.end(), Erases);
    for (auto r = clean.begin(); r != clean.end(); ++r) {
        const Command command = CommandOf(*r);
        ++count[command];
        if (r < erase) {
            ++beforeErase[command];
        }
    }
    std::vector<Case> cases;
    for (const auto& [command, n] : count) {
        std::vector<Kind> kinds = {Kind::DeviceError, Kind::ControlFailure, Kind::TimeOut};
        if (BringsData(command)) {
            kinds.push_back(Kind::ShortReply);
        }
        for (const Kind kind : kinds) {
            cases.push_back({run, kind, command, Position::First, 1, 0});
            if (n > 1) {
                cases.push_back({run, kind, command, Position::Last, n, 0});
            }
            // Only reads come before the erase: the vendor writes (C1) and WRITE (2A) after it.
            const bool read = command.opcode != 0xC1 && command.opcode != 0x2A;
            const int most = std::min(kMostBeforeErase, beforeErase[command]);
            for (int nth = 2; run == RunKind::EraseMedia && read && nth <= most && nth < n; ++nth) {
                cases.push_back({run, kind, command, Position::NthBeforeErase, nth, 0});
            }
        }
    }
    for (int point = 1; point < kKillPoints; ++point) {
        cases.push_back({run, Kind::Kill, {}, Position::First, 0, point});
    }
    return cases;
}

// Every case faults a command its clean run sends. Registering them makes the seed when it is
// not there yet, so the listing of the cases does. Without root, or without a seed, there are
// no clean runs: the one case listed then skips for want of root or fails with the seed's
// error. A run of the tests registers that case beside the others, so that a list made without
// the clean runs fails as root rather than running nothing.
std::vector<Case> AllCases() {
    const Case none{RunKind::Format, Kind::Kill, {}, Position::First, 0, 0, true};
    if (geteuid() != 0) {
        return {none};
    }
    const Seed& seed = Seed::Get();
    if (!seed.Error().empty()) {
        return {none};
    }
    std::vector<Case> cases;
    for (const RunKind run : kRunKinds) {
        const std::vector<Case> of = CasesOf(run, seed.CleanLog(run));
        cases.insert(cases.end(), of.begin(), of.end());
    }
    if (!GTEST_FLAG_GET(list_tests)) {
        cases.push_back(none);
    }
    return cases;
}

// A case's folder, its copy of the seed's player and what a faulted run of it left.
class FaultedRun : public ProgramTest {
protected:
    void SetUp() override {
        KRTEST_SKIP_UNLESS_ROOT();
        ProgramTest::SetUp();
    }
    fs::path Player() const { return Folder() / "player"; }
    fs::path Log() const { return Folder() / "run.log"; }

    // The case's folder is the program's current directory: the firmware images are read and
    // the HDS folder is written there.
    bool CopyFirmware() const {
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(Seed::Get().Firmware(), ec)) {
            if (e.is_regular_file() && !fs::copy_file(e.path(), Folder() / e.path().filename(),
                                                      fs::copy_options::overwrite_existing, ec)) {
                return false;
            }
        }
        return !ec;
    }

    Program::Options Updater(RunKind run, const char* timeScale) const {
        Program::Options options = Base(Arguments(run));
        options.env["KRVX_SIMULATED_PLAYER"] = Player().string();
        options.env["KRVX_SIM_TIME_SCALE"] = timeScale;
        for (std::string& a : options.args) {
            if (a == "run.log") {
                a = Log().string();
            }
        }
        return options;
    }

    // Sets up the case's folder: the seed's player with `fault` armed, the firmware beside it.
    void Prepare(const sim::ScsiFault& fault) {
        ASSERT_TRUE(CopyPlayer(Seed::Get().Player(), Player()));
        ASSERT_TRUE(CopyFirmware());
        std::string error;
        ASSERT_TRUE(sim::SaveFaults(Player(), {fault}, &error)) << error;
    }

    // The fault of a case: its command at its occurrence in the clean run, or the clean run's
    // command at its kill point. nullopt when the clean run sends that command fewer times: the
    // cases were listed from another seed than the one that stands.
    std::optional<sim::ScsiFault> Fault(const Case& c) const {
        const std::vector<sim::CommandRecord>& clean = Seed::Get().CleanLog(c.run);
        sim::ScsiFault f;
        if (c.kind == Kind::Kill) {
            const size_t at = clean.size() * static_cast<size_t>(c.killPoint) / kKillPoints;
            const Command command = CommandOf(clean[at]);
            f.opcode = command.opcode;
            f.code = command.code;
            f.nthCall = static_cast<int>(std::count_if(
                clean.begin(), clean.begin() + static_cast<long>(at) + 1,
                [&](const sim::CommandRecord& r) { return CommandOf(r) == command; }));
            f.kind = sim::ScsiFault::Kind::Kill;
            return f;
        }
        const auto sent =
            std::count_if(clean.begin(), clean.end(),
                          [&](const sim::CommandRecord& r) { return CommandOf(r) == c.command; });
        if (c.nth < 1 || c.nth > sent) {
            return std::nullopt;
        }
        f.opcode = c.command.opcode;
        f.code = c.command.code;
        f.nthCall = c.nth;
        switch (c.kind) {
            case Kind::DeviceError:
                f.kind = sim::ScsiFault::Kind::CheckCondition;
                f.sense = sim::DeviceErrorSense(sim::kDevErrInvalidRequest);
                break;
            case Kind::ControlFailure:
                f.kind = sim::ScsiFault::Kind::ControlFailure;
                break;
            case Kind::TimeOut:
                f.kind = sim::ScsiFault::Kind::Delay;
                f.delayMs = kBeyondEveryTimeOutMs;
                break;
            case Kind::ShortReply:
                f.kind = sim::ScsiFault::Kind::ShortReply;
                f.replyLength = 0;
                break;
            case Kind::Kill:
                break;
        }
        return f;
    }

    bool Updated() const {
        size_t systems = 0;
        size_t updated = 0;
        for (const sim::Drive& d : LoadState(Player()).drives) {
            if (d.type == kSystemDrive) {
                ++systems;
                updated += d.componentVersion == kNewVersion && d.productVersion == kNewVersion;
            }
        }
        return systems != 0 && updated == systems;
    }

    // The licence files missing from the player (hidden, with their bytes) that HDS/ does not
    // hold either; with `onPlayerOnly`, every one missing from the player.
    std::vector<std::string> LostLicences(bool onPlayerOnly) const {
        std::optional<sim::FatVolume> volume = DataVolume(Player());
        std::vector<std::string> lost;
        for (const StoredFile& f : kLicences) {
            const bool onPlayer =
                volume && volume->ReadFile(f.path) == std::optional<std::string>(f.content) &&
                volume->Attributes(f.path).value_or(0) & plat::kFileAttrHidden;
            const bool onHost = ReadText(Folder() / "HDS" / f.path) == f.content;
            if (!onPlayer && (onPlayerOnly || !onHost)) {
                lost.emplace_back(f.path);
            }
        }
        return lost;
    }
    std::vector<std::string> LostOrdinaryFiles() const {
        std::optional<sim::FatVolume> volume = DataVolume(Player());
        std::vector<std::string> lost;
        for (const StoredFile& f : kOrdinary) {
            if (!volume || volume->ReadFile(f.path) != std::optional<std::string>(f.content)) {
                lost.emplace_back(f.path);
            }
        }
        return lost;
    }
    // The commands the faulted run sent, from the player's log of them.
    std::vector<sim::CommandRecord> SentCommands() const {
        std::vector<sim::CommandRecord> log;
        std::string error;
        if (!sim::SimPlayer::ReadCommandLog(Player() / sim::SimWorld::kCommandLogFileName, &log,
                                            &error)) {
            ADD_FAILURE() << error;
        }
        return log;
    }
    // The faulted run's command given up at its time-out.
    bool TimedOut(const Command& command) const {
        const std::vector<sim::CommandRecord> log = SentCommands();
        return std::any_of(log.begin(), log.end(), [&](const sim::CommandRecord& r) {
            return CommandOf(r) == command && r.controlFailed && r.sysError == ETIMEDOUT;
        });
    }
    // The faulted run erased (a drive or the media) or wrote sectors: a command of those kinds
    // that the player carried out.
    bool ErasedOrWritten() const {
        const Command touching[] = {{0xC1, 0x06}, {0xC1, 0x07}, {0x2A, -1}};
        const std::vector<sim::CommandRecord> log = SentCommands();
        return std::any_of(log.begin(), log.end(), [&](const sim::CommandRecord& r) {
            return !r.killed && !r.controlFailed && r.status == 0 &&
                   std::find(std::begin(touching), std::end(touching), CommandOf(r)) !=
                       std::end(touching);
        });
    }
    // fsck.fat's complaint about the player's data volume, empty when it holds a sound FAT
    // file system.
    std::string DataVolumeFault() const {
        std::optional<sim::FatVolume> volume = DataVolume(Player());
        if (!volume) {
            return "the data volume holds no FAT file system";
        }
        const ToolResult fsck = FsckPartition(volume->Image(), 512, Folder() / "volume.img");
        return fsck.exitCode == 0 ? std::string() : fsck.output;
    }
    std::string Context() const { return "\n--- log ---\n" + ReadText(Log()); }
};

class FaultLoop : public FaultedRun, public ::testing::WithParamInterface<Case> {};

TEST_P(FaultLoop, NothingIsLostNoFailureIsSuccessAndASecondRunCompletes) {
    const Seed& seed = Seed::Get();
    ASSERT_TRUE(seed.Error().empty()) << seed.Error();
    const Case c = GetParam();
    ASSERT_FALSE(c.none) << "the cases were listed without the program's clean runs (by a user "
                            "without root): build the test program again as root, so that it "
                            "lists them";
    const std::optional<sim::ScsiFault> fault = Fault(c);
    ASSERT_TRUE(fault) << "the clean run sends this command fewer times than the case was "
                          "listed for: build the test program again, so that it lists its cases "
                          "anew";
    Prepare(*fault);
    if (HasFatalFailure()) {
        return;
    }
    std::string error;

    {
        Program program(Folder(), "faulted", Updater(c.run, FaultedRunTimeScale(c)));
        const std::optional<int> status = program.Wait();
        if (c.kind == Kind::Kill) {
            EXPECT_FALSE(status) << "the kill did not come; status " << status.value_or(-1)
                                 << Context();
        } else {
            ASSERT_TRUE(status) << "the run did not end on its own" << Context();
            if (c.kind == Kind::TimeOut) {
                EXPECT_TRUE(TimedOut(c.command)) << "the time-out did not come" << Context();
            }
            const std::string log = ReadText(Log());
            if (*status == 0) {
                EXPECT_TRUE(Updated()) << "status 0 for an update that did not happen" << Context();
                EXPECT_NE(log.find("*Complete"), std::string::npos) << Context();
                EXPECT_EQ(log.find("*Error"), std::string::npos)
                    << "status 0 for a run that failed" << Context();
                EXPECT_EQ(DataVolumeFault(), "")
                    << "status 0 for a run that left the data volume unusable" << Context();
            }
        }
    }
    if (c.run != RunKind::EraseMedia) {
        EXPECT_EQ(LostLicences(false), std::vector<std::string>{})
            << "licence files neither on the player nor in HDS/" << Context();
    } else if (!ErasedOrWritten()) {
        // A full media erase removes the licence files by design; until it has erased or
        // written anything they are all still on the player.
        EXPECT_EQ(LostLicences(true), std::vector<std::string>{})
            << "licence files gone before anything was erased" << Context();
    }
    if (c.run == RunKind::Plain) {
        EXPECT_EQ(LostOrdinaryFiles(), std::vector<std::string>{})
            << "a run without a format lost the user's files" << Context();
    }

    ASSERT_TRUE(sim::SaveFaults(Player(), {}, &error)) << error;
    fs::remove(Log());
    Program second(Folder(), "second", Updater(c.run, kSecondRunTimeScale));
    EXPECT_EQ(second.Wait(), std::optional<int>(0)) << "the second run" << Context();
    EXPECT_TRUE(Updated()) << Context();
    if (c.run != RunKind::EraseMedia) {
        EXPECT_EQ(LostLicences(true), std::vector<std::string>{})
            << "licence files not back on the player" << Context();
    }
    if (c.run == RunKind::Plain) {
        EXPECT_EQ(LostOrdinaryFiles(), std::vector<std::string>{}) << Context();
    }
    EXPECT_EQ(DataVolumeFault(), "") << Context();
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultLoop, ::testing::ValuesIn(AllCases()),
                         [](const auto& param) { return CaseName(param.param); });

// -silent -format saves the licence files only where its look at the data volume (its boot
// sector, then its first FAT, each read after a READ CAPACITY) finds a FAT file system. A READ(10)
// of that look that brings no bytes is a failed read, not an empty volume: the run ends
// non-zero before anything is erased, and every licence file stays on the player.
TEST_F(FaultedRun, AReadOfNoBytesInTheLookAtTheDataVolumeStopsTheFormatBeforeAnyErase) {
    const Seed& seed = Seed::Get();
    ASSERT_TRUE(seed.Error().empty()) << seed.Error();
    const std::vector<sim::CommandRecord>& clean = seed.CleanLog(RunKind::Format);
    const auto erase = std::find_if(clean.begin(), clean.end(), Erases);
    ASSERT_NE(erase, clean.end());
    // The look's reads: the READ(10)s right behind a READ CAPACITY before the erase; the last
    // two are the save's look, its boot sector and its first FAT.
    std::vector<int> look;
    int reads = 0;
    for (auto r = clean.begin(); r != erase; ++r) {
        if (CommandOf(*r) == Command{0x28, -1}) {
            ++reads;
            if (r != clean.begin() && CommandOf(*(r - 1)) == Command{0x25, -1}) {
                look.push_back(reads);
            }
        }
    }
    ASSERT_GE(look.size(), 2u);
    const struct {
        const char* name;
        int nth;
    } rows[] = {{"boot sector", look[look.size() - 2]}, {"first FAT", look.back()}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove_all(Player(), ec);
        fs::remove_all(Folder() / "HDS", ec);
        fs::remove(Log(), ec);
        sim::ScsiFault f;
        f.kind = sim::ScsiFault::Kind::ShortReply;
        f.opcode = 0x28;
        f.nthCall = row.nth;
        f.replyLength = 0;
        Prepare(f);
        if (HasFatalFailure()) {
            return;
        }
        Program program(Folder(), "faulted", Updater(RunKind::Format, kTimeScale));
        const std::optional<int> status = program.Wait();
        ASSERT_TRUE(status) << "the run did not end on its own" << Context();
        EXPECT_NE(*status, 0) << Context();
        EXPECT_FALSE(ErasedOrWritten()) << "erased after a failed read" << Context();
        const std::string log = ReadText(Log());
        EXPECT_NE(log.find("Cannot read volume"), std::string::npos) << Context();
        EXPECT_EQ(log.find("holds no FAT file system"), std::string::npos) << Context();
        EXPECT_EQ(LostLicences(true), std::vector<std::string>{}) << Context();
    }
}

// The table above is the commands a clean run sends: a command the program starts to send
// cannot escape the loop, and a row for one it no longer sends is no case at all.
TEST(FaultLoopTable, CommandsOfACleanRunAreAllInTheTable) {
    KRTEST_SKIP_UNLESS_ROOT();  // the clean runs are the program's
    const Seed& seed = Seed::Get();
    ASSERT_TRUE(seed.Error().empty()) << seed.Error();
    for (const RunKind run : kRunKinds) {
        SCOPED_TRACE(RunName(run));
        std::set<Command> sent;
        for (const sim::CommandRecord& r : seed.CleanLog(run)) {
            sent.insert(CommandOf(r));
        }
        const std::set<Command> table(CommandsOf(run).begin(), CommandsOf(run).end());
        std::vector<std::string> missing;
        std::vector<std::string> stale;
        for (const Command& c : sent) {
            if (!table.count(c)) {
                missing.push_back(Name(c));
            }
        }
        for (const Command& c : table) {
            if (!sent.count(c)) {
                stale.push_back(Name(c));
            }
        }
        EXPECT_EQ(missing, std::vector<std::string>{});
        EXPECT_EQ(stale, std::vector<std::string>{});
    }
}

}  // namespace
