// The vendor command set byte for byte: every command block, direction, length and time-out as
// the device protocol defines them, and the reply accessors on crafted replies. The expected
// bytes are written out by hand from the protocol's command table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "core/scsi.h"
#include "core/vendor_commands.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the expected 16-byte vendor block: the given bytes first, zeros after them. The head must
// not be longer than 16 bytes, as the loop writes by index. Vendor({0xC0, 0x05, 0x14}) gives those
// three bytes and thirteen zeros.
Bytes Vendor(std::initializer_list<uint8_t> head) {
    Bytes b(16, 0);
    size_t i = 0;
    for (uint8_t v : head) {
        b[i++] = v;
    }
    return b;
}

// Copies the whole command buffer, so for commands that send data the result holds the block and
// the data behind it.
Bytes CommandBytes(const CKrDdiApi& c) {
    const CKrByteArray* buf = c.GetCommandBuffer();
    return Bytes(buf->Data(), buf->Data() + buf->GetCount());
}

// Builds a reply as a device would return it. Callers pass Reply(...).get() straight into
// TakeResponse; that temporary is destroyed at the end of the statement, so whatever the accessors
// read later has to be the command's own copy.
std::unique_ptr<CKrByteArray> Reply(const Bytes& bytes) {
    auto r = std::make_unique<CKrByteArray>(static_cast<uint32_t>(bytes.size()));
    for (uint32_t i = 0; i < bytes.size(); ++i) {
        // EXPECT and not ASSERT, because an ASSERT needs a function that returns void.
        EXPECT_EQ(r->SetAt(i, bytes[i]), 0);
    }
    return r;
}

// The first size has eight different bytes, so a swapped or dropped byte shows in the command. The
// drive numbers 7 and 9 do not turn up in the expected data, which carries type, tag and size.
KrAllocationTable TwoEntryTable() {
    KrAllocationTable t{};
    t.count = 2;
    t.entries[0] = {7, 1, 0x50, 0x0102030405060708ull};
    t.entries[1] = {9, 0, 0x0A, 0x100000ull};
    return t;
}

// One row of the command table: how to make the command and what it must look like once built.
struct CommandCase {
    const char* name;
    // A factory and not an object, so each row constructs its command freshly inside the test,
    // where a failure is reported under the row's name.
    std::function<std::unique_ptr<CKrDdiApi>()> make;
    Bytes bytes;  // the whole command buffer after BuildCommand: block, then data
    // True for rows that send data or carry no data at all, such as the reset commands; false for
    // those that ask for a reply.
    bool dataOut;
    // Bytes the command asks for, and 0 for the commands with dataOut set.
    uint32_t replySize;
    // In seconds. Allocating, erasing the media and the two initialize commands get 600, the
    // others 120.
    int32_t timeout;
};

// Kept at namespace scope so that the lambda without captures in the table can take its address,
// and so that the table outlives the command built from it.
const KrAllocationTable kTwoEntries = TwoEntryTable();

// Returns the rows by value. The larger expected buffers are put together first, because they do
// not fit into a short list of head bytes.
std::vector<CommandCase> Cases() {
    CKrVersionInfo v123;
    v123.SetMajor(1, false);
    v123.SetMinor(2, false);
    v123.SetRevision(3, false);
    // Byte 2 of the block is the entry count. Behind the block come 22 bytes, 11 for each of the
    // two entries, although an entry fills just 10 of them: type, tag and an eight-byte size, high
    // byte first. The two zeros at the end make up the difference. The size 0x100000 becomes 00 00
    // 00 00 00 10 00 00.
    Bytes allocate = Vendor({0xC1, 0x06, 0x02});
    for (uint8_t b : {0x01, 0x50, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // entry 0
                      0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,  // entry 1
                      0x00, 0x00}) {
        allocate.push_back(b);
    }
    // A standard 10-byte block followed by two blocks of 512 bytes. Bytes 2 to 5 hold the address
    // 0x00010203 high byte first, and bytes 7 and 8 hold the count, here 2. No data was set, so
    // the rest stays zero.
    Bytes write10(10 + 1024, 0);
    write10[0] = 0x2A;
    write10[2] = 0x00;
    write10[3] = 0x01;
    write10[4] = 0x02;
    write10[5] = 0x03;
    write10[8] = 0x02;
    // The start sector takes bytes 3 to 10 and the count bytes 11 to 14, both high byte first.
    // Start 256 therefore puts 0x01 in byte 9 and 0x00 in byte 10, and the count 2 lands in byte
    // 14.
    Bytes writeSector = Vendor({0xC1, 0x23, 0x03, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0, 0, 0x02});
    // Two sectors of 512 zero bytes follow the block.
    writeSector.resize(16 + 1024, 0);
    return {
        {"GetProtocolVersion", [] { return std::make_unique<CKrGetProtocolVersion>("x"); },
         Vendor({0xC0, 0x00}), false, 2, 120},
        {"GetLogicalMediaInfo type 1",
         [] { return std::make_unique<CKrGetLogicalMediaInfo>(1, 0, "x"); },
         Vendor({0xC0, 0x02, 0x01}), false, 8, 120},
        {"GetLogicalMediaInfo type 8 takes the length",
         [] { return std::make_unique<CKrGetLogicalMediaInfo>(8, 37, "x"); },
         Vendor({0xC0, 0x02, 0x08}), false, 37, 120},
        {"GetLogicalTable", [] { return std::make_unique<CKrGetLogicalTable>(20, "x"); },
         Vendor({0xC0, 0x05, 0x14}), false, 222, 120},
        {"AllocateLogicalMedia two entries",
         [] { return std::make_unique<CKrAllocateLogicalMedia>(&kTwoEntries, "x"); }, allocate,
         true, 0, 600},
        {"EraseLogicalMedia option 0", [] { return std::make_unique<CKrEraseLogicalMedia>("x"); },
         Vendor({0xC1, 0x07, 0x00}), true, 0, 600},
        {"EraseLogicalMedia option 1",
         [] {
             // The option is set after construction and before BuildCommand, which has to carry it
             // into byte 2.
             auto c = std::make_unique<CKrEraseLogicalMedia>("x");
             c->SetPreserveJanus(1);
             return c;
         },
         Vendor({0xC1, 0x07, 0x01}), true, 0, 600},
        {"GetLogicalDriveInfo drive 5 type 7",
         [] { return std::make_unique<CKrGetLogicalDriveInfo>(5, 7, 0, "x"); },
         Vendor({0xC0, 0x12, 0x05, 0x07}), false, 52, 120},
        {"GetLogicalDriveInfo type 11 takes the length",
         [] { return std::make_unique<CKrGetLogicalDriveInfo>(1, 11, 9, "x"); },
         Vendor({0xC0, 0x12, 0x01, 0x0B}), false, 9, 120},
        {"ReadLogicalDriveSector drive 3 from 256, 16 x 512",
         [] { return std::make_unique<CKrReadLogicalDriveSector>(3, 512, 256, 16, "x"); },
         Vendor({0xC0, 0x13, 0x03, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0, 0, 0x10}), false, 8192, 120},
        {"ReadLogicalDriveSector 64-bit start",
         [] {
             // A sector size of 0 makes the reply length 0 whatever the count is, so a count with
             // four different bytes can be checked without a huge buffer.
             return std::make_unique<CKrReadLogicalDriveSector>(1, 0, 0x0102030405060708ull,
                                                                0x0A0B0C0Du, "x");
         },
         Vendor({0xC0, 0x13, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C,
                 0x0D}),
         false, 0, 120},
        {"SetLogicalDriveInfo 1.2.3 drive 5 type 8",
         [v123] {
             // The version is written as three 16-bit numbers, high byte first, from byte 4 on:
             // 1.2.3 gives 00 01 00 02 00 03. The lambda captures v123 by value because it runs
             // after Cases() has returned.
             auto c = std::make_unique<CKrSetLogicalDriveInfo>(5, 8, "x");
             EXPECT_EQ(c->SetVersion(v123), 0);
             return c;
         },
         Vendor({0xC1, 0x20, 0x05, 0x08, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}), true, 0, 120},
        {"WriteLogicalDriveSector drive 3 from 256, 2 x 512",
         [] { return std::make_unique<CKrWriteLogicalDriveSector>(3, 512, 256, 2, "x"); },
         writeSector, true, 0, 120},
        {"EraseLogicalDrive", [] { return std::make_unique<CKrEraseLogicalDrive>(4, "x"); },
         Vendor({0xC1, 0x2F, 0x04}), true, 0, 120},
        {"GetChipMajorRevId", [] { return std::make_unique<CKrGetChipMajorRevId>("x"); },
         Vendor({0xC0, 0x30}), false, 2, 120},
        {"ChipReset", [] { return std::make_unique<CKrChipReset>("x"); }, Vendor({0xC1, 0x31}),
         true, 0, 120},
        {"GetChipSerialNumber request 0",
         [] { return std::make_unique<CKrGetChipSerialNumber>(0, 99, "x"); },
         Vendor({0xC0, 0x32, 0x00}), false, 2, 120},
        {"GetChipSerialNumber request 1",
         [] { return std::make_unique<CKrGetChipSerialNumber>(1, 16, "x"); },
         Vendor({0xC0, 0x32, 0x01}), false, 16, 120},
        {"GetROMRevId", [] { return std::make_unique<CKrGetROMRevId>("x"); }, Vendor({0xC0, 0x37}),
         false, 2, 120},
        {"GetJanusStatus", [] { return std::make_unique<CKrGetJanusStatus>("x"); },
         Vendor({0xC0, 0x40}), false, 1, 120},
        {"InitializeJanus", [] { return std::make_unique<CKrInitializeJanus>("x"); },
         Vendor({0xC1, 0x41}), true, 0, 600},
        {"ResetToRecovery", [] { return std::make_unique<CKrResetToRecovery>("x"); },
         Vendor({0xC1, 0x42}), true, 0, 120},
        {"InitializeDataStore", [] { return std::make_unique<CKrInitializeDataStore>(0, "x"); },
         Vendor({0xC1, 0x43, 0x00}), true, 0, 600},
        {"ResetToUpdater parameter",
         [] { return std::make_unique<CKrResetToUpdater>(0x11223344u, "x"); },
         Vendor({0xC1, 0x44, 0x11, 0x22, 0x33, 0x44}), true, 0, 120},
        {"GetDeviceProperties 1", [] { return std::make_unique<CKrGetDeviceProperties>(1, "x"); },
         Vendor({0xC0, 0x45, 0x01}), false, 4, 120},
        {"GetDeviceProperties 2 asks for nothing",
         [] { return std::make_unique<CKrGetDeviceProperties>(2, "x"); },
         Vendor({0xC0, 0x45, 0x02}), false, 0, 120},
        {"INQUIRY", [] { return std::make_unique<CKrScsiInquiry>("x"); },
         Bytes{0x12, 0x00, 0x00, 0x00, 0x60, 0x00}, false, 96, 120},
        {"READ CAPACITY(10)", [] { return std::make_unique<CKrReadCapacity>("x"); },
         Bytes{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 8, 120},
        {"READ(10) carries the low 16 bits of the count",
         [] { return std::make_unique<CKrRead>(0x01020304u, 0x12345u, 1, "x"); },
         Bytes{0x28, 0, 0x01, 0x02, 0x03, 0x04, 0, 0x23, 0x45, 0}, false, 0x12345u, 120},
        {"WRITE(10)", [] { return std::make_unique<CKrWrite>(0x010203u, 2, 512, "x"); }, write10,
         true, 0, 120},
    };
}

// Runs the rows one by one. A row that fails to construct ends the test at the ASSERT, since
// nothing after it would mean anything for such a command.
TEST(VendorCommandsTest, EveryCommandBlockDirectionLengthAndTimeout) {
    for (const CommandCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        auto command = c.make();
        ASSERT_EQ(command->GetLastError(), 0);
        command->BuildCommand();
        EXPECT_EQ(CommandBytes(*command), c.bytes);
        EXPECT_EQ(command->IsDataOut(), c.dataOut);
        // Starts from a value no row expects, so a command without a reply has to write its 0 and
        // cannot pass by leaving the variable alone.
        uint32_t size = 1234;
        EXPECT_EQ(command->GetResponseSize(&size), 0);
        EXPECT_EQ(size, c.replySize);
        EXPECT_EQ(command->GetTimeoutSeconds(), c.timeout);
        // A second build writes the same bytes and leaves placed data and versions alone.
        command->BuildCommand();
        EXPECT_EQ(CommandBytes(*command), c.bytes);
    }
}

// The type passed to the constructor decides how many bytes are asked for. An unsupported type is
// noted as the object's last error, -8 for media and -9 for drive information, and such a command
// asks for 0 bytes.
TEST(VendorCommandsTest, MediaAndDriveInformationTypesFixTheReplyLength) {
    struct Row {
        int32_t type;
        uint32_t size;  // 0 with the construction error
        int error;
    };
    // Type 8 is the one row here that yields 77, the length the test passes in. In the other
    // supported rows the fixed size wins over the argument.
    const Row media[] = {{0, 2, 0},   {1, 8, 0},   {2, 0, -8},  {3, 0, -8}, {4, 0, -8},
                         {5, 1, 0},   {6, 4, 0},   {7, 4, 0},   {8, 77, 0}, {9, 1, 0},
                         {10, 0, -8}, {11, 4, 0},  {12, 4, 0},  {13, 8, 0}, {14, 4, 0},
                         {15, 0, -8}, {-1, 0, -8}, {255, 0, -8}};
    for (const Row& r : media) {
        SCOPED_TRACE(r.type);
        CKrGetLogicalMediaInfo c(r.type, 77, "CKrGetLogicalMediaInfo");
        // Preset to 1 so that the 0 of a rejected type has to be written by the call.
        uint32_t size = 1;
        (void)c.GetResponseSize(&size);
        EXPECT_EQ(size, r.size);
        EXPECT_EQ(c.GetLastError(), r.error);
    }
    // Here type 11 takes the caller's length. The types run without a gap from 0 to 11, and both
    // sides of that range are tried.
    const Row drive[] = {{0, 4, 0},  {1, 4, 0},   {2, 8, 0},   {3, 4, 0},  {4, 8, 0},
                         {5, 4, 0},  {6, 1, 0},   {7, 52, 0},  {8, 52, 0}, {9, 1, 0},
                         {10, 2, 0}, {11, 77, 0}, {12, 0, -9}, {-1, 0, -9}};
    for (const Row& r : drive) {
        SCOPED_TRACE(r.type);
        CKrGetLogicalDriveInfo c(2, r.type, 77, "CKrGetLogicalDriveInfo");
        uint32_t size = 1;
        (void)c.GetResponseSize(&size);
        EXPECT_EQ(size, r.size);
        EXPECT_EQ(c.GetLastError(), r.error);
    }
    // The serial number command knows requests 0 and 1, so 2 is the first value past the valid
    // ones.
    CKrGetChipSerialNumber bad(2, 16, "CKrGetChipSerialNumber");
    uint32_t size = 1;
    (void)bad.GetResponseSize(&size);
    EXPECT_EQ(bad.GetLastError(), -8);
    EXPECT_EQ(size, 0u);
}

// An accessor checks the type the command was made for before it looks at the reply. A mismatch
// returns -8 and leaves the caller's variable as it was.
TEST(VendorCommandsTest, MediaInformationAccessorsReadTheirTypeOnly) {
    CKrGetLogicalMediaInfo capacity(1, 0, "x");
    // Eight different bytes show that the 64-bit capacity is read high byte first.
    ASSERT_EQ(capacity.TakeResponse(Reply({1, 2, 3, 4, 5, 6, 7, 8}).get()), 0);
    uint64_t bytes = 0;
    EXPECT_EQ(capacity.GetMediaCapacity(&bytes), 0);
    EXPECT_EQ(bytes, 0x0102030405060708ull);
    uint32_t untouched = 0xDEAD;
    EXPECT_EQ(capacity.GetNandPageSize(&untouched), -8);
    EXPECT_EQ(untouched, 0xDEADu);

    CKrGetLogicalMediaInfo type(6, 0, "x");
    // The 9s behind the type must not leak into the result, as they would if all four bytes were
    // read as one number.
    ASSERT_EQ(type.TakeResponse(Reply({4, 9, 9, 9}).get()), 0);
    uint32_t mediaType = 0;
    EXPECT_EQ(type.GetMediaType(&mediaType), 0);
    EXPECT_EQ(mediaType, 4u);  // byte 0 only

    CKrGetLogicalMediaInfo nand(13, 0, "x");
    ASSERT_EQ(nand.TakeResponse(Reply({0xEC, 0xDC, 0x10, 0x95, 0x54, 0, 0, 1}).get()), 0);
    // The eight identifier bytes are copied in the order they arrive and not turned into two
    // numbers, so the comparison goes through memory and holds on any byte order.
    uint32_t id[2] = {};
    EXPECT_EQ(nand.GetNandId(id), 0);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(id);
    EXPECT_EQ(Bytes(raw, raw + 8), (Bytes{0xEC, 0xDC, 0x10, 0x95, 0x54, 0, 0, 1}));

    struct U32Case {
        int32_t type;
        // A pointer to the accessor, so three fields with the same layout share one loop.
        int (CKrGetLogicalMediaInfo::*get)(uint32_t*) const;
    };
    for (const U32Case& c : {U32Case{11, &CKrGetLogicalMediaInfo::GetNandPageSize},
                             U32Case{12, &CKrGetLogicalMediaInfo::GetNandManufacturerId},
                             U32Case{14, &CKrGetLogicalMediaInfo::GetChipSelectCount}}) {
        SCOPED_TRACE(c.type);
        CKrGetLogicalMediaInfo m(c.type, 0, "x");
        // High byte first this gives 0x800, or 2048; read the other way round it would be 0x80000.
        ASSERT_EQ(m.TakeResponse(Reply({0x00, 0x00, 0x08, 0x00}).get()), 0);
        uint32_t v = 0;
        EXPECT_EQ((m.*c.get)(&v), 0);
        EXPECT_EQ(v, 0x800u);
    }

    CKrGetLogicalMediaInfo flag(9, 0, "x");
    // 2 and not 1: any nonzero byte has to count as set, or at least not just the lowest bit.
    ASSERT_EQ(flag.TakeResponse(Reply({0x02}).get()), 0);
    bool set = false;
    EXPECT_EQ(flag.GetType9Flag(&set), 0);
    EXPECT_TRUE(set);
    // The reply has one byte, far too short for a capacity, yet the answer is -8 and not -3: the
    // type is checked before the length.
    EXPECT_EQ(flag.GetMediaCapacity(&bytes), -8);
}

TEST(VendorCommandsTest, ShortRepliesFailTheAccessorsThatReadPastThem) {
    // Fewer bytes than asked: the reply keeps exactly those, single bytes report -2 and
    // wider fields -3.
    CKrGetLogicalMediaInfo capacity(1, 0, "x");
    // Taking a short reply succeeds. The shortage comes out when an accessor needs a byte that is
    // not there.
    ASSERT_EQ(capacity.TakeResponse(Reply({1, 2, 3}).get()), 0);
    uint32_t size = 0;
    (void)capacity.GetResponseSize(&size);
    EXPECT_EQ(size, 3u);
    uint64_t bytes = 0;
    EXPECT_EQ(capacity.GetMediaCapacity(&bytes), -3);

    CKrGetProtocolVersion protocol("x");
    ASSERT_EQ(protocol.TakeResponse(Reply({}).get()), 0);
    uint8_t version = 0;
    EXPECT_EQ(protocol.GetProtocolVersion(&version), -2);

    CKrGetJanusStatus janus("x");
    // Starts as true so that a status left untouched could not be mistaken for a fresh one; the
    // return code is what callers have to check.
    bool status = true;
    EXPECT_EQ(janus.GetJanusStatus(&status), -2);  // never sent: no reply at all

    // INQUIRY needs the 36 standard bytes; what a device sends beyond them is kept, the rest
    // of the 96 is zero.
    CKrScsiInquiry inquiry("x");
    // One byte below the 36 that are needed.
    ASSERT_EQ(inquiry.TakeResponse(Reply(Bytes(35, 0x41)).get()), 0);
    uint8_t data[96];
    EXPECT_EQ(inquiry.GetInquiryData(data), -3);
    ASSERT_EQ(inquiry.TakeResponse(Reply(Bytes(40, 0x41)).get()), 0);
    // Filled with another value first, so the zeros expected from byte 40 on prove that the
    // accessor clears the tail itself.
    std::fill(std::begin(data), std::end(data), 0xEE);
    EXPECT_EQ(inquiry.GetInquiryData(data), 0);
    EXPECT_EQ(Bytes(data, data + 96), [] {
        Bytes b(96, 0);
        std::fill(b.begin(), b.begin() + 40, 0x41);
        return b;
    }());

    // Sector reads need every byte of their sectors.
    CKrReadLogicalDriveSector sectors(1, 512, 0, 2, "x");
    // 1023 of the 1024 bytes that two sectors of 512 need. Unlike the field accessors, the data
    // accessors report a shortage as -6.
    ASSERT_EQ(sectors.TakeResponse(Reply(Bytes(1023, 0x42)).get()), 0);
    CKrByteArray out(1024);
    EXPECT_EQ(sectors.GetData(&out), -6);
    ASSERT_EQ(sectors.TakeResponse(Reply(Bytes(1024, 0x42)).get()), 0);
    EXPECT_EQ(sectors.GetData(&out), 0);
    CKrRead blocks(0, 2, 512, "x");
    // One whole block of the two asked for is not enough either; a partial result is not handed
    // out.
    ASSERT_EQ(blocks.TakeResponse(Reply(Bytes(512, 0x43)).get()), 0);
    EXPECT_EQ(blocks.GetData(&out), -6);

    CKrReadCapacity capacity10("x");
    // Seven of the eight bytes: the first number is complete, but the accessor wants both and
    // fails as a whole.
    ASSERT_EQ(capacity10.TakeResponse(Reply({0, 0, 0x10, 0, 0, 0, 2}).get()), 0);
    uint32_t cap[2] = {};
    EXPECT_EQ(capacity10.GetCapacity(cap), -3);
    ASSERT_EQ(capacity10.TakeResponse(Reply({0, 0, 0x10, 0, 0, 0, 2, 0}).get()), 0);
    EXPECT_EQ(capacity10.GetCapacity(cap), 0);
    // The block address is passed on as the device sent it, 00 00 10 00, without adding one to
    // turn it into a count. The second number, 00 00 02 00, is the block length of 512.
    EXPECT_EQ(cap[0], 0x1000u);
    EXPECT_EQ(cap[1], 512u);
}

// Each part of a version is a 16-bit number, high byte first, at the start of the reply.
TEST(VendorCommandsTest, DriveInformationVersionsArePlainNumbers) {
    CKrGetLogicalDriveInfo component(2, 7, 0, "x");
    // The filler behind the first six bytes would change the version if the accessor read beyond
    // them.
    Bytes reply(52, 0xEE);
    reply[0] = 0x00;
    reply[1] = 0x01;
    reply[2] = 0x00;
    reply[3] = 0x12;  // 18, not BCD 12
    reply[4] = 0x00;
    reply[5] = 0x03;
    ASSERT_EQ(component.TakeResponse(Reply(reply).get()), 0);
    CKrVersionInfo v;
    EXPECT_EQ(component.GetComponentVersion(&v), 0);
    EXPECT_EQ(v.GetMajor(), 1);
    EXPECT_EQ(v.GetMinor(), 18);
    EXPECT_EQ(v.GetRevision(), 3);
    CKrVersionInfo untouched;
    // A recognizable value, so that the refused call below can be shown to leave the object alone.
    untouched.SetMajor(9, false);
    // Type 7 carries the component version, and the product version accessor refuses it although
    // the reply has the same length as that of type 8.
    EXPECT_EQ(component.GetProductVersion(&untouched), -8);
    EXPECT_EQ(untouched.GetMajor(), 9);
    uint32_t sectorSize = 0;
    EXPECT_EQ(component.GetSectorSize(&sectorSize), -8);

    CKrGetLogicalDriveInfo count(2, 4, 0, "x");
    // The value is 2 to the power of 32. An accessor that went through 32 bits would return 0.
    ASSERT_EQ(count.TakeResponse(Reply({0, 0, 0, 1, 0, 0, 0, 0}).get()), 0);
    uint64_t sectors = 0;
    EXPECT_EQ(count.GetSectorCount(&sectors), 0);
    EXPECT_EQ(sectors, 0x100000000ull);
}

// The reply begins with a two-byte count, followed by entries of 11 bytes: drive number, type, tag
// and an eight-byte size, high byte first. Twenty entries therefore take 2 + 20 * 11 = 222 bytes.
TEST(VendorCommandsTest, LogicalTableParsesBigEndianEntries) {
    Bytes reply(222, 0);
    reply[1] = 2;
    const Bytes e0{3, 1, 0x50, 0, 0, 0, 0, 0, 0x20, 0, 0};
    const Bytes e1{4, 2, 0x0B, 0x01, 0, 0, 0, 0, 0, 0, 0xFF};
    // Entry 0 starts right behind the count at offset 2, entry 1 at 2 + 11 = 13.
    std::copy(e0.begin(), e0.end(), reply.begin() + 2);
    std::copy(e1.begin(), e1.end(), reply.begin() + 13);
    CKrGetLogicalTable table(20, "CKrGetLogicalTable");
    ASSERT_EQ(table.TakeResponse(Reply(reply).get()), 0);
    KrAllocationTable out{};
    out.entries[2].tag = 0x77;  // beyond the count: left as it was
    EXPECT_EQ(table.GetTable(&out), 0);
    EXPECT_EQ(out.count, 2);
    EXPECT_EQ(out.entries[0].driveNumber, 3);
    EXPECT_EQ(out.entries[0].type, 1);
    EXPECT_EQ(out.entries[0].tag, 0x50);
    EXPECT_EQ(static_cast<uint64_t>(out.entries[0].sizeBytes), 0x200000ull);
    // Bits set in the highest and the lowest byte show that the size survives at its full 64 bits.
    EXPECT_EQ(static_cast<uint64_t>(out.entries[1].sizeBytes), 0x01000000000000FFull);
    EXPECT_EQ(out.entries[2].tag, 0x77);
}

// Parsing happens in TakeResponse, so that is where the -2 appears. GetTable still succeeds and
// returns what was parsed before the reply ran out.
TEST(VendorCommandsTest, LogicalTableCountBeyondTheReplyStopsAtTheMissingEntry) {
    // 24 bytes saying 3 entries: entries 0 and 1 fit, entry 2 starts past the end.
    Bytes reply(24, 0);
    reply[1] = 3;
    reply[2] = 0;
    reply[13] = 1;
    CKrGetLogicalTable table(20, "x");
    EXPECT_EQ(table.TakeResponse(Reply(reply).get()), -2);
    KrAllocationTable out{};
    EXPECT_EQ(table.GetTable(&out), 0);
    // The count stays as the device claimed it and can be larger than the number of entries filled
    // in, so a caller has to heed the result of TakeResponse before trusting it.
    EXPECT_EQ(out.count, 3);
    EXPECT_EQ(out.entries[1].driveNumber, 1);

    // A count above what was asked for ends after the last entry that fits.
    Bytes full(2 + 11 * 2, 0);
    // Two entries were asked for and two fit, but the device claims 30, so parsing runs out of
    // bytes at the third.
    full[1] = 30;
    CKrGetLogicalTable two(2, "x");
    EXPECT_EQ(two.TakeResponse(Reply(full).get()), -2);
}

// Both the count in byte 2 and the reply length use the clamped value: 200 becomes 20, and 2 + 20
// * 11 is 222.
TEST(VendorCommandsTest, LogicalTableRequestIsClampedToTheTableCapacity) {
    CKrGetLogicalTable table(200, "x");
    table.BuildCommand();
    EXPECT_EQ(CommandBytes(table)[2], 20);
    uint32_t size = 0;
    (void)table.GetResponseSize(&size);
    EXPECT_EQ(size, 222u);
}

// The low 16 bits of the global override replace the reply when they are not zero. 0x10000 has
// zero there, so the device's 0x0203 stands; 0x1FFFF yields 0xFFFF.
TEST(VendorCommandsTest, RomRevisionOverrideWinsOverTheReply) {
    struct Row {
        int override;
        uint16_t expected;
    };
    for (const Row& r :
         {Row{0, 0x0203}, Row{0x0005, 0x0005}, Row{0x10000, 0x0203}, Row{0x1FFFF, 0xFFFF}}) {
        SCOPED_TRACE(r.override);
        g_romIdOverride = r.override;
        CKrGetROMRevId rom("CKrGetROMRevId");
        ASSERT_EQ(rom.TakeResponse(Reply({0x02, 0x03}).get()), 0);
        uint16_t id = 0;
        EXPECT_EQ(rom.GetROMRevId(&id), 0);
        EXPECT_EQ(id, r.expected);
    }
    // The override is a global shared with the rest of the program, so it goes back to 0, the
    // value that leaves replies alone.
    g_romIdOverride = 0;
}

// Unlike the other numeric replies checked here, this one comes low byte first: 10 00 00 00 is 16,
// where the usual order would give 0x10000000.
TEST(VendorCommandsTest, DevicePropertiesAreLittleEndian) {
    CKrGetDeviceProperties ram(0, "CKrGetDeviceInfo");
    ASSERT_EQ(ram.TakeResponse(Reply({0x10, 0, 0, 0}).get()), 0);
    uint32_t v = 0;
    EXPECT_EQ(ram.GetProperty(&v), 0);
    EXPECT_EQ(v, 16u);
    // Property 2 is accepted by the constructor although the command asks for 0 bytes. Reading it
    // then fails for lack of data, not because of its type.
    CKrGetDeviceProperties other(2, "CKrGetDeviceInfo");
    EXPECT_EQ(other.GetLastError(), 0);
    ASSERT_EQ(other.TakeResponse(Reply({}).get()), 0);
    EXPECT_EQ(other.GetProperty(&v), -3);
}

// Request 0 returns the length and request 1 the number itself. Each accessor answers -8 on a
// command made for the other request, so a caller needs two commands in turn.
TEST(VendorCommandsTest, SerialNumberAccessorsBelongToTheirRequest) {
    CKrGetChipSerialNumber length(0, 0, "x");
    ASSERT_EQ(length.TakeResponse(Reply({0x00, 0x10}).get()), 0);
    uint16_t n = 0;
    EXPECT_EQ(length.GetSerialNumberLength(&n), 0);
    EXPECT_EQ(n, 16);
    CKrByteArray out(4);
    EXPECT_EQ(length.GetSerialNumber(&out), -8);

    CKrGetChipSerialNumber serial(1, 6, "x");
    ASSERT_EQ(serial.TakeResponse(Reply({1, 2, 3, 4, 5, 6}).get()), 0);
    EXPECT_EQ(serial.GetSerialNumberLength(&n), -8);
    // Success, although out holds 4 of the 6 bytes; a caller that needs the whole number has to
    // size the array from request 0.
    EXPECT_EQ(serial.GetSerialNumber(&out), 0);  // bytes beyond out are dropped
    EXPECT_EQ(Bytes(out.Data(), out.Data() + 4), (Bytes{1, 2, 3, 4}));
}

// The room for data is fixed by the constructor as sector size times count. More than that is
// refused with -10, less is accepted.
TEST(VendorCommandsTest, DataBehindTheBlockMustFit) {
    CKrWriteLogicalDriveSector sector(1, 512, 0, 1, "x");
    CKrByteArray tooLong(513);
    EXPECT_EQ(sector.SetData(&tooLong), -10);
    CKrByteArray shorter(3);
    ASSERT_EQ(shorter.SetAt(0, 0xAB), 0);
    EXPECT_EQ(sector.SetData(&shorter), 0);
    // Building writes the block in front and must keep the data placed before it.
    sector.BuildCommand();
    const Bytes bytes = CommandBytes(sector);
    ASSERT_EQ(bytes.size(), 16u + 512u);
    // The data starts right behind the 16-byte block. The array of 3 bytes filled the first three
    // places, and the rest of the sector is zero.
    EXPECT_EQ(bytes[16], 0xAB);
    EXPECT_EQ(bytes[17], 0x00);

    CKrWrite write(0, 1, 512, "CKrWrite");
    EXPECT_EQ(write.SetData(&tooLong), -10);
    CKrByteArray exact(512);
    ASSERT_EQ(exact.SetAt(511, 0x5A), 0);
    EXPECT_EQ(write.SetData(&exact), 0);
    // Read without BuildCommand, so SetData itself puts the bytes into the command buffer. The
    // last byte of the data is also the last one of the buffer.
    EXPECT_EQ(CommandBytes(write).back(), 0x5A);
}

// Before any reply is taken, the three standard commands that read already have a buffer, while
// the vendor command has none until TakeResponse. Callers of GetResponse have to allow for null.
TEST(VendorCommandsTest, ReplyBuffersExistOnlyWhereTheCommandMakesThem) {
    EXPECT_NE(CKrScsiInquiry("x").GetResponse(), nullptr);
    EXPECT_NE(CKrReadCapacity("x").GetResponse(), nullptr);
    EXPECT_NE(CKrRead(0, 1, 512, "x").GetResponse(), nullptr);
    EXPECT_EQ(CKrGetROMRevId("x").GetResponse(), nullptr);
    EXPECT_EQ(CKrWrite(0, 1, 512, "x").GetResponse(), nullptr);
}

// GetData copies the shorter of the two lengths and succeeds in both directions, so its result
// does not say whether the target was filled.
TEST(VendorCommandsTest, SectorDataCopiesOverTheLengthBothHave) {
    // Two sectors of 4 bytes, which matches the 8-byte reply exactly; with less the call would
    // fail before the copy.
    CKrReadLogicalDriveSector read(1, 4, 0, 2, "x");
    ASSERT_EQ(read.TakeResponse(Reply({1, 2, 3, 4, 5, 6, 7, 8}).get()), 0);
    CKrByteArray small(3);
    EXPECT_EQ(read.GetData(&small), 0);
    EXPECT_EQ(Bytes(small.Data(), small.Data() + 3), (Bytes{1, 2, 3}));
    CKrByteArray large(10);
    EXPECT_EQ(read.GetData(&large), 0);
    EXPECT_EQ(large.Data()[7], 8);
    // The reply ends at index 7, and the bytes of the target behind it read as zero.
    EXPECT_EQ(large.Data()[8], 0);

    CKrRead read10(0, 1, 4, "x");
    ASSERT_EQ(read10.TakeResponse(Reply({9, 8, 7, 6}).get()), 0);
    // Overwrites the 1 left in the same small array by the first command.
    EXPECT_EQ(read10.GetData(&small), 0);
    EXPECT_EQ(small.Data()[0], 9);
}

// 0x10000 * 0x10000 is 2 to the power of 32, which becomes 0 in 32-bit arithmetic. The failure is
// kept as the last error of the constructed object, so callers have to ask for it before sending
// the command.
TEST(VendorCommandsTest, ImpossibleDataSizesAreAnAllocationFailure) {
    // A sector count times a sector size that does not fit in 32 bits must not wrap into a
    // small buffer.
    CKrWriteLogicalDriveSector write(1, 0x10000, 0, 0x10000, "x");
    EXPECT_EQ(write.GetLastError(), -1);
    CKrWrite write10(0, 0x10000, 0x10000, "x");
    EXPECT_EQ(write10.GetLastError(), -1);
    CKrReadLogicalDriveSector read(1, 0x10000, 0, 0x10000, "x");
    EXPECT_EQ(read.GetLastError(), -1);
    CKrRead read10(0, 0x10000, 0x10000, "x");
    EXPECT_EQ(read10.GetLastError(), -1);
    uint32_t size = 1;
    (void)read10.GetResponseSize(&size);
    // After the failure the command asks for no bytes, in line with having no buffer to put them
    // in.
    EXPECT_EQ(size, 0u);
}

}  // namespace

namespace {

// Both replies are built before the failure is armed. Otherwise the array made by Reply would use
// up the one failing allocation and the copy inside TakeResponse would succeed.
TEST(DdiApiTest, ReplyThatCannotBeCopiedLeavesNoStaleReply) {
    CKrGetROMRevId rom("CKrGetROMRevId");
    auto first = Reply({0x01, 0x02});
    ASSERT_EQ(rom.TakeResponse(first.get()), 0);
    auto second = Reply({0x03, 0x04});
    kr_testing::FailNextArrayAllocations(1);
    EXPECT_EQ(rom.TakeResponse(second.get()), -1);
    EXPECT_EQ(rom.GetLastError(), -1);
    EXPECT_EQ(rom.GetResponse(), nullptr);  // the old reply is gone, not freed twice later
    uint16_t id = 0;
    // A missing reply gives the same -3 as a short one for a 16-bit field.
    EXPECT_EQ(rom.GetROMRevId(&id), -3);
}

// The second reply is one byte longer than the command asks for. It replaces the first as a whole,
// so the size becomes 3, and the identifier is taken from its first two bytes.
TEST(DdiApiTest, ReplyReplacesTheOneTakenBefore) {
    CKrGetChipMajorRevId chip("CKrGetChipMajorRevId");
    ASSERT_EQ(chip.TakeResponse(Reply({0x37, 0x00}).get()), 0);
    ASSERT_EQ(chip.TakeResponse(Reply({0x78, 0x01, 0xFF}).get()), 0);
    uint32_t size = 0;
    (void)chip.GetResponseSize(&size);
    EXPECT_EQ(size, 3u);
    uint16_t id = 0;
    EXPECT_EQ(chip.GetChipMajorRevId(&id), 0);
    EXPECT_EQ(id, 0x7801);
}

// The expected text has to match the start of the field, ignoring case. What follows in the field
// does not matter, but a field shorter than the expected text fails.
TEST(InquiryMatchTest, PrefixWithoutCase) {
    struct Row {
        const char* field;
        const char* expected;
        bool match;
    };
    // Blanks in the expected text count as well: the 12 characters of the sixth row do not match
    // the 16 expected, while the padded field above it does.
    const Row rows[] = {
        {"Orvix           ", "Orvix", true},
        {"ORVIX PLUS      ", "Orvix", true},
        {"orvix2000       ", "Orvix", true},
        {"Orvi            ", "Orvix", false},
        {"MSC Recovery    ", "MSC Recovery    ", true},
        {"MSC Recovery", "MSC Recovery    ", false},  // the field ends before the blanks
        {"Morvane ", "Morvane", true},
        {"_GENERIC", "_Generic", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.field);
        const std::string f = r.field;
        // The length is passed along because inquiry fields are padded with blanks and have no
        // terminating zero.
        EXPECT_EQ(KrInquiryFieldMatches(reinterpret_cast<const uint8_t*>(f.data()),
                                        static_cast<uint32_t>(f.size()), r.expected),
                  r.match);
    }
    // The field holds 0 at index 3 where the text expects an i, so the match fails there even
    // though the length passed is 16.
    const uint8_t withNul[16] = {'O', 'r', 'v', 0, 'x'};
    EXPECT_FALSE(KrInquiryFieldMatches(withNul, 16, "Orvix"));
}

}  // namespace
