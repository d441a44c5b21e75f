// The recovery rule's files in the host's folders: what a caller expects to meet there (a name
// that is taken, a link where a file should be, no file at all) is a plain refusal that leaves
// the entry as it was and traces nothing; every other failure is told in the trace with its call,
// its path and its errno.
#include "plat/file_placement.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/trace_recorder.h"
#include "tests/support/traced_child.h"

namespace {

namespace fs = std::filesystem;

const krtest::Bytes kOld = {'o', 'l', 'd'};
const krtest::Bytes kNew = {'n', 'e', 'w', '!'};

// A folder with a file "taken", a link "link" to it and a folder "sub".
class Placement {
public:
    Placement() {
        krtest::WriteFile(Path() / "taken", kOld);
        fs::create_symlink(Path() / "taken", Path() / "link");
        fs::create_directory(Path() / "sub");
    }
    fs::path Path() const { return m_dir.Path(); }
    // The folder's entries (hidden ones included), sorted.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(Path())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    krtest::ScratchFolder m_dir;
};

struct Case {
    const char* what;
    std::function<bool(const fs::path& folder)> call;  // the call's answer: true, it did it
    std::vector<std::string> traced;                   // empty: nothing is traced
};

TEST(FilePlacementTest, ExpectedRefusalsLeaveTheEntryAndTraceNothingOthersAreTraced) {
    const Case cases[] = {
        {"a new file over a name that is taken",
         [](const fs::path& d) { return plat::CreateNewFile(d / "taken", kNew); },
         {}},
        {"a new file through a link",
         [](const fs::path& d) { return plat::CreateNewFile(d / "link", kNew); },
         {}},
        {"a file placed under a name that is taken",
         [](const fs::path& d) { return plat::PlaceNewFile(d, "taken", kNew); },
         {}},
        {"a file placed under a link's name",
         [](const fs::path& d) { return plat::PlaceNewFile(d, "link", kNew); },
         {}},
        {"a file read that is not there",
         [](const fs::path& d) { return plat::ReadRegularFile(d / "absent").has_value(); },
         {}},
        {"a file read through a link",
         [](const fs::path& d) { return plat::ReadRegularFile(d / "link").has_value(); },
         {}},
        {"a file read that is a folder",
         [](const fs::path& d) { return plat::ReadRegularFile(d / "sub").has_value(); },
         {}},
        {"a folder looked for that is a file",
         [](const fs::path& d) { return plat::IsReadableFolder(d / "taken"); },
         {}},
        {"an entry looked for that is not there",
         [](const fs::path& d) { return plat::EntryExists(d / "absent"); },
         {}},
        {"a program looked for that is not there",
         [](const fs::path& d) { return plat::IsExecutableFile(d / "absent"); },
         {}},
        {"a new file in a folder that is not there",
         [](const fs::path& d) { return plat::CreateNewFile(d / "absent" / "rule", kNew); },
         {"placement: open ", "/absent/rule failed: errno 2 ("}},
        {"a new file under a file as its folder",
         [](const fs::path& d) { return plat::CreateNewFile(d / "taken" / "rule", kNew); },
         {"placement: open ", "/taken/rule failed: errno 20 ("}},
        {"a file placed in a folder that is not there",
         [](const fs::path& d) { return plat::PlaceNewFile(d / "absent", "rule", kNew); },
         {"placement: mkostemp ", "/absent/.rule.XXXXXX failed: errno 2 ("}},
        {"a private folder under a parent that is not there",
         [](const fs::path& d) { return !plat::MakePrivateFolder(d / "absent", "p-").empty(); },
         {"placement: mkdtemp ", "/absent/p-XXXXXX failed: errno 2 ("}},
        {"a private folder under a file",
         [](const fs::path& d) { return !plat::MakePrivateFolder(d / "taken", "p-").empty(); },
         {"placement: mkdtemp ", "/taken/p-XXXXXX failed: errno 20 ("}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Placement folder;
        const std::vector<std::string> before = folder.Entries();
        krtest::TraceRecorder trace;
        EXPECT_FALSE(c.call(folder.Path()));
        EXPECT_EQ(folder.Entries(), before) << "nothing made, nothing left behind";
        EXPECT_EQ(krtest::ReadFile(folder.Path() / "taken"), kOld);
        if (c.traced.empty()) {
            EXPECT_TRUE(trace.Lines().empty()) << trace.Joined();
        } else {
            EXPECT_EQ(trace.With(c.traced).size(), 1u) << trace.Joined();
        }
    }
}

// A file that cannot be written whole (the file-size limit, in a child) is refused, traced with
// its errno, and a placed file never reaches its name.
TEST(FilePlacementTest, AWriteThatFailsIsTracedAndNothingIsPlaced) {
    struct WriteCase {
        const char* what;
        std::function<bool(const fs::path& folder)> call;
        std::vector<std::string> traced;
    };
    const WriteCase cases[] = {
        {"a new file",
         [](const fs::path& d) { return plat::CreateNewFile(d / "rule", kNew); },
         {"placement: write ", "/rule failed: errno 27 ("}},
        {"a placed file",
         [](const fs::path& d) { return plat::PlaceNewFile(d, "rule", kNew); },
         {"placement: write ", "/.rule.", " failed: errno 27 ("}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        Placement folder;
        const std::vector<std::string> before = folder.Entries();
        const krtest::ChildRun run = krtest::RunTracedInChild([&] {
            // Past the limit a write fails with EFBIG instead of ending the process.
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit none{0, 0};
            if (::setrlimit(RLIMIT_FSIZE, &none) != 0) {
                return 2;
            }
            return c.call(folder.Path()) ? 1 : 0;
        });
        EXPECT_EQ(run.status, 0) << run.Joined();
        EXPECT_EQ(run.With(c.traced).size(), 1u) << run.Joined();
        // No hidden file stays, and no file holds part of the bytes (the new file's create
        // may have made it empty before the write failed).
        for (const std::string& name : folder.Entries()) {
            if (std::find(before.begin(), before.end(), name) == before.end()) {
                EXPECT_EQ(name, "rule");
                EXPECT_EQ(fs::file_size(folder.Path() / name), 0u) << name;
            }
        }
    }
}

}  // namespace
