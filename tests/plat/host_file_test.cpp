// Reading a host file that the user named, start to end.
#include "plat/host_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tests/support/image_builder.h"

namespace {

TEST(HostFileReaderTest, ReadsTheWholeFileInPiecesAndFailsPastItsEnd) {
    krtest::ScratchFolder dir;
    const krtest::Bytes bytes = krtest::PatternBytes(1000, 7);
    krtest::WriteFile(dir.Path() / "image.bin", bytes);
    std::unique_ptr<plat::HostFileReader> file;
    ASSERT_TRUE(plat::HostFileReader::Open(dir.Path() / "image.bin", &file).ok);
    uint64_t size = 0;
    ASSERT_TRUE(file->Size(&size).ok);
    EXPECT_EQ(size, 1000u);
    std::vector<uint8_t> got(1000);
    ASSERT_TRUE(file->ReadFully(got.data(), 600).ok);
    ASSERT_TRUE(file->ReadFully(got.data() + 600, 400).ok);
    EXPECT_EQ(krtest::Bytes(got.begin(), got.end()), bytes);
    const plat::SysResult past = file->ReadFully(got.data(), 1);
    EXPECT_FALSE(past.ok) << "an early end is a failure, never zeros";
    EXPECT_EQ(past.sysError, 0);
}

TEST(HostFileReaderTest, AFileThatCannotBeOpenedSaysWhy) {
    krtest::ScratchFolder dir;
    std::unique_ptr<plat::HostFileReader> file;
    const plat::SysResult missing = plat::HostFileReader::Open(dir.Path() / "missing.bin", &file);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.sysError, ENOENT);
    EXPECT_EQ(file, nullptr);
    // A folder opens but is no file to read.
    ASSERT_TRUE(plat::HostFileReader::Open(dir.Path(), &file).ok);
    uint8_t b = 0;
    const plat::SysResult read = file->ReadFully(&b, 1);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.sysError, EISDIR);
}

}  // namespace
