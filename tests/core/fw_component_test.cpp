/*
 * Checks how a firmware image is found, read, classified and served in chunks. A component is
 * built for one row of the built-in table and one language; its constructor already opens the
 * image, from the host's base folder or else from the resources bound into the program. Tests
 * therefore put the file or bound image in place first, build the component, and then read kind,
 * versions and payload. Errors can also reach a record shared through the updater, so several
 * tests fill it with known values beforehand. Armed allocation failures show whether bytes were
 * read anew or shared.
 */
#include "core/fw_component.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/config_info.h"
#include "core/error.h"
#include "core/updater.h"
#include "plat/resources.h"
#include "plat/text.h"
#include "tests/support/image_builder.h"
#include "tests/support/needs_root.h"
#include "tests/support/recording_logger.h"

namespace {

using krtest::Bytes;
using krtest::ImageVersion;

constexpr uint8_t kUpdaterRow = 11;  // "updater.qfw" in the built-in table
constexpr const char* kUpdaterFile = "updater.qfw";

struct Versions {
    ImageVersion product;
    ImageVersion component;
};

void ExpectVersion(const CKrVersionInfo& v, ImageVersion want, const std::string& what) {
    EXPECT_EQ(v.GetMajor(), want.major) << what;
    EXPECT_EQ(v.GetMinor(), want.minor) << what;
    EXPECT_EQ(v.GetRevision(), want.revision) << what;
}

// Reads the payload in one call. An empty payload skips ReadData, as data() of an empty vector may
// be null.
Bytes Payload(const CKrFwComponent& fw) {
    Bytes out(static_cast<size_t>(fw.GetSize()));
    if (!out.empty()) {
        EXPECT_EQ(fw.ReadData(0, static_cast<uint32_t>(out.size()), out.data()), 0);
    }
    return out;
}

// Images are read from the host's base folder: each test gets an empty one of its own.
class FwComponentTest : public ::testing::Test {
protected:
    // m_hostFolder gets the scratch folder's path and m_updater the address of m_config, so the
    // folder and the config are declared, and thereby built, before them. The updater keeps
    // working on this same m_config: a test can change a setting later and the next component
    // follows it.
    FwComponentTest() : m_hostFolder(m_folder.Path()), m_updater(&m_config) {}

    // The constructor opens the image, so the file must already be written when this is called.
    // The class name passed last is what the error record shows later.
    std::unique_ptr<CKrFwComponent> Make(uint8_t row = kUpdaterRow, uint16_t lang = 0x0409) {
        return std::make_unique<CKrFwComponent>(&m_updater, row, lang, "CKrFwComponent");
    }
    void Write(const Bytes& image, const std::string& name = kUpdaterFile) {
        krtest::WriteFile(m_folder.Path() / name, image);
    }

    krtest::ScratchFolder m_folder;
    krtest::ScopedHostFolder m_hostFolder;
    CKrConfigInfo m_config;
    CKrUpdater m_updater;
};

// A 1,000-byte text-headed image with its marker at offset 300.
Bytes TextHeadedThousand(bool withMarker) {
    Bytes head = krtest::TextHeadedImage(
        {"KRVX firmware", krtest::ProductLine({1, 2, 3}), krtest::ComponentLine({4, 5, 6})}, {},
        false);
    // Spaces fill the header up to byte 300. The lines must take less than that, or this would cut
    // them off.
    head.resize(300, ' ');
    Bytes image = head;
    if (withMarker) {
        image.insert(image.end(), std::begin(krtest::kMarker), std::end(krtest::kMarker));
    }
    // With the 5-byte marker the payload is bytes 305 to 999, 695 in all; without it the tail is
    // 700 bytes. The tail is made of letters, so it adds no line break.
    Bytes tail(1000 - image.size(), 'p');
    for (size_t i = 0; i < tail.size(); ++i) {
        tail[i] = static_cast<uint8_t>('a' + i % 26);
    }
    image.insert(image.end(), tail.begin(), tail.end());
    return image;
}

// Puts one image after another into the same file and reads each with a fresh component. A tag
// such as KRVX at offset 20 makes the whole image the payload, header included. Without a tag,
// version lines at the front make it a text header, and the payload starts behind the marker.
// Without either, the whole file is the payload.
TEST_F(FwComponentTest, PayloadByKind) {
    const Bytes tagged = krtest::TaggedImageOfSize(100000, {2, 123, 1000}, {4, 5, 9999});
    const Bytes rsrc = krtest::TaggedImage("RSRC", {7, 0, 1}, {0, 0, 2}, krtest::PatternBytes(500));
    Bytes untagged = krtest::PatternBytes(4000, 3);
    for (uint8_t& b : untagged) {
        b = b == '\n' ? 0 : b;  // no line breaks: the text scan stops at its first long line
    }
    const Bytes thousand = TextHeadedThousand(true);
    const Bytes noMarker = TextHeadedThousand(false);
    // This image has version lines and a marker, but behind a line that ends the scan. The marker
    // alone does not make a text header, so the whole file counts as payload.
    const Bytes longFirstLine = krtest::TextHeadedImage(
        {std::string(90, 'x'), krtest::ProductLine({1, 2, 3}), krtest::ComponentLine({4, 5, 6})},
        krtest::PatternBytes(64), true, "\n");
    // 79 and 80 characters are the two sides of the limit. At 79 the scan goes on and finds the
    // versions, leaving 40 bytes of payload; at 80 it stops and the image is taken whole.
    const Bytes line79 = krtest::TextHeadedImage(
        {std::string(79, 'x'), krtest::ProductLine({9, 8, 7}), krtest::ComponentLine({6, 5, 4})},
        Bytes(40, 'z'), true, "\n");
    const Bytes line80 = krtest::TextHeadedImage(
        {std::string(80, 'x'), krtest::ProductLine({9, 8, 7}), krtest::ComponentLine({6, 5, 4})},
        Bytes(40, 'z'), true, "\n");
    // Nothing follows the marker. That is accepted with a payload of 0 bytes, unlike a missing
    // marker, which is an error.
    const Bytes markerAtEnd = krtest::TextHeadedImage(
        {krtest::ProductLine({3, 2, 1}), krtest::ComponentLine({1, 1, 1})}, {}, true, "\n");
    // Has the KRVX tag at offset 20 but ends after 30 bytes, inside the header. The tag still
    // decides the kind, and both versions read as zero.
    Bytes shortTagged(30, 0);
    shortTagged[20] = 'K', shortTagged[21] = 'R', shortTagged[22] = 'V', shortTagged[23] = 'X';

    struct Case {
        const char* name;
        Bytes image;
        int kind;
        int lastError;
        Bytes payload;
        std::optional<Versions> versions;
    };
    const Case cases[] = {
        {"tagged KRVX: whole image, BCD versions", tagged, kImageWhole, 0, tagged,
         Versions{{2, 123, 1000}, {4, 5, 9999}}},
        {"tagged RSRC: whole image", rsrc, kImageWhole, 0, rsrc, Versions{{7, 0, 1}, {0, 0, 2}}},
        {"untagged without version lines: whole image", untagged, kImageWhole, 0, untagged,
         std::nullopt},
        {"text header: payload behind the marker", thousand, kImageTagged, 0,
         Bytes(thousand.begin() + 305, thousand.end()), Versions{{1, 2, 3}, {4, 5, 6}}},
        {"text header without marker",
         noMarker,
         kImageNone,
         kErrCannotReadFirmwareFile,
         {},
         Versions{{1, 2, 3}, {4, 5, 6}}},
        {"first line of 90 characters ends the scan", longFirstLine, kImageWhole, 0, longFirstLine,
         std::nullopt},
        {"a line of 79 characters is still a line", line79, kImageTagged, 0, Bytes(40, 'z'),
         Versions{{9, 8, 7}, {6, 5, 4}}},
        {"a line of 80 characters ends the scan", line80, kImageWhole, 0, line80, std::nullopt},
        {"marker at the very end: empty payload",
         markerAtEnd,
         kImageTagged,
         0,
         {},
         Versions{{3, 2, 1}, {1, 1, 1}}},
        {"shorter than the header, tagged", shortTagged, kImageWhole, 0, shortTagged,
         Versions{{0, 0, 0}, {0, 0, 0}}},
        {"empty file", {}, kImageWhole, 0, {}, Versions{{0, 0, 0}, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.image);
        auto fw = Make();
        EXPECT_EQ(fw->IsOpen(), 1);
        EXPECT_EQ(fw->IsFromResource(), 0);
        EXPECT_EQ(fw->GetImageKind(), c.kind);
        EXPECT_EQ(fw->GetLastError(), c.lastError);
        EXPECT_EQ(fw->GetSize(), c.payload.size());
        EXPECT_EQ(Payload(*fw), c.payload);
        EXPECT_EQ(fw->GetFileName(), kUpdaterFile);
        EXPECT_EQ(fw->IsShorterThanHeader(), c.image.size() < kImageHeaderSize);
        if (c.versions) {
            CKrVersionInfo p, m;
            ASSERT_EQ(fw->GetProductVersion(&p), 0);
            ASSERT_EQ(fw->GetComponentVersion(&m), 0);
            ExpectVersion(p, c.versions->product, "product");
            ExpectVersion(m, c.versions->component, "component");
            EXPECT_EQ(m.GetFromResource(), 0u);
        }
    }
}

TEST_F(FwComponentTest, VersionWithoutItsLineKeepsTheHeaderBytesDecoded) {
    // Bytes 36..47 of a text header are text; a component version no line names is what their
    // BCD decoding gives.
    const Bytes image = krtest::TextHeadedImage(
        {"0123456789012345678901234567890123456789012345678901", krtest::ProductLine({5, 6, 7})},
        Bytes(10, 'q'), true, "\n");
    Write(image);
    auto fw = Make();
    EXPECT_EQ(fw->GetImageKind(), kImageTagged);
    CKrVersionInfo p, m;
    ASSERT_EQ(fw->GetProductVersion(&p), 0);
    ASSERT_EQ(fw->GetComponentVersion(&m), 0);
    ExpectVersion(p, {5, 6, 7}, "product");
    // Each version field is a 16-bit little-endian word, and the fields lie 4 bytes apart. If
    // bytes 36 and 37 are '6' and '7' (0x36, 0x37), the word handed to DecodeBcd is 0x3736. The
    // expected value comes from the image itself, so it holds whatever text stands there.
    auto field = [&](size_t at) {
        return CKrVersionInfo::DecodeBcd(static_cast<uint16_t>(image[at] | image[at + 1] << 8));
    };
    ExpectVersion(m, {field(36), field(40), field(44)}, "component");
    EXPECT_EQ(Payload(*fw), Bytes(10, 'q'));
}

// Feeds single lines to ParseVersionLine. The label may stand anywhere in the line but must match
// in case, and the product label wins when both occur. Mere blanks behind the label mean no
// version line, while other text does count, with 0 for what is not a number.
TEST(FwComponentVersionLine, Table) {
    CKrConfigInfo config;
    CKrUpdater updater(&config);
    struct Case {
        const char* text;
        int result;
        ImageVersion version;  // of the line's kind
    };
    // Numbers are kept in 16 bits: 70000 - 65536 = 4464. A blank after a dot is skipped, so "1.
    // 2.3" gives 1.2.3, but a blank before a dot ends the numbers, so "1 .2.3" gives 1.0.0.
    const Case cases[] = {
        {"Product Version: 1.2.3", kLineProduct, {1, 2, 3}},
        {"Product Version:\r", kLineNone, {}},
        {"Product Version:   ", kLineNone, {}},
        {"Product Version:", kLineNone, {}},
        {"Product Version: 7", kLineProduct, {7, 0, 0}},
        {"Product Version: 1. 2.3", kLineProduct, {1, 2, 3}},
        {"Product Version: 1 .2.3", kLineProduct, {1, 0, 0}},
        {"Product Version: 70000.1.1", kLineProduct, {4464, 1, 1}},
        {"Product Version: x", kLineProduct, {0, 0, 0}},
        {"Old Product Version: 9.9.9\r", kLineProduct, {9, 9, 9}},
        {"x Component Version: 4.5.6", kLineComponent, {4, 5, 6}},
        {"Component Version:\t\n", kLineNone, {}},
        {"Component Version: 4.5.6 Product Version: 1.2.3", kLineProduct, {1, 2, 3}},
        {"product version: 1.2.3", kLineNone, {}},
        {"Version: 1.2.3", kLineNone, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CKrFwComponent fw(&updater, 0, 0x0409, "CKrFwComponent");  // no file: a clean object
        EXPECT_EQ(fw.ParseVersionLine(c.text), c.result);
        CKrVersionInfo p, m;
        ASSERT_EQ(fw.GetProductVersion(&p), 0);
        ASSERT_EQ(fw.GetComponentVersion(&m), 0);
        // The version of the other kind must stay at zero: a line sets one version at most.
        ExpectVersion(p, c.result == kLineProduct ? c.version : ImageVersion{}, "product");
        ExpectVersion(m, c.result == kLineComponent ? c.version : ImageVersion{}, "component");
    }
}

TEST_F(FwComponentTest, RowsWithoutFileNameTouchNothing) {
    Write(krtest::TaggedImageOfSize(100));
    for (uint8_t row : {uint8_t{0}, uint8_t{1}, uint8_t{12}, uint8_t{200}}) {
        SCOPED_TRACE(row);
        // Known values in the shared record. A row without a file name keeps its error in the
        // component alone and must leave these as they are.
        KrEngineErrors(&m_updater)->SetError(-99, 7);
        KrEngineErrors(&m_updater)->SetClassName("Before");
        KrEngineErrors(&m_updater)->SetDriveTableRow(3);
        auto fw = Make(row);
        EXPECT_EQ(fw->GetLastError(), kErrNoImageFile);
        EXPECT_EQ(fw->IsOpen(), 0);
        EXPECT_EQ(fw->GetImageKind(), kImageNone);
        EXPECT_EQ(fw->GetSize(), 0u);
        EXPECT_EQ(KrEngineErrors(&m_updater)->GetErrorCode(), -99);
        EXPECT_EQ(KrEngineErrors(&m_updater)->GetClassName(), "Before");
        EXPECT_EQ(KrEngineErrors(&m_updater)->GetDriveTableRow(), 3);
    }
}

// Unlike a row without a file name, a missing file resets the shared record: the -99 and 7 set
// here become 0, and the class name and row 5 are written. GetLastError is 0 after the
// constructor; the refusal shows when Open is called again.
TEST_F(FwComponentTest, MissingImageIsNotOpenAndRecordsItsRow) {
    KrEngineErrors(&m_updater)->SetError(-99, 7);
    auto fw = Make(5);  // "player.qfw", absent
    EXPECT_EQ(fw->GetLastError(), 0);
    EXPECT_EQ(fw->IsOpen(), 0);
    EXPECT_EQ(fw->GetImageKind(), kImageNone);
    EXPECT_EQ(fw->GetSize(), 0u);
    EXPECT_EQ(fw->Open(), kErrCannotOpenFirmwareFile);
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetClassName(), "CKrFwComponent");
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetErrorCode(), 0);
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetSystemError(), 0);
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetDriveTableRow(), 5);
}

// Open can be called on a component that already holds an image; it takes the file as it is now.
// The second image differs in size, versions and pattern, so leftovers of the first would show.
// Once the file is gone, the content still held does not make Open succeed.
TEST_F(FwComponentTest, ReopenTakesTheNewContentAndAVanishedFileIsRefused) {
    Write(krtest::TaggedImageOfSize(300));
    auto fw = Make();
    ASSERT_EQ(fw->GetSize(), 300u);
    const Bytes second = krtest::TaggedImageOfSize(5000, {1, 0, 0}, {2, 0, 0}, 9);
    Write(second);
    EXPECT_EQ(fw->Open(), 0);
    EXPECT_EQ(Payload(*fw), second);
    std::filesystem::remove(m_folder.Path() / kUpdaterFile);
    EXPECT_EQ(fw->Open(), kErrCannotOpenFirmwareFile);
}

// What the verify reads back is the image and, behind its end, padding and nothing else.
TEST_F(FwComponentTest, ReadBackMatchesTheImageThenOnlyPadding) {
    Write(krtest::TaggedImageOfSize(300));
    auto fw = Make();
    const Bytes payload = Payload(*fw);
    const uint32_t size = static_cast<uint32_t>(payload.size());
    // The offset counts from the start of the image, changed from the start of the read. With an
    // image of 300 bytes, size + 212 is a read of 512 bytes, and size + 1000 lies wholly behind
    // the end.
    struct Case {
        const char* what;
        uint32_t offset;
        uint32_t length;
        int changed;  // the byte of the read that differs from the image, or -1
        bool matches;
    };
    const Case cases[] = {
        {"image and padding", 0, size + 212, -1, true},
        {"the image alone", 0, size, -1, true},
        {"a byte of the image", 0, size + 212, 7, false},
        {"the first byte of padding", 0, size + 212, static_cast<int>(size), false},
        {"a byte inside the padding", 0, size + 212, static_cast<int>(size) + 100, false},
        {"the last byte of padding", 0, size + 212, static_cast<int>(size) + 211, false},
        {"padding alone", size + 1000, 512, -1, true},
        {"padding alone, its last byte", size + 1000, 512, 511, false},
        {"one byte of padding", size, 1, -1, true},
        {"one byte of padding that is not", size, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes read(c.length, kPaddingByte);
        for (uint32_t i = 0; i < c.length && c.offset + i < size; ++i) {
            read[i] = payload[c.offset + i];
        }
        if (c.changed >= 0) {
            read[static_cast<size_t>(c.changed)] ^= 0x5A;
        }
        EXPECT_EQ(fw->MatchesData(c.offset, read.data(), c.length), c.matches);
    }
}

TEST_F(FwComponentTest, OutOfMemoryForThePayload) {
    Write(krtest::TaggedImageOfSize(1000));
    // Armed right before Make so that the allocation for the payload is the one that fails. The
    // error then shows both in the component and in the shared record.
    kr_testing::FailNextArrayAllocations(1);
    auto fw = Make();
    EXPECT_EQ(fw->GetLastError(), kErrNoMemory);
    EXPECT_EQ(fw->GetSize(), 0u);
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetErrorCode(), kErrNoMemory);
}

// Whatever has an image's name in the folder but is no regular file of it that a drive can
// take is refused, with the row recorded for the -11 text that names the file and a log line
// saying why; a bound image of the same name does not stand in for it. A FIFO would wait for a
// writer for ever, a device acts on an open, a link leads anywhere.
struct RefusedImage {
    // Also becomes the test's name through the generator passed to the instantiation, so it must
    // be unique and made of letters, digits or underscores.
    const char* what;
    std::function<bool(const std::filesystem::path& folder, const std::filesystem::path& file)>
        make;  // false: this system cannot make it
    const wchar_t* logged;
};

class RefusedImageTest : public FwComponentTest,
                         public ::testing::WithParamInterface<RefusedImage> {
protected:
    krtest::BoundImages m_bound;
    krtest::RecordingLogger m_log;
};

TEST_P(RefusedImageTest, IsNotOpenedAndNothingStandsIn) {
    namespace fs = std::filesystem;
    // A usable image under the same name and language. If refusing the file led on to the
    // resources, IsFromResource would be 1 and the size 400.
    m_bound.Add(kUpdaterFile, 0x0409, 42, krtest::TaggedImageOfSize(400));
    m_updater.SetLogger(&m_log);
    if (!GetParam().make(m_folder.Path(), m_folder.Path() / kUpdaterFile)) {
        // Only a device node needs a right (CAP_MKNOD) that a test run may lack: root's.
        ASSERT_EQ(errno, EPERM);
        KRTEST_SKIP_UNLESS_ROOT();
        GTEST_SKIP() << "cannot make " << GetParam().what << " here";
    }
    KrEngineErrors(&m_updater)->SetError(-99, 7);
    auto fw = Make();
    EXPECT_EQ(fw->IsOpen(), 0);
    EXPECT_EQ(fw->IsFromResource(), 0);
    EXPECT_EQ(fw->GetImageKind(), kImageNone);
    EXPECT_EQ(fw->GetSize(), 0u);
    // The constructor's refusal is not kept here; the call to Open below repeats the attempt and
    // returns it.
    EXPECT_EQ(fw->GetLastError(), 0);
    EXPECT_EQ(fw->Open(), kErrCannotOpenFirmwareFile);
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetDriveTableRow(), kUpdaterRow);
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetClassName(), "CKrFwComponent");
    EXPECT_TRUE(m_log.Contains(plat::WFormat(GetParam().logged, L"updater.qfw")))
        << (m_log.Lines().empty() ? std::wstring() : m_log.Lines().front());
    // m_log belongs to the derived class and is destroyed before m_updater in the base, so the
    // updater must not keep pointing at it.
    m_updater.SetLogger(nullptr);
}

namespace fs = std::filesystem;

const wchar_t* const kNotAFile =
    L"  Firmware file %s is a link, a folder or a special file: not used.";

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedImageTest,
    ::testing::Values(
        RefusedImage{
            "Fifo", [](const fs::path&, const fs::path& f) { return mkfifo(f.c_str(), 0600) == 0; },
            kNotAFile},
        RefusedImage{"LinkToAnImage",
                     [](const fs::path& d, const fs::path& f) {
                         // The link's target is a usable image, so the refusal comes from the link
                         // itself. The target has another name and its own folder, so it is not
                         // found as the image directly.
                         fs::create_directories(d / "elsewhere");
                         krtest::WriteFile(d / "elsewhere" / "image",
                                           krtest::TaggedImageOfSize(300));
                         fs::create_symlink(d / "elsewhere" / "image", f);
                         return true;
                     },
                     kNotAFile},
        RefusedImage{"Folder",
                     [](const fs::path&, const fs::path& f) { return fs::create_directory(f); },
                     kNotAFile},
        RefusedImage{"Device",
                     [](const fs::path&, const fs::path& f) {
                         // On Linux, character device 1, 3 is /dev/null, which has no effect when
                         // opened.
                         return mknod(f.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
                     },
                     kNotAFile},
        // Sparse: no 4 GiB are written or read. A payload is counted in 32 bits: a larger
        // file would be written cut short and then "verified" against the same cut bytes.
        RefusedImage{"LargerThanADriveIsWritten",
                     [](const fs::path&, const fs::path& f) {
                         { std::ofstream out(f, std::ios::binary); }
                         // resize_file needs an existing file, hence the empty one made above. One
                         // byte over the bound is the tightest case.
                         fs::resize_file(f, kMaxImageFileBytes + 1);
                         return true;
                     },
                     L"  Firmware file %s is larger than a drive can hold: not used."}),
    [](const ::testing::TestParamInfo<RefusedImage>& kind) { return kind.param.what; });

TEST_F(FwComponentTest, ALargeImageBelowTheBoundIsTaken) {
    // Sparse, untagged: the whole file is the payload.
    { std::ofstream f(m_folder.Path() / kUpdaterFile, std::ios::binary); }
    std::filesystem::resize_file(m_folder.Path() / kUpdaterFile, 64u << 20);
    auto fw = Make();
    EXPECT_EQ(fw->IsOpen(), 1);
    EXPECT_EQ(fw->GetLastError(), 0);
    EXPECT_EQ(fw->GetSize(), 64u << 20);
}

// --- one file's bytes in memory once ---

// player.rsc is the file of three rows of the built-in table.
constexpr uint8_t kPlayerResourceRows[] = {6, 7, 8};
constexpr const char* kPlayerResourceFile = "player.rsc";

// The first row reads the file and stays alive in rows, which keeps its bytes available. The
// failures are armed after that, so a second read by either other row would end in kErrNoMemory
// instead of the image.
TEST_F(FwComponentTest, RowsOfOneFileShareItsBytes) {
    const Bytes image = krtest::TaggedImageOfSize(70000, {1, 2, 3}, {4, 5, 6}, 3);
    Write(image, kPlayerResourceFile);
    std::vector<std::unique_ptr<CKrFwComponent>> rows;
    rows.push_back(Make(kPlayerResourceRows[0]));
    // The others allocate nothing: an allocation that would fail goes unnoticed.
    kr_testing::FailNextArrayAllocations(2);
    rows.push_back(Make(kPlayerResourceRows[1]));
    rows.push_back(Make(kPlayerResourceRows[2]));
    kr_testing::FailNextArrayAllocations(0);
    for (const auto& fw : rows) {
        EXPECT_EQ(fw->GetLastError(), 0);
        EXPECT_EQ(Payload(*fw), image);
        CKrVersionInfo v;
        ASSERT_EQ(fw->GetProductVersion(&v), 0);
        ExpectVersion(v, {1, 2, 3}, "product");
    }
}

// While held keeps the first bytes in memory, a second row of the same file must notice the change
// and read again, yet held must go on showing the old content. The two images of 5000 bytes differ
// in content, so size alone does not reveal the change; the last case puts a different file under
// the old name.
TEST_F(FwComponentTest, AFileChangedSinceItWasReadIsReadAnew) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
        Bytes expected;
    };
    const Bytes first = krtest::TaggedImageOfSize(5000, {1, 0, 0}, {1, 0, 0}, 1);
    const Bytes sameSize = krtest::TaggedImageOfSize(5000, {2, 0, 0}, {2, 0, 0}, 2);
    Bytes longer = first;
    longer.push_back(0x42);
    const std::vector<Case> cases = {
        {"rewritten in place with other bytes of the same size",
         [&](const std::filesystem::path& p) { krtest::WriteFile(p, sameSize); }, sameSize},
        {"grown", [&](const std::filesystem::path& p) { krtest::WriteFile(p, longer); }, longer},
        {"replaced by another file",
         [&](const std::filesystem::path& p) {
             krtest::WriteFile(p.string() + ".new", sameSize);
             std::filesystem::rename(p.string() + ".new", p);
         },
         sameSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(first, kPlayerResourceFile);
        auto held = Make(kPlayerResourceRows[0]);
        ASSERT_EQ(Payload(*held), first);
        c.change(m_folder.Path() / kPlayerResourceFile);
        auto fresh = Make(kPlayerResourceRows[1]);
        EXPECT_EQ(fresh->GetLastError(), 0);
        EXPECT_EQ(Payload(*fresh), c.expected);
        EXPECT_EQ(Payload(*held), first) << "an image never changes under its holder";
    }
}

TEST_F(FwComponentTest, TheBytesGoWithTheLastImageThatHoldsThem) {
    Write(krtest::TaggedImageOfSize(3000), kPlayerResourceFile);
    (void)Make(kPlayerResourceRows[0]);
    // Nothing holds the bytes any more: the next image reads the file again.
    kr_testing::FailNextArrayAllocations(1);
    // The armed failure is the probe: had the bytes outlived the temporary above, this would
    // succeed without allocating.
    auto again = Make(kPlayerResourceRows[1]);
    EXPECT_EQ(again->GetLastError(), kErrNoMemory);
    kr_testing::FailNextArrayAllocations(0);
}

TEST_F(FwComponentTest, TextHeadedImagesOfOneFileShareTheirPayload) {
    const Bytes image = TextHeadedThousand(true);
    Write(image, kPlayerResourceFile);
    auto first = Make(kPlayerResourceRows[0]);
    // Armed for the second row alone. Its payload from byte 305 on must come from what the first
    // row already holds, without another array allocation.
    kr_testing::FailNextArrayAllocations(1);
    auto second = Make(kPlayerResourceRows[1]);
    kr_testing::FailNextArrayAllocations(0);
    for (const auto* fw : {first.get(), second.get()}) {
        EXPECT_EQ(fw->GetImageKind(), kImageTagged);
        EXPECT_EQ(Payload(*fw), Bytes(image.begin() + 305, image.end()));
    }
}

// GetData fills an array from the payload and pads with 0xFF up to the requested length or the
// array's end, whichever comes first. With 100 bytes of payload, 16 bytes from offset 96 give 4
// payload bytes and 12 of padding, and bytes 16 to 31 of a 32-byte array stay 0xAA. From an offset
// past the end, the whole array is padded, even beyond the length asked for.
TEST_F(FwComponentTest, ChunksArePaddedWithFF) {
    const Bytes image = krtest::TaggedImageOfSize(100);
    Write(image);
    auto fw = Make();
    const uint32_t s = 100;
    struct Case {
        uint32_t offset;
        uint32_t length;
        uint32_t arraySize;
        uint32_t payloadBytes;  // copied from the payload
        uint32_t padded;        // 0xFF after them; the rest of the array is untouched (0xAA)
    };
    // In the last case 90 + 0xFFFFFFF0 would wrap to 74, an end before the payload's own 100. The
    // expected result is the 10 bytes left, then 6 of padding to fill the array.
    const Case cases[] = {
        {s + 1, 16, 32, 0, 32},  // past the end: the whole array
        {s - 4, 16, 32, 4, 12},       {s, 8, 8, 0, 8},     {0, s, s, s, 0},
        {10, 20, 20, 20, 0},          {0, 200, 64, 64, 0},  // a short array is never overrun
        {90, 0xFFFFFFF0u, 16, 10, 6},                       // offset + length would wrap in 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length << " into " << c.arraySize);
        CKrByteArray out(c.arraySize);
        ASSERT_EQ(out.Fill(0xAA), 0);
        ASSERT_EQ(fw->GetData(c.offset, c.length, &out), 0);
        for (uint32_t i = 0; i < c.arraySize; ++i) {
            uint8_t want = 0xAA;
            if (i < c.payloadBytes) {
                want = image[c.offset + i];
            } else if (i < c.payloadBytes + c.padded) {
                want = 0xFF;
            }
            ASSERT_EQ(out.Data()[i], want) << "byte " << i;
        }
    }
    uint8_t raw[16];
    ASSERT_EQ(fw->ReadData(s - 4, 16, raw), 0);
    EXPECT_EQ(Bytes(raw, raw + 4), Bytes(image.end() - 4, image.end()));
    EXPECT_EQ(Bytes(raw + 4, raw + 16), Bytes(12, 0xFF));
}

// Blocks are rounded up: 513 bytes need 2 blocks of 512, and 8193 need 3 of 4096. An empty payload
// has 0 blocks, and a block size of 0 gives 0 rather than a division by zero.
TEST_F(FwComponentTest, SizeInBlocks) {
    struct Case {
        size_t size;
        uint32_t block;
        uint64_t blocks;
    };
    for (const Case& c : std::vector<Case>{{0, 512, 0},
                                           {1, 512, 1},
                                           {512, 512, 1},
                                           {513, 512, 2},
                                           {513, 0, 0},
                                           {8193, 4096, 3}}) {
        SCOPED_TRACE(testing::Message() << c.size << " / " << c.block);
        Write(krtest::PatternBytes(c.size, 1));  // untagged: the whole file
        auto fw = Make();
        ASSERT_EQ(fw->GetSize(), c.size);
        EXPECT_EQ(fw->GetSizeInBlocks(c.block), c.blocks);
    }
}

// --- images bound into the program ---

class FwResourceTest : public FwComponentTest {
protected:
    ~FwResourceTest() override = default;
    krtest::BoundImages m_bound;
};

// A component asked for in 0x0407 takes an image bound under that language, under the bare primary
// language 0x0007, or under the invariant 0x007F. It does not take 0x0409, another language, nor
// 0x0807, the same primary language with a different region.
TEST_F(FwResourceTest, LanguageAttempts) {
    struct Case {
        uint16_t boundLang;
        bool found;
    };
    for (const Case& c : std::vector<Case>{
             {0x0407, true}, {0x0007, true}, {0x007F, true}, {0x0409, false}, {0x0807, false}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.boundLang);
        krtest::BoundImages bound;
        const Bytes image =
            krtest::TaggedImageOfSize(777, {1, 1, 1}, {2, 2, 2}, c.boundLang & 0xFF);
        bound.Add(kUpdaterFile, c.boundLang, 40, image);
        auto fw = Make(kUpdaterRow, 0x0407);
        EXPECT_EQ(fw->IsOpen(), c.found ? 1 : 0);
        EXPECT_EQ(fw->IsFromResource(), c.found ? 1 : 0);
        EXPECT_EQ(Payload(*fw), c.found ? image : Bytes{});
        CKrVersionInfo m;
        ASSERT_EQ(fw->GetComponentVersion(&m), 0);
        EXPECT_EQ(m.GetFromResource(), c.found ? 1u : 0u);
    }
}

TEST_F(FwResourceTest, FileWinsUnlessExternalFilesAreOff) {
    const Bytes file = krtest::TaggedImageOfSize(300, {1, 0, 0}, {1, 0, 0}, 1);
    const Bytes bound = krtest::TaggedImageOfSize(400, {2, 0, 0}, {2, 0, 0}, 2);
    Write(file);
    m_bound.Add(kUpdaterFile, 0x0409, 41, bound);
    EXPECT_EQ(Payload(*Make()), file);
    // Changes the config the updater was built with, so it takes effect for the next component
    // even though the file is still there.
    m_config.SetUseExternalFiles(0);
    auto fw = Make();
    EXPECT_EQ(fw->IsFromResource(), 1);
    EXPECT_EQ(Payload(*fw), bound);
}

// Looks up ids by name and language in the installed tables, apart from the fixed ids of driver
// files. Row 0 has no file name, so the component serves merely to call GetResourceId, with
// language 0x0409 from Make.
TEST_F(FwResourceTest, ResourceIds) {
    auto fw = Make(0);
    // The driver files have fixed ids; no table is needed for them.
    EXPECT_EQ(fw->GetResourceId("krmp3rec.sys", 0x0409), 160);
    EXPECT_EQ(fw->GetResourceId("krmp3recx64.cat", 0x0409), 165);
    EXPECT_EQ(fw->GetResourceId("player.qfw", 0x0409), -1);  // no tables at all

    m_bound.AddRecord("player.qfw", 0x0409, 50);
    m_bound.AddRecord("player.qfw", 0x0409, 51);  // the later record wins
    m_bound.AddRecord("player.qfw", 0x0407, 52);
    m_bound.AddRecord("KrMp3Rec.sys", 0x0409, 53);  // case differs: a table name like any other
    m_bound.AddRecord(std::string(kResInfoNameUnits, 'n'), 0x0409, 54);  // no room for a NUL
    m_bound.InstallTables();
    EXPECT_EQ(fw->GetResourceId("player.qfw", 0x0409), 51);
    EXPECT_EQ(fw->GetResourceId("player.qfw", 0), 51);  // 0: the object's language
    EXPECT_EQ(fw->GetResourceId("player.qfw", 0x0407), 52);
    EXPECT_EQ(fw->GetResourceId("Player.qfw", 0x0409), -1);
    EXPECT_EQ(fw->GetResourceId("KrMp3Rec.sys", 0x0409), 53);
    EXPECT_EQ(fw->GetResourceId(std::string(kResInfoNameUnits, 'n'), 0x0409), 54);

    m_bound.InstallTables(100);  // a count beyond the table reads only the table
    EXPECT_EQ(fw->GetResourceId("player.qfw", 0x0409), 51);
    // The first two records are those with ids 50 and 51, so the one for 0x0407 is out of reach.
    m_bound.InstallTables(2);
    EXPECT_EQ(fw->GetResourceId("player.qfw", 0x0407), -1);
    for (int32_t count : {0, -1}) {
        m_bound.InstallTables(count);
        EXPECT_EQ(fw->GetResourceId("player.qfw", 0x0409), -1);
    }
    // 5 is the number of records added, so the lookup would work again but for the image table
    // removed next.
    m_bound.InstallTables(5);
    plat::CurrentResources().Remove(kResInfoType, kResInfoImageTable, kLangInvariant);
    EXPECT_EQ(fw->GetResourceId("player.qfw", 0x0409), -1);
}

// The same image is read in two ways: as a resource it is scanned as one text, as a file line by
// line. The bound image is tested first because a file in the folder would win over it.
TEST_F(FwResourceTest, TextHeaderInAResource) {
    const Bytes payload(50, 'w');  // no carriage return: the scan ends at the header
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        Versions want;
        bool componentFound;
    };
    const Case cases[] = {
        {"product line not first",
         {"KRVX boot image", krtest::ProductLine({1, 2, 3}), krtest::ComponentLine({4, 5, 6})},
         {{1, 2, 3}, {4, 5, 6}},
         true},
        // Every test looks at the whole rest, and the product label wins over the component
        // label: a component line before the product line is never taken.
        {"component before product",
         {krtest::ComponentLine({4, 5, 6}), krtest::ProductLine({1, 2, 3})},
         {{1, 2, 3}, {4, 5, 6}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        krtest::BoundImages bound;
        const Bytes image = krtest::TextHeadedImage(c.lines, payload);
        bound.Add(kUpdaterFile, 0x0409, 42, image);
        auto fw = Make();
        ASSERT_EQ(fw->IsFromResource(), 1);
        EXPECT_EQ(fw->GetImageKind(), kImageTagged);
        EXPECT_EQ(Payload(*fw), payload);
        CKrVersionInfo p, m;
        ASSERT_EQ(fw->GetProductVersion(&p), 0);
        ASSERT_EQ(fw->GetComponentVersion(&m), 0);
        ExpectVersion(p, c.want.product, "product");
        if (c.componentFound) {
            ExpectVersion(m, c.want.component, "component");
        } else {
            EXPECT_NE(m.GetMajor(), 4);
        }
        // The same image as a file is read line by line and finds both.
        Write(image);
        m_config.SetUseExternalFiles(1);
        auto file = Make();
        ASSERT_EQ(file->IsFromResource(), 0);
        ASSERT_EQ(file->GetComponentVersion(&m), 0);
        ExpectVersion(m, c.want.component, "component from the file");
        // Otherwise the next case would open this file in place of its bound image.
        std::filesystem::remove(m_folder.Path() / kUpdaterFile);
    }
}

TEST_F(FwResourceTest, LabelAtTheVeryEndOfAResourceReadsNoFurther) {
    // Copied into a buffer of its exact size so that a read past its end shows under ASan.
    const std::string text = "line\rProduct Version:";
    // The label ends the 21 bytes. With no number behind it there is no version line, hence no
    // text header, and the image is taken whole.
    m_bound.Add(kUpdaterFile, 0x0409, 43, Bytes(text.begin(), text.end()));
    auto fw = Make();
    EXPECT_EQ(fw->IsFromResource(), 1);
    EXPECT_EQ(fw->GetImageKind(), kImageWhole);
    EXPECT_EQ(fw->GetSize(), text.size());
}

}  // namespace
