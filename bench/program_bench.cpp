// The program as users run it: the built krvx-updater, "-silent", against a simulated player in
// updater mode behind the USB 2.0 wire model (KRVX_SIM_WIRE), at the sample firmware
// set (krvx-sim firmware) and at the same set with bodies 3 and 9 times larger. The program
// records every call it makes into the player's block devices; the same calls are then replayed
// with no program around them, on the same wire and the same scaled clock, into a fresh copy of
// the player as it was before the run: the time and the processor the player itself needs.
//
// The update is timed from the program's first volume lock to the end of its last call into the
// player, the replay over the same calls. Both run the player's initialisations at their designed
// length on the same clock (KRVX_SIM_TIME_SCALE, 100 times the wall clock here, as the end-to-end
// tests run the program: at more, a loaded machine passes its waits for the volume); the format's
// designed pause is the program's alone. Left out: the program's start-up and the search before
// the lock (Qt, the firmware images' loading, the INQUIRY walk), which the update benchmark times,
// and the format: a fresh simulated player's data volume has no FAT yet, which "-format" refuses.
//
// Figures per set, medians over kRuns runs: update_ms, replay_ms, program_to_replay (goal: at
// most 1.05); cpu_per_wall, the program's processor time during the update over its wall time,
// and replay_cpu_per_wall, the same for the replay, which is the simulated player's own share
// (goal: cpu_per_wall at most replay_cpu_per_wall + 0.05). The largest set comes last.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "plat/services.h"
#include "sim/sim_world.h"
#include "sim/wire_model.h"
#include "tests/support/image_builder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 5;
constexpr const char* kTimeScale = "100";
constexpr const char* kDataMiB = "256";
// The sample set, and its bodies this many times as long.
constexpr int kBodyFactors[] = {1, 3, 9};
// The header of a sample image ahead of its body.
constexpr size_t kImageHeaderBytes = 52;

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
};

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
    return wallNs > 0;
}

struct Figures {
    std::vector<double> update, replay, ratio, cpu, replayCpu;
    size_t calls = 0;
    uint64_t firmwareBytes = 0;
};

bool RunSet(int factor, Figures* f, std::string* error) {
    krtest::ScratchFolder scratch;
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
    ::setenv("KRVX_SIM_TIME_SCALE", kTimeScale, 1);
    for (int run = 0; run < kRuns; ++run) {
        const fs::path played = base / ("played" + std::to_string(run));
        const fs::path fresh = base / ("fresh" + std::to_string(run));
        const fs::path recording = base / ("wire" + std::to_string(run) + ".txt");
        fs::copy(player, played, fs::copy_options::recursive);
        fs::copy(player, fresh, fs::copy_options::recursive);
        const int status = RunProgram(KRVX_UPDATER, {"-silent"},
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
        std::unique_ptr<sim::SimWorld> world = sim::SimWorld::Open(fresh, error);
        if (!world) {
            return false;
        }
        world->Install();
        (void)world->SetWire(sim::WireSettings{});
        // What goes differently (a reset's vanished player) still costs what it costs: the
        // replay goes on.
        (void)sim::ReplayWireCalls(&calls, plat::CurrentBlockDevices());
        world.reset();
        Window replay;
        if (!UpdateWindow(calls, &replay)) {
            *error = "the replay has no update";
            return false;
        }
        f->calls = program.calls;
        f->update.push_back(program.ms);
        f->replay.push_back(replay.ms);
        f->ratio.push_back(program.ms / replay.ms);
        f->cpu.push_back(program.cpuPerWall);
        f->replayCpu.push_back(replay.cpuPerWall);
    }
    return true;
}

}  // namespace

int main() {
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
        std::printf("program_to_replay=%.3f cpu_per_wall=%.3f replay_cpu_per_wall=%.3f\n",
                    krbench::Median(f.ratio), krbench::Median(f.cpu), krbench::Median(f.replayCpu));
        std::fflush(stdout);
    }
    return 0;
}
