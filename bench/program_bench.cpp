// The program as users run it: the built krvx-updater, "-silent -format", against a simulated
// player in updater mode behind the USB 2.0 wire model (KRVX_SIM_WIRE), at the sample firmware
// set (krvx-sim firmware) and at the same set with bodies 3 and 9 times larger. The program
// records every call it makes into the player's block devices; the same calls are then replayed
// with no program around them, on the same wire and the same scaled clock, into a fresh copy of
// the player as it was before the run: the time and the processor the player itself needs.
//
// The update is timed from the program's first volume lock to the end of its last call into the
// player, the replay over the same calls. Both run on one clock, KRVX_SIM_TIME_SCALE (kTimeScale)
// times the wall clock, while the wire itself runs on the wall clock: the player's own waits
// (the media erase, the two initialisations) and the program's designed pauses (a second of
// lock and unlock attempts, the format's pause) shrink by the scale, the host's gaps between
// requests do not. At 100 the player's waits take about a third of the smallest set's replay and
// a tenth of the largest's, so that the host's gaps are weighed against the wire time of the
// requests they stand between, and the program's pauses, which the replay does not have, take
// about 11 ms; nine runs of the three sets, each run with its five replays, take about four
// minutes. At 10 those pauses alone would be 14 per cent of the smallest set and hide the host's
// gaps; at 1000 the player's waits would vanish and every gap would be weighed against the wire
// alone; at 1 a run takes seven seconds and a fifth of it is the pauses.
// Left out of the update window: the program's start-up and the search before the lock (Qt, the
// firmware images' loading, the INQUIRY walk), which the update benchmark times. Beside it, the
// whole program from its start to its exit (both searches, the switch to MTP, the exit) against
// the replay of all its calls, with the difference split into the start before the first call,
// the exit after the last, the gaps between the calls and the calls themselves.
//
// Every run's bound is the median of kReplays replays, each into a fresh copy of the player,
// opened as long before its first call as the program's player was (opening a player writes its
// erased data drive out, and the media erase that frees those pages takes longer the older they
// are), and each checked: a replay whose requests answer otherwise than the program's did ends
// the benchmark with an error rather than give a bound of another road.
//
// The players' folders live in /dev/shm where there is one: the simulated player writes its
// state through fsync after every state change, which on a disk other programs write to takes
// anything from a millisecond to hundreds, in the program's run or in the replay's.
//
// Figures per set, medians over kRuns runs: update_ms, replay_ms, program_to_replay (goal: at
// most 1.05); whole_ms, whole_replay_ms, whole_to_replay (no goal: the program's start-up and
// its searches' waits are in it) with its split start_ms, exit_ms, whole_gap_ms beside
// whole_replay_gap_ms, whole_call_ms beside whole_replay_call_ms; cpu_per_wall, the program's
// processor time during the update over its wall time, and replay_cpu_per_wall, the same for the
// replay, which is the simulated player's own share (goal: cpu_per_wall at most replay_cpu_per_wall
// + 0.05). Behind them: gap_ms, the time between the calls (the player idle, the host at work or
// asleep), for the program and the replay; pause_ms, the program's gaps longer than kRequestGapMs
// (its designed pauses and its waits for the dialog); request_gap_us, the mean gap between two
// requests that follow each other (the hand-over of one request to the next); the longest gap of
// any run and the calls around it. The largest set comes last.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "plat/clock.h"
#include "plat/services.h"
#include "sim/sim_world.h"
#include "sim/wire_model.h"
#include "tests/support/image_builder.h"

namespace fs = std::filesystem;

namespace {

// Nine, not five: the media erase alone (the simulated player freeing its data drive's pages)
// varies by up to 15 ms between two runs, a twentieth of the smallest set.
constexpr int kRuns = 9;
// Replays per run, each into a fresh player: the bound is their median.
constexpr int kReplays = 5;
constexpr const char* kTimeScale = "100";
constexpr double kTimeScaleValue = 100;
constexpr const char* kDataMiB = "256";
// The sample set, and its bodies this many times as long.
constexpr int kBodyFactors[] = {1, 3, 9};
// The header of a sample image ahead of its body.
constexpr size_t kImageHeaderBytes = 52;

// A folder of its own for one set's players, in memory where the machine has /dev/shm.
class BenchFolder {
public:
    BenchFolder() {
        static int serial = 0;
        std::error_code ec;
        const fs::path shm = "/dev/shm";
        const fs::path base = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
        m_path = base / ("krvx-program-bench-" + std::to_string(::getpid()) + "-" +
                         std::to_string(serial++));
        fs::remove_all(m_path, ec);
        fs::create_directories(m_path);
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// Runs a program to its end with `env` added to this one's; its exit status, or -1.
int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const fs::path& cwd) {
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
        }
        if (::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Every sample image's body made `factor` times as long, its pattern repeated.
void LengthenBodies(const fs::path& folder, int factor) {
    if (factor == 1) {
        return;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        krtest::Bytes image = krtest::ReadFile(entry.path());
        if (image.size() <= kImageHeaderBytes) {
            continue;
        }
        const krtest::Bytes body(image.begin() + kImageHeaderBytes, image.end());
        for (int i = 1; i < factor; ++i) {
            image.insert(image.end(), body.begin(), body.end());
        }
        krtest::WriteFile(entry.path(), image);
    }
}

struct Window {
    double ms = 0;
    double cpuPerWall = 0;
    size_t calls = 0;
    // The time between one call's end and the next one's start: the host's own, the player idle.
    double gapMs = 0;
    // The gaps longer than kRequestGapMs.
    double pauseMs = 0;
    // The gaps of one request's end to the next request's start of at most kRequestGapMs: the
    // hand-over between two requests that follow each other.
    double requestGapUs = 0;
    size_t requestGaps = 0;
    // The longest gap, and the call it comes before.
    double longestGapMs = 0;
    size_t longestGapBefore = 0;
};

// A gap longer than this between two requests is a pause of the program's own (a retry's wait,
// a stage's designed pause), not the hand-over of one request to the next.
constexpr double kRequestGapMs = 1.0;

bool IsRequest(const sim::WireCall& c) {
    return c.kind == sim::WireCall::Kind::PassThrough || c.kind == sim::WireCall::Kind::Read ||
           c.kind == sim::WireCall::Kind::Write;
}

// Every call from the first to the last: the time they took and the gaps between them.
struct Span {
    double ms = 0;
    double gapMs = 0;
    double callMs = 0;
};

Span AllCalls(const std::vector<sim::WireCall>& calls) {
    Span s;
    if (calls.empty()) {
        return s;
    }
    s.ms = static_cast<double>(calls.back().end - calls.front().begin) / 1e6;
    for (size_t i = 0; i < calls.size(); ++i) {
        s.callMs += static_cast<double>(calls[i].end - calls[i].begin) / 1e6;
        if (i > 0) {
            s.gapMs += static_cast<double>(calls[i].begin - calls[i - 1].end) / 1e6;
        }
    }
    return s;
}

// From the first volume lock to the end of the last call.
bool UpdateWindow(const std::vector<sim::WireCall>& calls, Window* w) {
    size_t first = 0;
    while (first < calls.size() && calls[first].kind != sim::WireCall::Kind::Lock) {
        ++first;
    }
    if (first == calls.size()) {
        return false;
    }
    const sim::WireCall& last = calls.back();
    const double wallNs = static_cast<double>(last.end - calls[first].begin);
    w->ms = wallNs / 1e6;
    w->cpuPerWall = static_cast<double>(last.cpuEnd - calls[first].cpuBegin) / wallNs;
    w->calls = calls.size() - first;
    double requestGapMs = 0;
    for (size_t i = first + 1; i < calls.size(); ++i) {
        const double gap = static_cast<double>(calls[i].begin - calls[i - 1].end) / 1e6;
        w->gapMs += gap;
        if (gap > w->longestGapMs) {
            w->longestGapMs = gap;
            w->longestGapBefore = i;
        }
        if (gap > kRequestGapMs) {
            w->pauseMs += gap;
        } else if (IsRequest(calls[i - 1]) && IsRequest(calls[i])) {
            requestGapMs += gap;
            ++w->requestGaps;
        }
    }
    w->requestGapUs = w->requestGaps ? requestGapMs * 1e3 / static_cast<double>(w->requestGaps) : 0;
    return wallNs > 0;
}

// A call as the figures name it: its kind and, for a request, its first command bytes.
std::string Describe(const sim::WireCall& c) {
    static constexpr const char* kNames[] = {
        "open-volume", "open-physical", "physical-of-volume", "close",     "request",
        "lock",        "unlock",        "dismount",           "write",     "read",
        "geometry",    "get-layout",    "delete-layout",      "set-layout"};
    std::string s = kNames[static_cast<int>(c.kind)];
    if (c.kind == sim::WireCall::Kind::PassThrough) {
        char bytes[16];
        for (size_t i = 0; i < c.cdb.size() && i < 3; ++i) {
            std::snprintf(bytes, sizeof bytes, "%s%02x", i ? "" : ":", unsigned{c.cdb[i]});
            s += bytes;
        }
    }
    return s;
}

struct Figures {
    std::vector<double> update, replay, ratio, cpu, replayCpu;
    std::vector<double> whole, wholeReplay, wholeRatio, start, exit;
    std::vector<double> wholeGap, wholeReplayGap, wholeCall, wholeReplayCall;
    std::vector<double> gap, replayGap, pause, requestGap, replayRequestGap;
    // The longest gap of any run, and the calls on either side of it.
    double longestGapMs = 0;
    std::string longestGapAround;
    size_t calls = 0;
    size_t requestGaps = 0;
    uint64_t firmwareBytes = 0;
};

bool RunSet(int factor, Figures* f, std::string* error) {
    BenchFolder scratch;
    const fs::path base = scratch.Path();
    const fs::path firmware = base / "firmware";
    const fs::path player = base / "player";
    const std::map<std::string, std::string> quiet = {{"KRVX_SIMULATED_PLAYER", ""}};
    if (RunProgram(KRVX_SIM_TOOL,
                   {"create", player.string(), "--mode", "updater", "--data-mb", kDataMiB}, quiet,
                   base) != 0 ||
        RunProgram(KRVX_SIM_TOOL, {"firmware", firmware.string(), "--player", player.string()},
                   quiet, base) != 0) {
        *error = "krvx-sim could not make the player or its firmware";
        return false;
    }
    LengthenBodies(firmware, factor);
    for (const auto& entry : fs::directory_iterator(firmware)) {
        f->firmwareBytes += entry.file_size();
    }
    fs::create_directory(base / "run");
    fs::permissions(base / "run", fs::perms::owner_all);
    for (int run = 0; run < kRuns; ++run) {
        const fs::path played = base / ("played" + std::to_string(run));
        const fs::path recording = base / ("wire" + std::to_string(run) + ".txt");
        fs::copy(player, played, fs::copy_options::recursive);
        const int64_t programStart = sim::SteadyNs();
        const int status = RunProgram(KRVX_UPDATER, {"-silent", "-format"},
                                      {{"KRVX_SIMULATED_PLAYER", played.string()},
                                       {"KRVX_SIM_TIME_SCALE", kTimeScale},
                                       {"KRVX_SIM_WIRE", recording.string()},
                                       {"KRVX_INSTANCE_DIR", (base / "run").string()},
                                       {"KRVX_UDEV_RULES_DIR", (base / "rules.d").string()},
                                       {"QT_QPA_PLATFORM", "offscreen"},
                                       {"DISPLAY", ""},
                                       {"WAYLAND_DISPLAY", ""},
                                       {"LC_ALL", "C"}},
                                      firmware);
        const int64_t programEnd = sim::SteadyNs();
        if (status != 0) {
            *error = "the update ended with status " + std::to_string(status);
            return false;
        }
        std::vector<sim::WireCall> calls;
        if (!sim::ReadWireCalls(recording, &calls, error)) {
            return false;
        }
        Window program;
        if (!UpdateWindow(calls, &program)) {
            *error = "the program locked no volume";
            return false;
        }
        const Span programCalls = AllCalls(calls);
        // The program opens its player as it starts; its first call comes this much later.
        const auto openToFirstCall =
            std::chrono::nanoseconds(calls.empty() ? 0 : calls.front().begin - programStart);
        const double startMs = static_cast<double>(openToFirstCall.count()) / 1e6;
        const double exitMs =
            calls.empty() ? 0 : static_cast<double>(programEnd - calls.back().end) / 1e6;

        std::vector<double> replayMs, replayCpu, replayGap, replayRequestGap;
        std::vector<double> wholeReplayMs, wholeReplayGap, wholeReplayCall;
        for (int i = 0; i < kReplays; ++i) {
            const fs::path fresh = base / ("fresh" + std::to_string(run) + "-" + std::to_string(i));
            fs::copy(player, fresh, fs::copy_options::recursive);
            const auto opened = std::chrono::steady_clock::now();
            std::unique_ptr<sim::SimWorld> world = sim::SimWorld::Open(fresh, error);
            if (!world) {
                return false;
            }
            world->Install();
            // The replay waits on the world's clock, which must be the program's.
            if (plat::CurrentClock().RealDuration(1000) !=
                std::chrono::nanoseconds(static_cast<int64_t>(1e9 / kTimeScaleValue))) {
                *error = "the replay's clock is not the program's";
                return false;
            }
            (void)world->SetWire(sim::WireSettings{});
            std::this_thread::sleep_until(opened + openToFirstCall);
            const bool same = sim::ReplayWireCalls(&calls, plat::CurrentBlockDevices());
            world.reset();
            std::error_code ec;
            fs::remove_all(fresh, ec);
            if (!same) {
                *error = "replay " + std::to_string(i) + " of run " + std::to_string(run) +
                         " did not go as the program's calls went";
                return false;
            }
            Window replay;
            if (!UpdateWindow(calls, &replay)) {
                *error = "the replay has no update";
                return false;
            }
            const Span all = AllCalls(calls);
            replayMs.push_back(replay.ms);
            replayCpu.push_back(replay.cpuPerWall);
            replayGap.push_back(replay.gapMs);
            replayRequestGap.push_back(replay.requestGapUs);
            wholeReplayMs.push_back(all.ms);
            wholeReplayGap.push_back(all.gapMs);
            wholeReplayCall.push_back(all.callMs);
        }
        const double replayMedianMs = krbench::Median(replayMs);
        const double wholeMs = static_cast<double>(programEnd - programStart) / 1e6;
        const double wholeReplayMedianMs = krbench::Median(wholeReplayMs);
        f->whole.push_back(wholeMs);
        f->wholeReplay.push_back(wholeReplayMedianMs);
        f->wholeRatio.push_back(wholeMs / wholeReplayMedianMs);
        f->start.push_back(startMs);
        f->exit.push_back(exitMs);
        f->wholeGap.push_back(programCalls.gapMs);
        f->wholeReplayGap.push_back(krbench::Median(wholeReplayGap));
        f->wholeCall.push_back(programCalls.callMs);
        f->wholeReplayCall.push_back(krbench::Median(wholeReplayCall));
        f->calls = program.calls;
        f->update.push_back(program.ms);
        f->replay.push_back(replayMedianMs);
        f->ratio.push_back(program.ms / replayMedianMs);
        f->cpu.push_back(program.cpuPerWall);
        f->replayCpu.push_back(krbench::Median(replayCpu));
        f->gap.push_back(program.gapMs);
        f->replayGap.push_back(krbench::Median(replayGap));
        f->pause.push_back(program.pauseMs);
        f->requestGap.push_back(program.requestGapUs);
        f->replayRequestGap.push_back(krbench::Median(replayRequestGap));
        f->requestGaps = program.requestGaps;
        if (program.longestGapMs > f->longestGapMs) {
            f->longestGapMs = program.longestGapMs;
            f->longestGapAround = Describe(calls[program.longestGapBefore - 1]) + " > " +
                                  Describe(calls[program.longestGapBefore]);
        }
    }
    return true;
}

}  // namespace

int main() {
    // The world of every replay takes its clock's scale from here, as the program does.
    ::setenv("KRVX_SIM_TIME_SCALE", kTimeScale, 1);
    for (const int factor : kBodyFactors) {
        Figures f;
        std::string error;
        if (!RunSet(factor, &f, &error)) {
            std::fprintf(stderr, "set x%d: %s\n", factor, error.c_str());
            return 1;
        }
        std::printf("set=x%d firmware_MiB=%.2f calls=%zu runs=%d update_ms=%.1f replay_ms=%.1f\n",
                    factor, static_cast<double>(f.firmwareBytes) / krbench::kMiB, f.calls, kRuns,
                    krbench::Median(f.update), krbench::Median(f.replay));
        std::printf(
            "gap_ms=%.1f replay_gap_ms=%.1f pause_ms=%.1f request_gaps=%zu "
            "request_gap_us=%.1f replay_request_gap_us=%.1f longest_gap_ms=%.2f (%s)\n",
            krbench::Median(f.gap), krbench::Median(f.replayGap), krbench::Median(f.pause),
            f.requestGaps, krbench::Median(f.requestGap), krbench::Median(f.replayRequestGap),
            f.longestGapMs, f.longestGapAround.c_str());
        std::printf("program_to_replay=%.3f cpu_per_wall=%.3f replay_cpu_per_wall=%.3f\n",
                    krbench::Median(f.ratio), krbench::Median(f.cpu), krbench::Median(f.replayCpu));
        std::printf(
            "whole_ms=%.1f whole_replay_ms=%.1f whole_to_replay=%.3f start_ms=%.1f exit_ms=%.1f "
            "whole_gap_ms=%.1f whole_replay_gap_ms=%.1f whole_call_ms=%.1f "
            "whole_replay_call_ms=%.1f\n",
            krbench::Median(f.whole), krbench::Median(f.wholeReplay), krbench::Median(f.wholeRatio),
            krbench::Median(f.start), krbench::Median(f.exit), krbench::Median(f.wholeGap),
            krbench::Median(f.wholeReplayGap), krbench::Median(f.wholeCall),
            krbench::Median(f.wholeReplayCall));
        std::fflush(stdout);
    }
    return 0;
}
