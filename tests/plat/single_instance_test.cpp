#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plat/single_instance.h"
#include "tests/support/fat_check.h"
#include "tests/support/needs_root.h"
#include "tests/support/trace_recorder.h"

namespace {

namespace fs = std::filesystem;
using plat::InstanceLock;
using plat::LockResult;

constexpr uint32_t kNobody = 65534;
constexpr const char* kName = "krvx-updaterMorvaneOrvix";

// A short real timeout for requests that are meant to go unanswered.
constexpr int kShortTimeoutMs = 300;

// Runs fn in a child process as another user and gives its result (99: it could not become
// that user; -1: it did not exit normally).
template <typename Fn>
int RunAsNobodyFor(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(99);
        }
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when fn answered true as another user.
template <typename Fn>
bool RunAsNobody(Fn fn) {
    return RunAsNobodyFor([&] { return fn() ? 0 : 1; }) == 0;
}

// Every case works in a folder of its own; those that act as another user need root.
class SingleInstanceTest : public ::testing::Test {
protected:
    fs::path Folder() const { return m_dir.Path(); }
    krtest::TempDir m_dir;
};

TEST_F(SingleInstanceTest, TheSecondLockOfANameWaitsForTheFirstToGo) {
    std::unique_ptr<InstanceLock> first;
    ASSERT_EQ(InstanceLock::Acquire(Folder(), kName, &first), LockResult::Acquired);
    EXPECT_EQ(first->LockPath(), Folder() / (std::string(kName) + ".lock"));
    struct stat st {};
    ASSERT_EQ(stat(first->LockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::unique_ptr<InstanceLock> second;
    EXPECT_EQ(InstanceLock::Acquire(Folder(), kName, &second), LockResult::AlreadyRunning);
    EXPECT_EQ(second, nullptr);
    // Names are compared exactly: another build runs beside this one.
    std::unique_ptr<InstanceLock> other;
    EXPECT_EQ(InstanceLock::Acquire(Folder(), "krvx-updaterMorvaneorvix", &other),
              LockResult::Acquired);

    // Another process sees the lock as well (flock is per open file, not per process).
    const pid_t pid = fork();
    if (pid == 0) {
        std::unique_ptr<InstanceLock> child;
        _exit(InstanceLock::Acquire(Folder(), kName, &child) == LockResult::AlreadyRunning ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    first.reset();
    EXPECT_EQ(InstanceLock::Acquire(Folder(), kName, &second), LockResult::Acquired);
}

TEST_F(SingleInstanceTest, AnUnsafeLockFileOrFolderIsRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock)> prepare;
        fs::path folder;         // empty: the test's folder
        bool needsRoot = false;  // to make a file or folder another user's
    };
    const fs::path target = Folder() / "target";
    const Case cases[] = {
        {"a link", [&](const fs::path& lock) { fs::create_symlink(target, lock); }, {}},
        {"a link to nowhere",
         [&](const fs::path& lock) { fs::create_symlink(Folder() / "nowhere", lock); },
         {}},
        {"another user's file",
         [](const fs::path& lock) {
             std::ofstream(lock) << "x";
             ASSERT_EQ(chown(lock.c_str(), kNobody, kNobody), 0);
         },
         {},
         true},
        {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }, {}},
        {"a folder anyone can write", [](const fs::path&) {}, Folder() / "open"},
        {"a folder of another user", [](const fs::path&) {}, Folder() / "theirs", true},
        {"a missing folder", [](const fs::path&) {}, Folder() / "missing"},
    };
    fs::create_directory(Folder() / "open");
    fs::permissions(Folder() / "open", fs::perms::all);
    fs::create_directory(Folder() / "theirs");
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((Folder() / "theirs").c_str(), kNobody, kNobody), 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            continue;  // the other cases still run; the test says below that these did not
        }
        const fs::path folder = c.folder.empty() ? Folder() : c.folder;
        const fs::path lock = folder / (std::string(kName) + ".lock");
        std::error_code ec;
        fs::remove_all(lock, ec);
        std::ofstream(target) << "precious";
        c.prepare(lock);
        std::unique_ptr<InstanceLock> held;
        krtest::TraceRecorder trace;
        EXPECT_EQ(InstanceLock::Acquire(folder, kName, &held), LockResult::Failed);
        EXPECT_EQ(held, nullptr);
        // The program can only say it found no lock: the trace says which and why.
        const std::vector<std::string> told = trace.Lines();
        ASSERT_EQ(told.size(), 1u) << trace.Joined();
        EXPECT_EQ(told[0].rfind("instance: ", 0), 0u) << told[0];
        EXPECT_NE(told[0].find(folder.string()), std::string::npos) << told[0];
        EXPECT_NE(told[0].find(" failed: "), std::string::npos) << told[0];
        std::ifstream in(target);
        std::string text;
        in >> text;
        EXPECT_EQ(text, "precious");
        fs::remove_all(lock, ec);
    }
    std::unique_ptr<InstanceLock> held;
    EXPECT_EQ(InstanceLock::Acquire(Folder(), "../x", &held), LockResult::Failed);
    EXPECT_EQ(InstanceLock::Acquire(Folder(), "", &held), LockResult::Failed);

    // A lock that another instance holds is no failure and traces nothing.
    ASSERT_EQ(InstanceLock::Acquire(Folder(), kName, &held), LockResult::Acquired);
    krtest::TraceRecorder trace;
    std::unique_ptr<InstanceLock> second;
    EXPECT_EQ(InstanceLock::Acquire(Folder(), kName, &second), LockResult::AlreadyRunning);
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{});
    if (!root) {
        GTEST_SKIP() << krtest::kNeedsRoot;  // another user's file and folder
    }
}

TEST_F(SingleInstanceTest, ASecondInstanceAsksTheFirstToRaiseItsWindow) {
    std::unique_ptr<InstanceLock> lock;
    ASSERT_EQ(InstanceLock::Acquire(Folder(), kName, &lock), LockResult::Acquired);
    std::mutex mutex;
    std::vector<std::vector<std::wstring>> asked;
    std::atomic<bool> hasWindow{true};
    ASSERT_TRUE(lock->Serve([&](const std::vector<std::wstring>& captions, auto reply) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            asked.push_back(captions);
        }
        // Answered later from another thread, as the UI thread does.
        std::thread([reply, raised = hasWindow.load()] { reply(raised); }).detach();
    }));
    struct stat st {};
    ASSERT_EQ(lstat(lock->SocketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::vector<std::wstring> captions = {L"Firmware Download",
                                                L"Initializing Firmware Download...", L"\u66f4新"};
    EXPECT_TRUE(plat::RequestActivation(Folder(), kName, captions));
    hasWindow = false;
    EXPECT_FALSE(plat::RequestActivation(Folder(), kName, captions));
    {
        std::lock_guard<std::mutex> guard(mutex);
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0], captions);
    }

    const fs::path socket = lock->SocketPath();
    lock.reset();
    EXPECT_FALSE(fs::exists(socket)) << "the socket goes with the instance";
    EXPECT_FALSE(plat::RequestActivation(Folder(), kName, captions, kShortTimeoutMs));
}

TEST_F(SingleInstanceTest, AnInstanceThatNeverAnswersIsNotTakenForOneThatRaisedItsWindow) {
    std::unique_ptr<InstanceLock> lock;
    ASSERT_EQ(InstanceLock::Acquire(Folder(), kName, &lock), LockResult::Acquired);
    ASSERT_TRUE(lock->Serve([](const std::vector<std::wstring>&, auto) {}));  // never replies
    EXPECT_FALSE(plat::RequestActivation(Folder(), kName, {L"Firmware Download"}, kShortTimeoutMs));
    lock.reset();  // stops while a reply is still awaited
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplacedButNothingElseIs) {
    const fs::path socketPath = Folder() / (std::string(kName) + ".sock");
    {
        // A socket left behind by an instance that was killed.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }
    std::unique_ptr<InstanceLock> lock;
    ASSERT_EQ(InstanceLock::Acquire(Folder(), kName, &lock), LockResult::Acquired);
    EXPECT_TRUE(lock->Serve([](const std::vector<std::wstring>&, auto reply) { reply(true); }));
    EXPECT_TRUE(plat::RequestActivation(Folder(), kName, {L"x"}));
    lock.reset();

    std::ofstream(socketPath) << "not a socket";
    ASSERT_EQ(InstanceLock::Acquire(Folder(), kName, &lock), LockResult::Acquired);
    EXPECT_FALSE(lock->Serve([](const std::vector<std::wstring>&, auto reply) { reply(true); }));
    EXPECT_TRUE(fs::is_regular_file(socketPath));
}

TEST_F(SingleInstanceTest, AnotherUsersRequestGetsNoAnswer) {
    KRTEST_SKIP_UNLESS_ROOT();  // to act as another user
    std::unique_ptr<InstanceLock> lock;
    ASSERT_EQ(InstanceLock::Acquire(Folder(), kName, &lock), LockResult::Acquired);
    std::atomic<int> calls{0};
    ASSERT_TRUE(lock->Serve([&](const std::vector<std::wstring>&, auto reply) {
        ++calls;
        reply(true);
    }));
    // Open the socket to everyone for the test, so that only the credentials check stands in
    // the other user's way.
    ASSERT_EQ(chmod(lock->SocketPath().c_str(), 0666), 0);
    const fs::path socketPath = lock->SocketPath();
    enum { kAnswered, kUnanswered, kNoConnection };
    const int result = RunAsNobodyFor([&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            return static_cast<int>(kNoConnection);
        }
        const std::string request = std::string("krvx-activate 1\n") + "x" + '\0';
        (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        char byte = 0;
        return static_cast<int>(read(fd, &byte, 1) == 1 ? kAnswered : kUnanswered);
    });
    EXPECT_EQ(result, kUnanswered);
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(SingleInstanceTest, AnAnswerFromAnotherUserIsNotBelieved) {
    KRTEST_SKIP_UNLESS_ROOT();  // to act as another user
    // Root binds the socket; the process that listens on it (and so answers) is another user's.
    const fs::path socketPath = Folder() / (std::string(kName) + ".sock");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0 || listen(fd, 1) != 0) {
            _exit(99);
        }
        (void)!write(progress[1], "L", 1);
        const int connection = accept(fd, nullptr, nullptr);
        (void)!send(connection, "1", 1, MSG_NOSIGNAL);
        (void)!write(progress[1], "A", 1);
        pause();
        _exit(0);
    }
    close(fd);
    close(progress[1]);
    char step = 0;
    ASSERT_EQ(read(progress[0], &step, 1), 1);
    EXPECT_EQ(step, 'L');
    EXPECT_FALSE(plat::RequestActivation(Folder(), kName, {L"x"}, kShortTimeoutMs));
    ASSERT_EQ(read(progress[0], &step, 1), 1);
    EXPECT_EQ(step, 'A') << "the other user's process did answer";
    close(progress[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// One lock per machine: root's folder "krvx-updater" under the run folder (here one of the
// test's own standing in for the machine's /run), never a user's own, and nothing that someone
// made there first unless it is root's and private.
TEST_F(SingleInstanceTest, TheLockFolderIsRootsUnderRunAndNoUserGetsOne) {
    KRTEST_SKIP_UNLESS_ROOT();  // the folder is root's, and a case acts as another user
    struct stat st {};
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> prepare;
        bool usable;
    };
    const Case cases[] = {
        {"none yet", [](const fs::path&) {}, true},
        {"root's own",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms::owner_all);
         },
         true},
        {"root's, open to all",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms::all);
         },
         false},
        {"another user's",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms::owner_all);
             ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0);
         },
         false},
        {"a link to root's folder",
         [this](const fs::path& f) {
             fs::create_directory(Folder() / "elsewhere");
             fs::permissions(Folder() / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(Folder() / "elsewhere", f);
         },
         false},
        {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path parent = Folder() / "run";
        std::error_code ec;
        fs::remove_all(parent, ec);
        fs::remove_all(Folder() / "elsewhere", ec);
        fs::create_directory(parent);
        const fs::path folder = parent / "krvx-updater";
        c.prepare(folder);
        krtest::TraceRecorder trace;
        const auto got = plat::InstanceFolderUnder(parent);
        EXPECT_EQ(got.has_value(), c.usable);
        // A refused folder is the start's only failure that names no file: the trace names it.
        EXPECT_EQ(trace.With({"instance: ", folder.string(), " failed: "}).size(),
                  c.usable ? 0u : 1u)
            << trace.Joined();
        if (got) {
            EXPECT_EQ(*got, folder);
            ASSERT_EQ(lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }

    // A user gets no lock folder of their own, not even with a private runtime folder: two
    // users must never update one player at once.
    const fs::path theirs = Folder() / "theirs";
    fs::create_directory(theirs);
    fs::permissions(theirs, fs::perms::owner_all);
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
    EXPECT_TRUE(RunAsNobody([&] {
        setenv("XDG_RUNTIME_DIR", theirs.c_str(), 1);
        return !plat::DefaultInstanceFolder() && !plat::InstanceFolderUnder(theirs);
    }));
}

}  // namespace
