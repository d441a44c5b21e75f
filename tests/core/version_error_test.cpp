/*
 * Checks how version numbers are decoded, compared, printed and copied, and how an error record
 * takes over the state of the object that failed. The version tests set the three fields through
 * one helper or the setters and read them back as numbers or text. The error tests fill a source
 * object with chosen codes, capture it, and then check which parts of the record a further
 * capture, a clear or a direct set replaces and which it leaves. Each test builds its own objects,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base.h"
#include "core/error.h"
#include "core/version_info.h"
#include "plat/text.h"

namespace {

// The false arguments switch off BCD decoding, so a test's 10 stays 10 and is not read as packed
// digits.
CKrVersionInfo Version(uint16_t major, uint16_t minor, uint16_t revision) {
    CKrVersionInfo v;
    v.SetMajor(major, false);
    v.SetMinor(minor, false);
    v.SetRevision(revision, false);
    return v;
}

TEST(CKrVersionInfoTest, PackedBcdDecoding) {
    struct Case {
        uint16_t packed;
        uint16_t number;
    };
    // The low byte holds the two leading digits: 0x2301 is reordered to 0x0123 and gives 123,
    // while 0x0010 gives 1000. A nibble above 9 is still multiplied by its place, so 0x00FF gives
    // 15 * 1000 + 15 * 100 = 16500.
    const std::vector<Case> cases = {
        {0x0000, 0},
        {0x2301, 123},
        {0x0100, 1},
        {0x0010, 1000},
        {0x0001, 100},
        {0x1000, 10},
        {0x9999, 9999},
        {0x3412, 1234},
        {0x00FF, 16500},  // digits above 9 count
                          // with their value
        {0xFFFF, 16665},
    };
    for (const Case& c : cases) {
        // The trace prints the packed value in decimal, so a failure for 0x2301 is labelled 8961.
        SCOPED_TRACE(c.packed);
        EXPECT_EQ(CKrVersionInfo::DecodeBcd(c.packed), c.number);
        CKrVersionInfo v;
        v.SetMajor(c.packed, true);
        v.SetMinor(c.packed, true);
        v.SetRevision(c.packed, true);
        EXPECT_EQ(v.GetMajor(), c.number);
        EXPECT_EQ(v.GetMinor(), c.number);
        EXPECT_EQ(v.GetRevision(), c.number);
        // Without bcd the value is taken as it stands (versions read from the player).
        v.SetRevision(c.packed, false);
        EXPECT_EQ(v.GetRevision(), c.packed);
    }
}

TEST(CKrVersionInfoTest, IsNewerThanComparesFieldByFieldUnsigned) {
    struct Case {
        CKrVersionInfo a;
        CKrVersionInfo b;
        // Results are compared as the integers 1 and 0; equal versions give 0 in both directions.
        int aNewer;
        int bNewer;
    };
    const std::vector<Case> cases = {
        {Version(1, 10, 0), Version(1, 9, 99), 1, 0},
        {Version(2, 0, 0), Version(2, 0, 0), 0, 0},
        {Version(0, 0, 0), Version(0, 0, 0), 0, 0},
        {Version(0x8000, 0, 0), Version(1, 0, 0), 1, 0},  // no signed wrap
        {Version(1, 0xFFFF, 0), Version(1, 1, 0), 1, 0},
        {Version(3, 4, 6), Version(3, 4, 5), 1, 0},       // equal major and minor: revision
        {Version(3, 4, 0xFFFF), Version(3, 5, 0), 0, 1},  // the minor outranks the revision
        {Version(2, 0, 0), Version(1, 0xFFFF, 0xFFFF), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.a.ToString()) + " vs " + plat::ToUtf8(c.b.ToString()));
        EXPECT_EQ(c.a.IsNewerThan(&c.b), c.aNewer);
        EXPECT_EQ(c.b.IsNewerThan(&c.a), c.bNewer);
    }
}

TEST(CKrVersionInfoTest, ToStringPadsEachFieldToThreeDigits) {
    EXPECT_EQ(Version(1, 2, 30).ToString(), L"001.002.030");
    EXPECT_EQ(Version(0, 0, 0).ToString(), L"000.000.000");
    // Three digits are a minimum width: longer numbers are printed whole, not cut.
    EXPECT_EQ(Version(1234, 65535, 7).ToString(), L"1234.65535.007");
}

// A source object with chosen codes.
class Failing : public CKrBase {
public:
    // The codes are written straight into the inherited members, so a test can have any pair
    // without provoking a real failure.
    Failing(std::string name, int code, int sys) : CKrBase(std::move(name)) {
        m_lastError = code;
        m_systemError = sys;
    }
};

TEST(CKrVersionInfoTest, CopiesTakeTheSourcesNameCodesAndNumbers) {
    CKrVersionInfo src("FirmwareVersion");
    src.SetMajor(4, false);
    src.SetMinor(5, false);
    src.SetRevision(6, false);
    // A value other than the default 0, so the checks below show that the flag is really copied.
    src.SetFromResource(1);

    CKrVersionInfo copy(src);
    EXPECT_EQ(copy.GetName(), "FirmwareVersion");
    EXPECT_EQ(copy.ToString(), L"004.005.006");
    EXPECT_EQ(copy.GetFromResource(), 1u);

    CKrVersionInfo assigned;
    assigned = src;
    EXPECT_EQ(assigned.GetName(), "FirmwareVersion");
    EXPECT_EQ(assigned.ToString(), L"004.005.006");
    EXPECT_EQ(assigned.GetFromResource(), 1u);
    EXPECT_EQ(assigned.GetLastError(), 0);

    CKrVersionInfo fresh;
    EXPECT_EQ(fresh.GetName(), "CKrVersionInfo");
    EXPECT_EQ(fresh.ToString(), L"000.000.000");
    EXPECT_EQ(fresh.GetFromResource(), 0u);
}

TEST(CKrErrorTest, StartsEmptyWithNoRow) {
    CKrError e;
    EXPECT_EQ(e.GetClassName(), "");
    EXPECT_EQ(e.GetErrorCode(), 0);
    EXPECT_EQ(e.GetSystemError(), 0);
    // 255 means that no row has been set; a plain Capture leaves it so.
    EXPECT_EQ(e.GetDriveTableRow(), 255);
    EXPECT_EQ(e.GetMessage(), L"");
}

TEST(CKrErrorTest, CaptureTakesNameAndCodesAndReturnsTheSystemError) {
    CKrError e;
    Failing src("CKrScsi", -25, 31);
    EXPECT_EQ(e.Capture(&src), 31);
    EXPECT_EQ(e.GetClassName(), "CKrScsi");
    EXPECT_EQ(e.GetErrorCode(), -25);
    EXPECT_EQ(e.GetSystemError(), 31);
    EXPECT_EQ(e.GetDriveTableRow(), 255);

    Failing positive("CKrUsbMscDev", 0x0886, 0);  // a code the device reported
    // The return value is the system error alone, so 0 does not mean that the source had no error.
    EXPECT_EQ(e.Capture(&positive), 0);
    EXPECT_EQ(e.GetErrorCode(), 0x0886);
}

TEST(CKrErrorTest, ClearKeepsTheRow) {
    CKrError e;
    Failing src("CKrFwComponent", -11, 2);
    EXPECT_EQ(e.CaptureForRow(&src, 3), 2);
    EXPECT_EQ(e.GetDriveTableRow(), 3);
    EXPECT_EQ(e.GetErrorCode(), -11);
    e.Clear();
    // The row outlives Clear, so a record used again for another row needs that row set anew.
    EXPECT_EQ(e.GetDriveTableRow(), 3);
    EXPECT_EQ(e.GetClassName(), "");
    EXPECT_EQ(e.GetErrorCode(), 0);
    EXPECT_EQ(e.GetSystemError(), 0);
}

TEST(CKrErrorTest, MessageSurvivesLaterCapturesUntilCleared) {
    CKrError e;
    Failing scsi("CKrScsi", -23, 0);
    EXPECT_EQ(e.CaptureWithMessage(&scsi, L"sense 0x70, 0x0"), 0);
    EXPECT_EQ(e.GetMessage(), L"sense 0x70, 0x0");
    // The codes move on from -23 to -25 but the text stays, so after a plain Capture the message
    // can belong to an earlier failure than the codes do.
    Failing other("CKrScsi", -25, 5);
    EXPECT_EQ(e.Capture(&other), 5);
    EXPECT_EQ(e.GetMessage(), L"sense 0x70, 0x0");
    EXPECT_EQ(e.GetErrorCode(), -25);
    e.Clear();
    EXPECT_EQ(e.GetMessage(), L"");
}

TEST(CKrErrorTest, SetErrorSetsBothCodesOnly) {
    CKrError e;
    Failing src("CKrFwComponent", -11, 2);
    (void)e.CaptureForRow(&src, 7);
    // Name and row still come from the capture above; only -11 and 2 are replaced.
    e.SetError(-59, 5);
    EXPECT_EQ(e.GetErrorCode(), -59);
    EXPECT_EQ(e.GetSystemError(), 5);
    EXPECT_EQ(e.GetClassName(), "CKrFwComponent");
    EXPECT_EQ(e.GetDriveTableRow(), 7);
}

}  // namespace
