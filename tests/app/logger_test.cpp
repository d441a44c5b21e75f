/*
 * Drives CKrLogger against real files in a private temporary folder and compares what lands on
 * disk byte for byte. A fixed clock, installed through plat::ScopedServices, and a UTC time zone
 * make the date at the head of an entry predictable. Most tests close the logger by leaving an
 * inner scope before they read the file back. The refusal tests also collect what the logger
 * reports through its callback, and one of them fakes the variables that sudo and pkexec set.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "plat/clock.h"
#include "plat/services.h"
#include "plat/text.h"
#include "tests/support/needs_root.h"

namespace {

namespace fs = std::filesystem;

// A clock that stands at 2007-12-17 09:35:02 UTC.
class FixedClock final : public plat::Clock {
public:
    // The expected texts depend on NowSeconds alone: 1197884102 shown in UTC gives the "12/17/07
    // 09:35:02" that opens an entry.
    uint64_t NowMs() override { return 0; }
    int64_t NowSeconds() override { return 1197884102; }
    std::chrono::nanoseconds RealDuration(uint64_t) override { return {}; }
};

// A folder of its own, the fixed clock and the UTC time zone for every test.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the template has to be a writable string, and it
        // holds the real folder name afterwards.
        std::string templ = (fs::temp_directory_path() / "krvx-logger-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        const char* tz = std::getenv("TZ");
        // The value is copied before setenv, which may invalidate the pointer from getenv. An
        // empty optional records that TZ was not set, which differs from set but empty.
        m_savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        plat::Services services;
        // The services keep a pointer to m_clock, so the clock has to outlive m_services. The
        // order of the fields and the reset in TearDown both see to that.
        services.clock = &m_clock;
        m_services.emplace(services);
    }
    // Undoes SetUp in reverse: the services go first, then TZ gets its old value or is unset
    // again, and tzset makes the C library take up the change before the next test.
    void TearDown() override {
        m_services.reset();
        if (m_savedTz) {
            ::setenv("TZ", m_savedTz->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        fs::remove_all(m_dir);
    }

    // Reads in binary so that line feeds and UTF-8 bytes compare exactly. A file that cannot be
    // opened gives an empty string, the same as an empty file.
    static std::string Read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::wstring Path(const char* name) const { return (m_dir / name).wstring(); }

    fs::path m_dir;
    FixedClock m_clock;
    std::optional<plat::ScopedServices> m_services;
    std::optional<std::string> m_savedTz;
};

// The logger puts the date before the text and one line feed after it, and changes nothing in
// between. A line feed inside the text therefore starts a line without a date, and one at its end
// leaves a blank line.
TEST_F(LoggerTest, EntriesAreDatedLinesOfUtf8) {
    {
        CKrLogger log(Path("run.txt"), 1);
        ASSERT_EQ(log.GetLastError(), 0);
        EXPECT_TRUE(log.Writes());
        EXPECT_EQ(log.Log(L"START button PRESSED."), 0);
        EXPECT_EQ(log.Log(L""), 0);
        EXPECT_EQ(log.Log(L"Unable to send scsi command.\nScsi sense code: 0x70, "), 0);
        EXPECT_EQ(log.Log(L"ends in a line feed\n"), 0);
        // Covers UTF-8 sequences of three, two and four bytes: U+30D5 becomes E3 83 95, U+00E9
        // becomes C3 A9 and U+1F3B5 becomes F0 9F 8E B5.
        EXPECT_EQ(log.Log(L"\u30D5\u30A1\u30FC\u30E0\u30A6\u30A7\u30A2 \u00E9 \U0001F3B5"), 0);
    }
    EXPECT_EQ(Read(m_dir / "run.txt"),
              "12/17/07 09:35:02: START button PRESSED.\n"
              "12/17/07 09:35:02: \n"
              "12/17/07 09:35:02: Unable to send scsi command.\nScsi sense code: 0x70, \n"
              "12/17/07 09:35:02: ends in a line feed\n\n"
              "12/17/07 09:35:02: \xE3\x83\x95\xE3\x82\xA1\xE3\x83\xBC\xE3\x83\xA0\xE3\x82\xA6"
              "\xE3\x82\xA7\xE3\x82\xA2 \xC3\xA9 \xF0\x9F\x8E\xB5\n");
}

TEST_F(LoggerTest, WithoutTheOptionNothingIsWrittenAndNothingFails) {
    CKrLogger log(Path("run.txt"), 0);
    // A logger switched off reports -11 here, yet its Log returns 0. A logger whose file was
    // refused returns -11 from Log as well, so callers can tell the two apart.
    EXPECT_EQ(log.GetLastError(), -11);
    EXPECT_FALSE(log.Writes()) << "the engine would format lines for nothing";
    EXPECT_EQ(log.Log(L"text"), 0);
    EXPECT_FALSE(fs::exists(m_dir / "run.txt"));
}

TEST_F(LoggerTest, TheDefaultFileIsExtendedByEveryRun) {
    const fs::path before = fs::current_path();
    // An empty path means updater_log.txt in the current directory, so the test moves into its own
    // folder. The directory belongs to the whole process and is put back before the folder is
    // removed.
    fs::current_path(m_dir);
    {
        CKrLogger first(L"", 1);
        EXPECT_EQ(first.Log(L"first run"), 0);
    }
    {
        // The first logger is closed by now; while it was open, a second one on the same file
        // would be refused, as the held.txt case below shows.
        CKrLogger second(L"", 1);
        EXPECT_EQ(second.Log(L"second run"), 0);
    }
    fs::current_path(before);
    EXPECT_EQ(Read(m_dir / "updater_log.txt"),
              "12/17/07 09:35:02: first run\n12/17/07 09:35:02: second run\n");
}

// Whatever someone could have put where the log goes is refused, said once with its reason,
// and left as it was; the run goes on without a log.
TEST_F(LoggerTest, AFileThatIsNoPlainFileOfOursIsNeverWrittenAndSaysWhyOnce) {
    std::ofstream(m_dir / "target.txt") << "keep";
    fs::create_symlink(m_dir / "target.txt", m_dir / "link.txt");
    // The symbolic link and the hard link both lead to target.txt, so a write through either would
    // show up in the check of its content after the loop.
    fs::create_hard_link(m_dir / "target.txt", m_dir / "hard.txt");
    fs::create_directory(m_dir / "folder");
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    // Stays open through the whole loop. The lock works between two loggers of one process too,
    // which lets the test do without a second process.
    CKrLogger holder(Path("held.txt"), 1);  // another instance's log
    ASSERT_EQ(holder.GetLastError(), 0);

    struct Case {
        const char* name;
        std::string said;
    };
    const Case cases[] = {
        {"link.txt", "it is a link"},
        {"hard.txt", "it has more than one name"},
        {"folder", "Is a directory"},
        {"fifo", "No such device or address"},  // a FIFO nobody reads
        {"missing/run.txt", "No such file or directory"},
        {"held.txt", "another process writes it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> said;
        // The callback writes into said, which is declared first and so outlives the logger.
        CKrLogger log(Path(c.name), 1, [&said](const std::string& line) { said.push_back(line); });
        EXPECT_EQ(log.GetLastError(), -11);
        EXPECT_FALSE(log.Writes());
        EXPECT_EQ(log.Log(L"lost"), -11);
        EXPECT_EQ(log.Log(L"lost again"), -11);
        // Still one message after the failed open and two lost entries. ASSERT is needed because
        // the next lines read said[0].
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("\"" + (m_dir / c.name).string() + "\""), std::string::npos)
            << said[0];
        EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
    }
    EXPECT_EQ(Read(m_dir / "target.txt"), "keep");
    // The refused second logger must not have disturbed the holder's lock or file: the file holds
    // the holder's entry and nothing else.
    EXPECT_EQ(holder.Log(L"still mine"), 0);
    EXPECT_EQ(Read(m_dir / "held.txt"), "12/17/07 09:35:02: still mine\n");

    // A log that opens says nothing.
    std::vector<std::string> said;
    CKrLogger log(Path("run.txt"), 1, [&said](const std::string& line) { said.push_back(line); });
    EXPECT_EQ(log.GetLastError(), 0);
    EXPECT_TRUE(said.empty());
}

// A file that opens and takes no write (one of /proc that is the process's own, so that any user
// may open it) is no log: its first entry's failure is said once, with the file and the reason,
// and every entry after it is lost as an unopened log's are.
TEST_F(LoggerTest, ALogWhoseFirstEntryCannotBeWrittenIsSaidOnceAndTheRunGoesOnWithoutIt) {
    const std::string path = "/proc/self/clear_refs";  // takes only a number: EINVAL
    std::vector<std::string> said;
    CKrLogger log(plat::FromUtf8(path), 1,
                  [&said](const std::string& line) { said.push_back(line); });
    // Opening succeeds, so the failure can only show at the first write. Until then the logger
    // counts as usable and has reported nothing.
    ASSERT_EQ(log.GetLastError(), 0) << "it opens";
    EXPECT_TRUE(said.empty());
    EXPECT_TRUE(log.Writes());

    // The failed write returns -11 and also turns Writes from true to false, so later entries are
    // dropped without another message.
    EXPECT_EQ(log.Log(L"START button PRESSED."), -11);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              "krvx-updater: the log file \"" + path + "\" is not written: Invalid argument.");
    EXPECT_FALSE(log.Writes()) << "the engine would format lines for nothing";
    EXPECT_EQ(log.Log(L"lost"), -11);
    EXPECT_EQ(log.Log(L"lost again"), -11);
    EXPECT_EQ(said.size(), 1u) << "said once";
}

// Sets SUDO_UID and PKEXEC_UID (null: unset) for one case and puts the runner's values back.
class InvokerVariables {
public:
    // Both old values are saved as copies before either variable is changed, since the pointers
    // from getenv do not survive setenv.
    InvokerVariables(const char* sudo, const char* pkexec) {
        for (int i = 0; i < 2; ++i) {
            if (const char* value = std::getenv(kNames[i])) {
                m_kept[i] = value;
            }
        }
        Put(kNames[0], sudo);
        Put(kNames[1], pkexec);
    }
    ~InvokerVariables() {
        for (int i = 0; i < 2; ++i) {
            Put(kNames[i], m_kept[i] ? m_kept[i]->c_str() : nullptr);
        }
    }
    // A copy would put the old values back a second time, possibly in the middle of a later case.
    InvokerVariables(const InvokerVariables&) = delete;
    InvokerVariables& operator=(const InvokerVariables&) = delete;

private:
    static constexpr const char* kNames[2] = {"SUDO_UID", "PKEXEC_UID"};
    // Null removes the variable, while an empty string would set it to nothing; the two are
    // different inputs for the code under test.
    static void Put(const char* name, const char* value) {
        if (value) {
            (void)::setenv(name, value, 1);  // a test's own environment: cannot fail here
        } else {
            (void)::unsetenv(name);  // likewise
        }
    }
    std::optional<std::string> m_kept[2];
};

// Root appends to a file that belongs to the user who started it through sudo or pkexec (that
// user could write it anyway), and to no file of anyone else's; a link or a second name stays
// refused whoever owns it.
TEST_F(LoggerTest, TheInvokingUsersFileIsWrittenAndAnyOtherUsersIsNot) {
    // Giving files to another user with chown needs root.
    KRTEST_SKIP_UNLESS_ROOT();
    constexpr uid_t kUser = 65534;
    auto theirs = [&](const char* name) {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the owner changes.
        std::ofstream(m_dir / name) << "keep\n";
        EXPECT_EQ(::chown((m_dir / name).c_str(), kUser, kUser), 0);
    };
    struct Case {
        const char* name;
        const char* sudo;
        const char* pkexec;
        std::string said;  // empty: written
    };
    // The pair "1234" and "65534" shows that SUDO_UID decides when both are set: PKEXEC_UID names
    // the owner, yet the file is refused. The value has to be a plain number throughout, so a
    // trailing space or a minus sign matches nobody.
    const Case cases[] = {
        {"theirs.txt", nullptr, nullptr, "it belongs to another user"},
        {"theirs.txt", "65534", nullptr, ""},
        {"theirs.txt", nullptr, "65534", ""},
        {"theirs.txt", "1234", "65534", "it belongs to another user"},
        {"theirs.txt", "1234", nullptr, "it belongs to another user"},
        {"theirs.txt", "65534 ", nullptr, "it belongs to another user"},  // no user id
        {"theirs.txt", "-65534", nullptr, "it belongs to another user"},
        {"hard.txt", "65534", nullptr, "it has more than one name"},
        {"link.txt", "65534", nullptr, "it is a link"},
        {"fifo", "65534", nullptr, "No such device or address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " SUDO_UID=" + (c.sudo ? c.sudo : "(unset)") +
                     " PKEXEC_UID=" + (c.pkexec ? c.pkexec : "(unset)"));
        // Each case starts from a new folder, because an accepted case appends to theirs.txt and
        // would spoil the next comparison.
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
        theirs("theirs.txt");
        theirs("target.txt");
        fs::create_hard_link(m_dir / "target.txt", m_dir / "hard.txt");
        fs::create_symlink(m_dir / "target.txt", m_dir / "link.txt");
        // lchown changes the link itself, where chown would follow it to target.txt. With the link
        // owned by the invoking user, its owner cannot be the reason for the refusal.
        EXPECT_EQ(::lchown((m_dir / "link.txt").c_str(), kUser, kUser), 0);
        ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
        EXPECT_EQ(::chown((m_dir / "fifo").c_str(), kUser, kUser), 0);

        InvokerVariables env(c.sudo, c.pkexec);
        std::vector<std::string> said;
        {
            CKrLogger log(Path(c.name), 1,
                          [&said](const std::string& line) { said.push_back(line); });
            if (c.said.empty()) {
                EXPECT_EQ(log.GetLastError(), 0);
                // The message part is evaluated only when the check fails, and then said has a
                // first element.
                EXPECT_TRUE(said.empty()) << said[0];
                EXPECT_EQ(log.Log(L"appended"), 0);
            } else {
                EXPECT_EQ(log.GetLastError(), -11);
                EXPECT_EQ(log.Log(L"lost"), -11);
                ASSERT_EQ(said.size(), 1u);
                EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
            }
        }
        EXPECT_EQ(Read(m_dir / "theirs.txt"),
                  std::string("keep\n") + (c.said.empty() ? "12/17/07 09:35:02: appended\n" : ""));
        EXPECT_EQ(Read(m_dir / "target.txt"), "keep\n");
        struct stat st {};
        ASSERT_EQ(::stat((m_dir / "theirs.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUser) << "the file stays its owner's";
    }
}

TEST_F(LoggerTest, AFileNameInAnyEncodingIsUsedAsGiven) {
    {
        // The lone surrogate U+DCE9 carries a raw byte as 0xDC00 plus 0xE9, so the file on disk is
        // named with the single byte E9.
        CKrLogger log(Path("caf") + L"\xDCE9.txt", 1);  // the byte 0xE9, no UTF-8
        EXPECT_EQ(log.Log(L"x"), 0);
    }
    EXPECT_TRUE(fs::exists(m_dir / "caf\xE9.txt"));
}

TEST_F(LoggerTest, EntriesOfTwoThreadsNeverMix) {
    constexpr int kEntries = 500;
    {
        CKrLogger log(Path("run.txt"), 1);
        auto writer = [&log](wchar_t who) {
            for (int i = 0; i < kEntries; ++i) {
                // Forty equal letters make a long entry, so a piece of the other thread's text
                // inside it would be noticed.
                const std::wstring text(40, who);
                (void)log.Log(std::wstring(1, who) + std::to_wstring(i) + L" " + text);
            }
        };
        std::thread a(writer, L'a');
        std::thread b(writer, L'b');
        a.join();
        b.join();
    }
    std::istringstream lines(Read(m_dir / "run.txt"));
    std::string line;
    // Holds the number expected next from each thread. The threads may alternate in any way, but
    // each one's entries must appear in order and without gaps.
    int next[2] = {0, 0};
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.substr(0, 19), "12/17/07 09:35:02: ");
        // The date, the time and the separators take 19 characters, so index 19 is the writer's
        // letter, as in "a0 aaaa...".
        const char who = line[19];
        ASSERT_TRUE(who == 'a' || who == 'b') << line;
        int& n = next[who - 'a'];
        EXPECT_EQ(line.substr(19),
                  std::string(1, who) + std::to_string(n) + " " + std::string(40, who));
        ++n;
    }
    // The loop cannot notice entries missing at the end; these totals do.
    EXPECT_EQ(next[0], kEntries);
    EXPECT_EQ(next[1], kEntries);
}

}  // namespace
