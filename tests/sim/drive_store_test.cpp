// The bytes of a simulated drive, in memory and in a file: every write reads back exactly, the
// bytes around it keep the fill byte, an erase gives the new fill everywhere, and the file holds
// each byte XOR the fill byte (what a player folder of an earlier run holds, so that it loads).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/msc_store.h"
#include "tests/support/image_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kChunk = sim::DriveStore::kChunkBytes;
constexpr uint64_t kDriveBytes = 4 * kChunk + 300;  // ends inside a chunk

Bytes Pattern(uint64_t length, uint8_t seed) {
    Bytes b(length);
    for (uint64_t i = 0; i < length; ++i) {
        b[i] = static_cast<uint8_t>(i * 13 + i / 253 + seed);
    }
    return b;
}

struct Form {
    const char* name;
    bool file;
    uint8_t fill;
};
void PrintTo(const Form& f, std::ostream* os) {
    *os << f.name;
}

// Offsets and lengths that reach every edge: a single byte, word tails (1, 7, 9, 31, 33 bytes)
// at odd offsets, a whole chunk, writes across one and two chunk boundaries, the drive's end.
struct Span {
    uint64_t offset;
    uint64_t length;
};
constexpr Span kSpans[] = {
    {0, 1},
    {5, 7},
    {3, 9},
    {kChunk - 17, 31},
    {kChunk + 1, 33},
    {kChunk, kChunk},
    {kChunk / 2, 2 * kChunk + 11},
    {kDriveBytes - 301, 301},
    {2 * kChunk - 3, 6},
};

class DriveStoreTest : public ::testing::TestWithParam<Form> {
protected:
    std::unique_ptr<sim::DriveStore> Make() {
        if (!GetParam().file) {
            return std::make_unique<sim::DriveStore>(kDriveBytes, GetParam().fill);
        }
        bool ok = false;
        auto store = std::make_unique<sim::DriveStore>(File(), kDriveBytes, GetParam().fill, &ok);
        EXPECT_TRUE(ok);
        return store;
    }
    std::filesystem::path File() const { return folder.Path() / "drive.img"; }

    krtest::ScratchFolder folder;
};

TEST_P(DriveStoreTest, WritesReadBackAndTheRestKeepsTheFill) {
    auto store = Make();
    Bytes model(kDriveBytes, GetParam().fill);
    uint8_t seed = 1;
    for (const Span& s : kSpans) {
        const Bytes data = Pattern(s.length, seed++);
        ASSERT_TRUE(store->Write(s.offset, data.data(), s.length)) << s.offset;
        std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(s.offset));
    }
    EXPECT_EQ(store->ReadAll(), model);
    // Reads that start and end inside chunks, unaligned.
    for (const Span& s : kSpans) {
        Bytes got(s.length + 3, 0xA5);
        const uint64_t from = s.offset > 0 ? s.offset - 1 : 0;
        const uint64_t length = std::min<uint64_t>(s.length + 3, kDriveBytes - from);
        ASSERT_TRUE(store->Read(from, got.data(), length));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(length),
                               model.begin() + static_cast<std::ptrdiff_t>(from)))
            << "read from " << from;
    }
}

TEST_P(DriveStoreTest, OutOfRangeTransfersChangeNothing) {
    auto store = Make();
    const Bytes data = Pattern(16, 9);
    EXPECT_FALSE(store->Write(kDriveBytes - 15, data.data(), 16));
    EXPECT_FALSE(store->Write(UINT64_MAX - 3, data.data(), 16));
    Bytes got(16, 0x33);
    EXPECT_FALSE(store->Read(kDriveBytes - 15, got.data(), 16));
    EXPECT_EQ(got, Bytes(16, 0x33));
    EXPECT_EQ(store->ReadAll(), Bytes(kDriveBytes, GetParam().fill));
}

TEST_P(DriveStoreTest, EraseGivesTheNewFillAndCorruptFlipsOneByte) {
    auto store = Make();
    const Bytes data = Pattern(kChunk + 100, 4);
    ASSERT_TRUE(store->Write(kChunk - 50, data.data(), data.size()));
    store->Erase(0x5A);
    EXPECT_EQ(store->Fill(), 0x5A);
    EXPECT_EQ(store->ReadAll(), Bytes(kDriveBytes, 0x5A));

    // A write into a chunk created after the erase keeps the new fill around it.
    const uint8_t one = 0x01;
    ASSERT_TRUE(store->Write(3 * kChunk + 7, &one, 1));
    ASSERT_TRUE(store->Corrupt(3 * kChunk + 8, 0x0F));
    Bytes model(kDriveBytes, 0x5A);
    model[3 * kChunk + 7] = 0x01;
    model[3 * kChunk + 8] = 0x5A ^ 0x0F;
    EXPECT_EQ(store->ReadAll(), model);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DriveStoreTest,
    ::testing::Values(Form{"MemoryErased", false, 0xFF}, Form{"MemoryZero", false, 0x00},
                      Form{"FileErased", true, 0xFF}, Form{"FileZero", true, 0x00},
                      Form{"FileOddFill", true, 0xA7}),
    [](const ::testing::TestParamInfo<Form>& p) { return std::string(p.param.name); });

TEST(DriveStoreFileTest, HoldsEachByteXorTheFillAndReloads) {
    const uint64_t offset = kChunk - 5;
    const Bytes data = Pattern(kChunk + 20, 7);
    for (const uint8_t fill : {0xFF, 0x00, 0xA7}) {
        SCOPED_TRACE(static_cast<int>(fill));
        krtest::ScratchFolder folder;
        const auto file = folder.Path() / "drive.img";
        bool ok = false;
        {
            sim::DriveStore store(file, kDriveBytes, fill, &ok);
            ASSERT_TRUE(ok);
            ASSERT_TRUE(store.Write(offset, data.data(), data.size()));
        }
        std::ifstream in(file, std::ios::binary);
        const Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(raw.size(), kDriveBytes);
        for (uint64_t i = 0; i < kDriveBytes; ++i) {
            const bool written = i >= offset && i < offset + data.size();
            const uint8_t expected = written ? static_cast<uint8_t>(data[i - offset] ^ fill) : 0;
            ASSERT_EQ(raw[i], expected) << "file byte " << i;
        }
        sim::DriveStore again(file, kDriveBytes, fill, &ok);  // the same file opened again
        ASSERT_TRUE(ok);
        Bytes model(kDriveBytes, fill);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
        EXPECT_EQ(again.ReadAll(), model);
    }
}

// A player's folder may be where root runs the program: what stands at a drive file's name is
// taken only when it is a regular file there, never through a link (the link's target keeps its
// bytes, and a link that leads nowhere makes nothing where it leads).
TEST(DriveStoreFileTest, OnlyARegularFileAtTheNameIsTaken) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& target)> plant;
        bool taken;
    };
    const std::string kTargetText = "not a drive";
    const Case cases[] = {
        {"nothing (made anew)", [](const fs::path&, const fs::path&) {}, true},
        {"a file of an earlier run",
         [](const fs::path& file, const fs::path&) { std::ofstream(file) << "drive"; }, true},
        {"a link to a file",
         [&](const fs::path& file, const fs::path& target) {
             std::ofstream(target) << kTargetText;
             fs::create_symlink(target, file);
         },
         false},
        {"a link that leads nowhere",
         [](const fs::path& file, const fs::path& target) { fs::create_symlink(target, file); },
         false},
        {"a FIFO",
         [](const fs::path& file, const fs::path&) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
         false},
        {"a folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        krtest::ScratchFolder folder;
        const fs::path file = folder.Path() / "drive.img";
        const fs::path target = folder.Path() / "elsewhere";
        c.plant(file, target);
        const bool targetWas = fs::exists(target);
        bool ok = !c.taken;
        {
            sim::DriveStore store(file, kDriveBytes, 0xFF, &ok);
            EXPECT_EQ(ok, c.taken);
        }
        if (c.taken) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
            EXPECT_EQ(fs::file_size(file), kDriveBytes);
        }
        EXPECT_EQ(fs::exists(target), targetWas) << "the link's target was made";
        if (targetWas) {
            std::ifstream in(target);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            EXPECT_TRUE(text == kTargetText)
                << "the link's target holds " << text.size() << " bytes";
        }
    }
}

}  // namespace
