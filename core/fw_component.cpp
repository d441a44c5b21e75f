#include "core/fw_component.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "core/config_info.h"
#include "core/error.h"
#include "core/updater.h"
#include "plat/file_access.h"
#include "plat/resources.h"
#include "plat/text.h"

namespace {

constexpr std::string_view kProductLabel = "Product Version:";
constexpr std::string_view kComponentLabel = "Component Version:";
// Lines of the older text header are read into an 80-byte buffer: 79 characters at most.
constexpr size_t kMaxTextLine = 79;
constexpr uint8_t kCarriageReturn = 0x0D;

// The recovery-driver files carry fixed resource ids of their own.
constexpr struct {
    const char* name;
    int id;
} kDriverResourceIds[] = {
    {"krmp3rec.sys", 160},    {"krmp3rec.inf", 161},    {"krmp3rec.cat", 162},
    {"krmp3recx64.sys", 163}, {"krmp3recx64.inf", 164}, {"krmp3recx64.cat", 165},
};

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%u" of a scanf-style read: blanks skipped, an optional sign, then decimal digits.
// False when no digit is there.
bool ScanUnsigned(std::string_view text, size_t* pos, uint32_t* value) {
    size_t i = *pos;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t firstDigit = i;
    uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        n = n > UINT32_MAX ? n : n * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
    }
    if (i == firstDigit) {
        return false;
    }
    const uint32_t v = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    *value = negative ? 0u - v : v;
    *pos = i;
    return true;
}

// The 129-unit name of a resource-table record as 8-bit text (UTF-8: ASCII names compare
// as they stand).
std::string RecordName(const uint8_t* units) {
    std::wstring wide;
    for (uint32_t i = 0; i < kResInfoNameUnits; ++i) {
        const uint32_t u = Le16(units + 2 * i);
        if (u == 0) {
            break;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < kResInfoNameUnits) {
            const uint32_t low = Le16(units + 2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                wide.push_back(
                    static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
                ++i;
                continue;
            }
        }
        wide.push_back(static_cast<wchar_t>(u));
    }
    return plat::ToUtf8(wide);
}

// Image files whose bytes are in memory, by the file they were read from: the rows that take
// the same file (three take player.rsc, three hostlink.rsc) share one copy. The table holds
// no image alive: an image lives as long as an object has it. Images may be opened on several
// threads at once (the scan worker, the window's version dialog): one lock.
class SharedImageFiles {
public:
    std::shared_ptr<const CKrByteArray> Find(const std::string& identity) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_files.find(identity);
        return it == m_files.end() ? nullptr : it->second.lock();
    }
    void Keep(const std::string& identity, const std::shared_ptr<const CKrByteArray>& bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_files, [](const auto& entry) { return entry.second.expired(); });
        m_files[identity] = bytes;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<const CKrByteArray>> m_files;
};

SharedImageFiles& ImageFiles() {
    static SharedImageFiles files;
    return files;
}

// Compared a piece at a time, so that a shared image never needs a second copy in memory.
constexpr size_t kCompareChunkBytes = 64 * 1024;

// True when what is left to read of the file is exactly `held`: the same file, unchanged
// since it was read (a file rewritten in place keeps its identity).
bool HoldsSameBytes(plat::FileReader& reader, const CKrByteArray& held) {
    std::vector<uint8_t> chunk(kCompareChunkBytes);
    for (uint32_t at = 0; at < held.GetCount();) {
        const size_t n = std::min<size_t>(chunk.size(), held.GetCount() - at);
        if (plat::ReadExactly(reader, chunk.data(), n) != plat::FsResult::kOk ||
            std::memcmp(chunk.data(), held.Data() + at, n) != 0) {
            return false;
        }
        at += static_cast<uint32_t>(n);
    }
    size_t more = 0;
    return reader.Read(chunk.data(), 1, &more) == plat::FsResult::kOk && more == 0;
}

// The load of each thread (CKrImageLoad).
thread_local CKrImageLoad* t_currentLoad = nullptr;

std::wstring RefusalText(plat::FsResult result, const std::string& fileName) {
    const std::wstring name = plat::FromUtf8(fileName);
    switch (result) {
        case plat::FsResult::kWrongType:
            return plat::WFormat(
                L"  Firmware file %s is a link, a folder or a special file: "
                L"not used.",
                name);
        case plat::FsResult::kBadName:
            return plat::WFormat(
                L"  Firmware file %s is no file name of the current folder: "
                L"not used.",
                name);
        case plat::FsResult::kOk:
            return plat::WFormat(L"  Firmware file %s is larger than a drive can hold: not used.",
                                 name);
        default:
            return plat::WFormat(L"  Firmware file %s cannot be opened: not used.", name);
    }
}

}  // namespace

CKrImageLoad::CKrImageLoad(uint64_t mediaBytes) : m_outer(t_currentLoad), m_mediaBytes(mediaBytes) {
    t_currentLoad = this;
}

CKrImageLoad::CKrImageLoad(MediaLimit limit) : m_outer(t_currentLoad), m_limit(std::move(limit)) {
    t_currentLoad = this;
}

CKrImageLoad::~CKrImageLoad() {
    t_currentLoad = m_outer;
}

CKrImageLoad* CKrImageLoad::Current() {
    return t_currentLoad;
}

std::shared_ptr<const CKrByteArray> CKrImageLoad::Find(const std::string& identity,
                                                       uint64_t size) const {
    for (const auto& [held, bytes] : m_files) {
        if (held == identity && bytes->GetCount() == size) {
            return bytes;
        }
    }
    return nullptr;
}

void CKrImageLoad::Keep(const std::string& identity, std::shared_ptr<const CKrByteArray> bytes) {
    std::erase_if(m_files, [&identity](const auto& entry) { return entry.first == identity; });
    m_files.emplace_back(identity, std::move(bytes));
}

CKrFwComponent::CKrFwComponent(CKrUpdater* owner, uint8_t driveTableRow, uint16_t languageId,
                               std::string className)
    : CKrBase(std::move(className)),
      m_owner(owner),
      m_driveTableRow(driveTableRow),
      m_languageId(languageId) {
    FetchFileName();
    if (m_fileName.empty()) {
        // Data drives and rows past the table get no image; the engine's record stays as it is.
        m_lastError = kErrNoImageFile;
        return;
    }
    (void)Open();  // the creator asks IsOpen / GetImageKind; an unopened image leaves 0 here
    if (CKrError* record = KrEngineErrors(m_owner)) {
        // Always, success included: the -11 text of the creators names the file of this row.
        (void)record->CaptureForRow(this, m_driveTableRow);
    }
}

CKrFwComponent::~CKrFwComponent() = default;

void CKrFwComponent::FetchFileName() {
    m_fileName.clear();
    const CKrConfigInfo* config = KrEngineConfig(m_owner);
    if (config) {
        (void)config->GetDriveFileName(m_driveTableRow, &m_fileName);  // only the name counts
    }
}

CKrFwComponent::FileLoad CKrFwComponent::LoadFile() {
    std::unique_ptr<plat::FileReader> reader;
    plat::FileStatus status;
    const plat::FsResult opened =
        plat::CurrentFileAccess().OpenHostFile(m_fileName, &reader, &status);
    if (opened == plat::FsResult::kNotFound || opened == plat::FsResult::kUnavailable) {
        return FileLoad::kAbsent;
    }
    if (opened != plat::FsResult::kOk || status.size > kMaxImageFileBytes) {
        // Something the user put under the image's name that is no image: saying so beats
        // updating from anything else.
        KrEngineLog(m_owner, RefusalText(opened, m_fileName));
        return FileLoad::kRefused;
    }
    CKrImageLoad* load = CKrImageLoad::Current();
    const uint64_t media = load ? load->MediaLimitFor(m_driveTableRow, status.size) : 0;
    if (media != 0 && status.size > media) {
        // No allocation of the media can hold it: refused before it is read, so that a file
        // of any size costs no memory.
        KrEngineLog(m_owner, plat::WFormat(L"  Firmware file %s is larger than the player's media "
                                           L"(%d bytes): not used.",
                                           plat::FromUtf8(m_fileName), media));
        return FileLoad::kRefused;
    }
    if (!status.identity.empty()) {
        if (load) {
            // Read already in this load: the same file, taken as it was read.
            if (auto read = load->Find(status.identity, status.size)) {
                m_content = std::move(read);
                return FileLoad::kRead;
            }
        }
        if (auto held = ImageFiles().Find(status.identity);
            held && held->GetCount() == status.size) {
            if (HoldsSameBytes(*reader, *held)) {
                if (load) {
                    load->Keep(status.identity, held);
                }
                m_content = std::move(held);
                return FileLoad::kRead;
            }
            // Changed since: read anew, from the start.
            reader.reset();
            if (plat::CurrentFileAccess().OpenHostFile(m_fileName, &reader, &status) !=
                    plat::FsResult::kOk ||
                status.size > kMaxImageFileBytes) {
                return FileLoad::kUnreadable;
            }
        }
    }
    const auto size = static_cast<uint32_t>(status.size);
    std::shared_ptr<CKrByteArray> content(new (std::nothrow)
                                              CKrByteArray(size, "CKrByteArray", kKrUnfilled));
    if (!content || content->CKrBase::GetLastError() != 0) {
        return FileLoad::kNoMemory;
    }
    // The whole file in one piece, as large as it was when opened.
    if (size > 0 && plat::ReadExactly(*reader, content->Data(), size) != plat::FsResult::kOk) {
        return FileLoad::kUnreadable;
    }
    if (!status.identity.empty()) {
        ImageFiles().Keep(status.identity, content);
        if (load) {
            load->Keep(status.identity, content);
        }
    }
    m_content = std::move(content);
    return FileLoad::kRead;
}

int CKrFwComponent::Open() {
    m_content.reset();
    m_shorterThanHeader = false;
    m_fromResource = 0;
    m_resourceData = nullptr;
    m_resourceSize = 0;
    FetchFileName();
    const CKrConfigInfo* config = KrEngineConfig(m_owner);
    FileLoad file = FileLoad::kAbsent;
    if (config && config->GetUseExternalFiles() && !m_fileName.empty()) {
        file = LoadFile();
    }
    switch (file) {
        case FileLoad::kRead:
            m_isOpen = 1;
            break;
        case FileLoad::kAbsent: {
            const uint8_t* data = nullptr;
            uint32_t size = 0;
            if (LoadResourceImage(m_fileName, &data, &size)) {
                m_resourceData = data;
                m_resourceSize = size;
                m_fromResource = 1;
                m_isOpen = 1;
            }
            break;
        }
        case FileLoad::kRefused:
            return kErrCannotOpenFirmwareFile;
        case FileLoad::kUnreadable:
        case FileLoad::kNoMemory:
            // Opened, but its bytes cannot be had: no versions, no payload.
            m_isOpen = 1;
            m_imageKind = kImageNone;
            m_versionSource = kVersionFromNothing;
            m_payload.reset();
            m_payloadBegin = 0;
            m_lastError = file == FileLoad::kNoMemory ? kErrNoMemory : kErrCannotReadFirmwareFile;
            return 0;
    }
    // What is open now decides, not an earlier open: a second Open whose file has gone must
    // not go on as if it had an image.
    if (!IsSourceOpen()) {
        return kErrCannotOpenFirmwareFile;
    }
    // A short header keeps the versions 0.0.0; the content is still taken, and the update
    // refuses it.
    m_shorterThanHeader = ReadHeader() == kErrCannotReadFirmwareFile;
    DetectTag();
    m_componentVersion.SetFromResource(static_cast<uint32_t>(m_fromResource));
    if (m_imageKind == kImageNone) {
        (void)ParseTextHeader();  // what was found before a bad line stays
    }
    m_lastError = LoadPayload();
    m_content.reset();  // the payload keeps what it needs of it
    return 0;
}

int CKrFwComponent::ReadHeader() {
    m_versionSource = kVersionFromNothing;
    if (!IsSourceOpen()) {
        return kErrCannotOpenFirmwareFile;
    }
    std::memset(m_header, 0, sizeof(m_header));
    const uint32_t got = std::min(SourceSize(), kImageHeaderSize);
    if (got > 0) {
        std::memcpy(m_header, SourceData(), got);
    }
    if (got < kImageHeaderSize) {
        return kErrCannotReadFirmwareFile;
    }
    auto field = [this](uint32_t offset) {
        return static_cast<uint16_t>(m_header[offset] | m_header[offset + 1] << 8);
    };
    m_productVersion.SetMajor(field(24), true);
    m_productVersion.SetMinor(field(28), true);
    m_productVersion.SetRevision(field(32), true);
    m_componentVersion.SetMajor(field(36), true);
    m_componentVersion.SetMinor(field(40), true);
    m_componentVersion.SetRevision(field(44), true);
    m_componentVersion.SetFromResource(static_cast<uint32_t>(m_fromResource));
    m_versionSource = kVersionFromBoth;
    return 0;
}

void CKrFwComponent::DetectTag() {
    const uint8_t* tag = m_header + 20;
    if (std::memcmp(tag, kPayloadMarker + 1, 4) == 0) {
        m_imageKind = kImageTagged;
    } else if (std::memcmp(tag, kResourceTag + 1, 4) == 0) {
        m_imageKind = kImageResourceTag;
    } else {
        m_imageKind = kImageNone;
    }
}

int CKrFwComponent::ParseTextHeader() {
    m_versionSource = kVersionFromNothing;
    if (m_content) {
        return ParseFileTextHeader();
    }
    if (m_resourceData) {
        return ParseResourceTextHeader();
    }
    return kErrCannotOpenFirmwareFile;
}

bool CKrFwComponent::NoteVersionLine(int result, bool* product, bool* component) {
    if (result == kLineProduct) {
        m_versionSource = kVersionFromProductLine;
        *product = true;
    } else if (result == kLineComponent) {
        m_versionSource = kVersionFromComponentLine;
        *component = true;
    }
    if (*product && *component) {
        m_versionSource = kVersionFromBoth;
        return true;
    }
    return false;
}

int CKrFwComponent::ParseFileTextHeader() {
    // Line by line from the start of the file, as a text stream reads it.
    const char* data = reinterpret_cast<const char*>(m_content->Data());
    const size_t size = m_content->GetCount();
    size_t at = 0;
    bool product = false;
    bool component = false;
    for (;;) {
        if (at == size) {
            return 0;
        }
        char line[kMaxTextLine + 1] = {};
        size_t n = 0;
        while (at < size) {
            const char c = data[at++];
            if (c == '\n') {
                break;  // the line feed is dropped; a carriage return before it stays
            }
            if (n == kMaxTextLine) {
                return kErrCannotReadFirmwareFile;
            }
            line[n++] = c;
        }
        // The line is text: a NUL in it ends it.
        if (NoteVersionLine(ParseVersionLine(std::string_view(line, std::strlen(line))), &product,
                            &component)) {
            return 0;
        }
    }
}

int CKrFwComponent::ParseResourceTextHeader() {
    const char* data = reinterpret_cast<const char*>(m_resourceData);
    const size_t size = m_resourceSize;
    bool product = false;
    bool component = false;
    size_t start = 0;
    for (;;) {
        // Each test looks at the rest of the text, never past the resource's end.
        const std::string_view rest(data + start, size - start);
        if (NoteVersionLine(ParseVersionLine(rest.substr(0, rest.find('\0'))), &product,
                            &component)) {
            return 0;
        }
        const void* cr = std::memchr(data + start, kCarriageReturn, size - start);
        if (!cr) {
            return 0;
        }
        start = static_cast<size_t>(static_cast<const char*>(cr) - data) + 1;
    }
}

int CKrFwComponent::ParseVersionLine(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    CKrVersionInfo* target = nullptr;
    size_t after = 0;
    int result = kLineNone;
    if (size_t p = text.find(kProductLabel); p != std::string_view::npos) {
        target = &m_productVersion;
        after = p + kProductLabel.size();
        result = kLineProduct;
    } else if (size_t q = text.find(kComponentLabel); q != std::string_view::npos) {
        target = &m_componentVersion;
        after = q + kComponentLabel.size();
        result = kLineComponent;
    } else {
        return kLineNone;
    }
    const std::string_view rest = text.substr(after);
    if (std::all_of(rest.begin(), rest.end(), IsBlank)) {
        return kLineNone;
    }
    // "%u.%u.%u": reading stops at the first mismatch; numbers not read are 0.
    uint32_t v[3] = {0, 0, 0};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= rest.size() || rest[pos] != '.') {
                break;
            }
            ++pos;
        }
        if (!ScanUnsigned(rest, &pos, &v[i])) {
            break;
        }
    }
    target->SetMajor(static_cast<uint16_t>(v[0]), false);
    target->SetMinor(static_cast<uint16_t>(v[1]), false);
    target->SetRevision(static_cast<uint16_t>(v[2]), false);
    return result;
}

int CKrFwComponent::LoadPayload() {
    if (!IsSourceOpen()) {
        return kErrCannotOpenFirmwareFile;
    }
    m_payload.reset();
    m_payloadBegin = 0;
    // The whole content (the file was read in one piece, wherever the text scan stopped).
    return ExtractPayload();
}

int CKrFwComponent::ExtractPayload() {
    // A file's payload is its bytes as they are held (from behind the marker of a text-headed
    // image); a resource's is copied.
    const uint8_t* data = SourceData();
    const uint32_t size = SourceSize();
    uint32_t begin = 0;
    if (m_imageKind == kImageNone && m_versionSource != kVersionFromNothing) {
        const uint8_t* found = nullptr;
        for (uint32_t i = 0; size >= sizeof(kPayloadMarker) && i <= size - sizeof(kPayloadMarker);
             ++i) {
            if (std::memcmp(data + i, kPayloadMarker, sizeof(kPayloadMarker)) == 0) {
                found = data + i;
                break;
            }
        }
        if (!found) {
            return kErrCannotReadFirmwareFile;
        }
        begin = static_cast<uint32_t>(found - data) + sizeof(kPayloadMarker);
        m_imageKind = kImageTagged;
    } else {
        m_imageKind = kImageWhole;
    }
    if (m_content) {
        m_payload = m_content;
        m_payloadBegin = begin;
        return 0;
    }
    std::shared_ptr<CKrByteArray> payload(
        new (std::nothrow) CKrByteArray(size - begin, "CKrByteArray", kKrUnfilled));
    if (!payload || payload->CKrBase::GetLastError() != 0) {
        return kErrNoMemory;
    }
    if (size > begin) {
        std::memcpy(payload->Data(), data + begin, size - begin);
    }
    m_payload = std::move(payload);
    return 0;
}

bool CKrFwComponent::LoadResourceImage(const std::string& fileName, const uint8_t** data,
                                       uint32_t* size) {
    const uint16_t languages[] = {m_languageId, static_cast<uint16_t>(m_languageId & 0x3FF),
                                  kLangInvariant};
    for (uint16_t lang : languages) {
        const int id = GetResourceId(fileName, lang);
        if (id == -1) {
            continue;
        }
        auto found =
            plat::CurrentResources().Find(kFwResourceType, static_cast<uint16_t>(id), lang);
        if (found) {
            *data = found->data();
            *size = static_cast<uint32_t>(std::min<size_t>(found->size(), UINT32_MAX));
            return true;
        }
    }
    return false;
}

int CKrFwComponent::GetResourceId(const std::string& fileName, uint16_t language) const {
    if (language == 0) {
        language = m_languageId;
    }
    for (const auto& d : kDriverResourceIds) {
        if (fileName == d.name) {
            return d.id;
        }
    }
    auto& resources = plat::CurrentResources();
    const auto count = resources.Find(kResInfoType, kResInfoImageCount, kLangInvariant);
    if (!count || count->size() < 4) {
        return -1;
    }
    const int32_t n = static_cast<int32_t>(Le32(count->data()));
    const auto table = resources.Find(kResInfoType, kResInfoImageTable, kLangInvariant);
    if (n <= 0 || !table) {
        return -1;
    }
    // The count is only trusted as far as the table reaches.
    const size_t records =
        std::min<size_t>(static_cast<size_t>(n), table->size() / kResInfoRecordSize);
    int id = -1;
    for (size_t i = 0; i < records; ++i) {
        const uint8_t* r = table->data() + i * kResInfoRecordSize;
        if (Le16(r + 4) == language && RecordName(r + 6) == fileName) {
            id = static_cast<int>(Le32(r));  // the last matching record wins
        }
    }
    return id;
}

uint64_t CKrFwComponent::GetSize() const {
    return m_payload ? m_payload->GetCount() - m_payloadBegin : 0;
}

uint64_t CKrFwComponent::GetSizeInBlocks(uint32_t blockSize) const {
    if (blockSize == 0) {
        return 0;
    }
    const uint64_t size = GetSize();
    return size / blockSize + (size % blockSize ? 1 : 0);
}

int CKrFwComponent::GetData(uint32_t offset, uint32_t length, CKrByteArray* out) const {
    const uint64_t size = GetSize();
    if (offset > size) {
        (void)out->Fill(kPaddingByte);
        return 0;
    }
    // 64-bit sums: offset + length cannot wrap below offset. Nothing goes past the array.
    const uint64_t room = std::min<uint64_t>(length, out->GetCount());
    const uint64_t available = std::min<uint64_t>(size - offset, room);
    uint8_t* dest = out->Data();
    if (available > 0) {
        std::memcpy(dest, PayloadData() + offset, available);
    }
    if (room > available) {
        std::memset(dest + available, kPaddingByte, room - available);
    }
    return 0;
}

int CKrFwComponent::ReadData(uint32_t offset, uint32_t length, uint8_t* dest) const {
    const uint64_t size = GetSize();
    const uint64_t available = offset < size ? std::min<uint64_t>(size - offset, length) : 0;
    if (available > 0) {
        std::memcpy(dest, PayloadData() + offset, available);
    }
    if (length > available) {
        std::memset(dest + available, kPaddingByte, length - available);
    }
    return 0;
}

bool CKrFwComponent::MatchesData(uint32_t offset, const uint8_t* bytes, uint32_t length) const {
    const uint64_t size = GetSize();
    const uint64_t available = offset < size ? std::min<uint64_t>(size - offset, length) : 0;
    if (available > 0 && std::memcmp(bytes, PayloadData() + offset, available) != 0) {
        return false;
    }
    // Behind the image every byte is padding: the first is, and each equals the one before it.
    const uint64_t tail = length - available;
    return tail == 0 || (bytes[available] == kPaddingByte &&
                         std::memcmp(bytes + available, bytes + available + 1, tail - 1) == 0);
}

int CKrFwComponent::GetProductVersion(CKrVersionInfo* version) const {
    *version = m_productVersion;
    return 0;
}

int CKrFwComponent::GetComponentVersion(CKrVersionInfo* version) const {
    *version = m_componentVersion;
    return 0;
}
