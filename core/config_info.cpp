/*
 * Keeps the built-in drive table, checks that a table has the row order that position-based
 * callers rely on, and answers queries about rows, tags, counts and texts. Row getters go through
 * Row(), so a row number past the end becomes kErrBadRow, while searches by tag walk from row 0
 * and take the first match. Nothing here changes the table after construction. Texts come from the
 * string service, which has to be set with SetResource before the first text is asked for.
 */
#include "core/config_info.h"

#include <algorithm>
#include <cwchar>

namespace {
constexpr int kErrNoImageRow = -4;
constexpr int kErrEmptyLabel = -5;
constexpr int kErrBadRow = -9;
constexpr int kErrNoStringService = -28;
// Doubles as the "not found" result of FindDriveByTag. The layout check accepts at most 254 rows,
// so 255 can never be a real row number there.
constexpr uint8_t kNoRow = 255;

constexpr int kIdLegalNotice = 4002;
constexpr int kIdAppTitle = 4003;
constexpr int kIdAboutTitle = 4004;
constexpr int kIdProductDescription = 4005;
}  // namespace

const std::vector<CKrDriveTableRow>& KrBuiltinDriveTable() {
    // The order of the rows is part of the data. The boot manager is row 2, the nine system rows
    // run from 2 to 10, the updater is row 11 and the hidden drive is row 1.
    static const std::vector<CKrDriveTableRow> table = {
        {"", L"", kDriveTypeData, kTagFirstDataDrive, 0, 0},
        {"", L"Janus Drive", kDriveTypeHiddenData, kTagJanus, 0, 0},
        {"bootmanager.qfw", L"Boot Manager", kDriveTypeSystem, kTagBootManager, 1, 0},
        {"hostlink.qfw", L"Host Link", kDriveTypeSystem, kTagHostlink, 1, 0},
        {"hostlink.rsc", L"Host Resource", kDriveTypeSystem, kTagHostResource, 1, 0},
        {"player.qfw", L"Player", kDriveTypeSystem, kTagPlayer, 1, 0},
        {"player.rsc", L"Player Resource", kDriveTypeSystem, kTagPlayerResource, 1, 0},
        {"player.rsc", L"Player Resource 2", kDriveTypeSystem, 0x12, 1, 0},
        {"player.rsc", L"Player Resource 3", kDriveTypeSystem, 0x22, 1, 0},
        {"hostlink.rsc", L"Host Resource 2", kDriveTypeSystem, 0x16, 1, 0},
        {"hostlink.rsc", L"Host Resource 3", kDriveTypeSystem, 0x26, 1, 0},
        {"updater.qfw", L"Updater", kDriveTypeSystem, kTagUpdater, 0, 0},
    };
    return table;
}

// Stops at the first broken rule, so a table with several faults reports one of them. An empty
// table passes.
std::string KrCheckDriveTableLayout(const std::vector<CKrDriveTableRow>& table) {
    if (table.size() >= kNoRow) {
        return "more rows than a row number can name";
    }
    // Matches both updater tags, whereas the count below leaves out only kTagUpdater. A system row
    // tagged kTagUpdaterAlt is therefore counted, and must both belong to the unbroken run and end
    // it.
    const auto isUpdater = [](const CKrDriveTableRow& r) {
        return r.tag == kTagUpdater || r.tag == kTagUpdaterAlt;
    };
    size_t systemCount = 0;
    // The table size is past every row, so here and in boot it means that no such row was found.
    size_t lastSystem = table.size();
    size_t boot = table.size();
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].type == kDriveTypeSystem) {
            lastSystem = i;
            systemCount += table[i].tag != kTagUpdater ? 1 : 0;
        }
        if (boot == table.size() && table[i].tag == kTagBootManager) {
            boot = i;
        }
    }
    // A table whose only system row is tagged kTagUpdater needs no boot-manager row.
    if (systemCount != 0) {
        if (boot == table.size()) {
            return "system rows without a boot-manager row";
        }
        // Finding systemCount matching rows in a row from boot proves that none lies before it or
        // behind a gap. With boot at 2 and nine system rows, rows 2 to 10 must match; a data row
        // at 5 gives "system row 3 is not row 5".
        for (size_t k = 0; k < systemCount; ++k) {
            const size_t i = boot + k;
            if (i >= table.size() || table[i].type != kDriveTypeSystem ||
                table[i].tag == kTagUpdater) {
                return "system row " + std::to_string(k) + " is not row " + std::to_string(i);
            }
        }
    }
    for (size_t i = 0; i < table.size(); ++i) {
        // Two updater rows of the system type fail too, because the earlier one cannot be the last
        // system row.
        if (isUpdater(table[i]) && table[i].type == kDriveTypeSystem && i != lastSystem) {
            return "the updater row " + std::to_string(i) + " is not the last system row";
        }
    }
    size_t hidden = 0;
    size_t data = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].type == kDriveTypeHiddenData) {
            if (i != hidden + 1) {
                return "hidden data row " + std::to_string(hidden) + " is not row " +
                       std::to_string(hidden + 1);
            }
            ++hidden;
        } else if (table[i].type == kDriveTypeData) {
            // The sum is computed as size_t and does not wrap at 8 bits: data row 1 needs 0x1A and
            // row 15 needs 0xFA, but row 16 would need 0x10A, which no tag can hold. So 16 data
            // rows are the limit.
            if (table[i].tag != kTagFirstDataDrive + kDataVolumeTagStep * data) {
                return "data row " + std::to_string(data) + " does not carry its volume's tag";
            }
            ++data;
        }
    }
    return "";
}

CKrConfigInfo::CKrConfigInfo() : CKrConfigInfo(KrBuiltinDriveTable()) {}

// The table is taken as given; KrCheckDriveTableLayout is a separate call for whoever supplies
// one.
CKrConfigInfo::CKrConfigInfo(std::vector<CKrDriveTableRow> driveTable)
    : CKrBase("CKrConfigInfo"), m_driveTable(std::move(driveTable)) {}

int CKrConfigInfo::GetMtpManufacturer(wchar_t* buf, int size) const {
    if (!buf || size <= 0) {
        return 0;
    }
    const std::wstring name = GetMtpManufacturer();
    // The size is known to be positive here, so size - 1 cannot wrap. The name has 7 characters:
    // size 5 copies 4 and ends the text at buf[4], and size 1 writes only the terminator.
    const size_t n = std::min(name.size(), static_cast<size_t>(size - 1));
    std::wmemcpy(buf, name.data(), n);
    buf[n] = L'\0';
    return 0;
}

int CKrConfigInfo::GetVolumeLabel(std::string* label) const {
    *label = "MORVANE";
    return label->empty() ? kErrEmptyLabel : 0;
}

int CKrConfigInfo::GetBaseSdkVersion(std::wstring* text) const {
    *text = GetBaseSdkVersion();
    return 1;
}

int CKrConfigInfo::IsSdk3() const {
    // The dot belongs to the search, so a version such as SDK30 would not match. The compiled-in
    // version gives 0.
    return GetBaseSdkVersion().find(L"SDK3.") != std::wstring::npos ? 1 : 0;
}

int CKrConfigInfo::LoadText(int stringId, std::wstring* text) const {
    if (!m_resource) {
        return kErrNoStringService;
    }
    return m_resource->LoadString(stringId, text);
}

// The language argument is unnamed because it has no effect: the text depends on the id and the
// string service alone. The three getters below work the same way.
int CKrConfigInfo::GetLegalNotice(std::wstring* text, uint16_t) const {
    return LoadText(kIdLegalNotice, text);
}
int CKrConfigInfo::GetAppTitle(std::wstring* text, uint16_t) const {
    return LoadText(kIdAppTitle, text);
}
int CKrConfigInfo::GetAboutTitle(std::wstring* text, uint16_t) const {
    return LoadText(kIdAboutTitle, text);
}
int CKrConfigInfo::GetProductDescription(std::wstring* text, uint16_t) const {
    return LoadText(kIdProductDescription, text);
}

// On a bad row *type keeps its old value, as do the outputs of the other row getters, so callers
// must test the result first.
int CKrConfigInfo::GetDriveType(uint8_t row, int* type) const {
    const auto* r = Row(row);
    if (!r) {
        return kErrBadRow;
    }
    *type = r->type;
    return 0;
}

int CKrConfigInfo::GetDriveTag(uint8_t row, uint8_t* tag) const {
    const auto* r = Row(row);
    if (!r) {
        return kErrBadRow;
    }
    *tag = r->tag;
    return 0;
}

// Multiplies in 64 bits so that the clamp can see the overflow: 4194303 KB gives 4294966272 bytes,
// while 4194304 KB is exactly 4 GiB and becomes UINT32_MAX.
int CKrConfigInfo::GetDriveSize(uint8_t row, uint32_t* bytes) const {
    const auto* r = Row(row);
    if (!r) {
        return kErrBadRow;
    }
    // A table row must stay below 4 GiB; a larger one would not fit the 32-bit size.
    const uint64_t size = uint64_t{r->sizeKb} * 1024;
    *bytes = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    return 0;
}

int CKrConfigInfo::GetDriveFileName(uint8_t row, std::string* name) const {
    const auto* r = Row(row);
    if (!r) {
        return kErrBadRow;
    }
    // Success does not promise a name: the built-in hidden row passes this test and returns 0 with
    // an empty string.
    if (r->type != kDriveTypeSystem && r->type != kDriveTypeHiddenData) {
        return kErrNoImageRow;
    }
    *name = r->fileName;
    return 0;
}

int CKrConfigInfo::GetDriveDescription(uint8_t row, std::wstring* text) const {
    const auto* r = Row(row);
    if (!r) {
        return kErrBadRow;
    }
    if (r->type != kDriveTypeSystem && r->type != kDriveTypeHiddenData) {
        return kErrNoImageRow;
    }
    *text = r->description;
    return 0;
}

int CKrConfigInfo::FindFirstTag(uint8_t tag, uint8_t* row) const {
    const uint8_t found = FindDriveByTag(tag);
    if (found == kNoRow) {
        return kErrNoImageRow;
    }
    *row = found;
    return 0;
}

// Needs its own loop because either of two tags will do; the row nearest the front wins, whichever
// tag it has.
int CKrConfigInfo::FindUpdaterDrive(uint8_t* row) const {
    for (size_t i = 0; i < m_driveTable.size(); ++i) {
        if (m_driveTable[i].tag == kTagUpdater || m_driveTable[i].tag == kTagUpdaterAlt) {
            *row = static_cast<uint8_t>(i);
            return 0;
        }
    }
    return kErrNoImageRow;
}

int CKrConfigInfo::FindPlayerDrive(uint8_t* row) const {
    return FindFirstTag(kTagPlayer, row);
}

int CKrConfigInfo::FindBootManagerDrive(uint8_t* row) const {
    return FindFirstTag(kTagBootManager, row);
}

uint8_t CKrConfigInfo::FindDriveByTag(uint8_t tag) const {
    // Stopping before kNoRow keeps a found row from being mistaken for "not found".
    for (size_t i = 0; i < m_driveTable.size() && i < kNoRow; ++i) {
        if (m_driveTable[i].tag == tag) {
            return static_cast<uint8_t>(i);
        }
    }
    return kNoRow;
}

int CKrConfigInfo::GetSystemDriveCount(uint8_t* count) const {
    uint8_t n = 0;
    for (const auto& r : m_driveTable) {
        // Uses the same condition as systemCount in the layout check, so the two agree: 9 for the
        // built-in table, whose updater is left out.
        if (r.type == kDriveTypeSystem && r.tag != kTagUpdater) {
            ++n;
        }
    }
    *count = n;
    return 0;
}

int CKrConfigInfo::GetDataDriveCount(uint8_t* count) const {
    uint8_t n = 0;
    for (const auto& r : m_driveTable) {
        n += r.type == kDriveTypeData ? 1 : 0;
    }
    *count = n;
    return 0;
}

int CKrConfigInfo::GetHiddenDataDriveCount(uint8_t* count) const {
    uint8_t n = 0;
    for (const auto& r : m_driveTable) {
        n += r.type == kDriveTypeHiddenData ? 1 : 0;
    }
    *count = n;
    return 0;
}
