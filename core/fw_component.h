#pragma once
// One firmware image of one drive-table row: read from a file in the current directory under
// the row's file name or, when the program carries its images, from a bound resource of type
// "KRVXFWRESTYPE". The image is held in memory and served in chunks of any size, padded past
// its end with 0xFF. The file is reached through the platform's host folder (plat::FileAccess):
// a regular file of that folder only, never through a link, and no larger than a drive can be
// written with; anything else of that name is refused, not replaced by a bound image. Rows
// that take the same unchanged file share one copy of its bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base.h"
#include "core/byte_array.h"
#include "core/error_codes.h"
#include "core/version_info.h"

class CKrUpdater;

// What the object holds after opening (GetImageKind).
enum : int {
    kImageNone = 1,         // untagged, nothing opened, or the payload marker was not found
    kImageTagged = 2,       // header tag "KRVX"; after the payload step: payload behind the marker
    kImageResourceTag = 3,  // header tag "RSRC"
    kImageWhole = 4,        // the whole content is the payload
};

// Where the versions came from (m_versionSource).
enum : int {
    kVersionFromProductLine = 0,
    kVersionFromComponentLine = 1,
    kVersionFromBoth = 2,  // both text lines, or the whole binary header
    kVersionFromNothing = 3,
};

// Results of ParseVersionLine.
enum : int { kLineProduct = 0, kLineComponent = 1, kLineNone = 3 };

inline constexpr const char* kFwResourceType = "KRVXFWRESTYPE";
inline constexpr const char* kResInfoType = "KRVXRESINFOTYPE";
inline constexpr uint32_t kResInfoImageTable = 153;  // records of bound images
inline constexpr uint32_t kResInfoImageCount = 154;  // number of those records
inline constexpr uint16_t kLangInvariant = 0x7F;
inline constexpr uint32_t kImageHeaderSize = 52;
inline constexpr uint32_t kResInfoRecordSize = 264;  // u32 id, u16 LANGID, 129 UTF-16 units
inline constexpr uint32_t kResInfoNameUnits = 129;
inline constexpr uint8_t kPaddingByte = 0xFF;
// The largest image file taken: a drive is written at 32-bit byte offsets.
inline constexpr uint64_t kMaxImageFileBytes = UINT32_MAX;

// One load of a drive table's images: the images a device binds at its open, or the versions
// of the image files. While it lasts on the thread that made it, every image of one file takes
// the bytes read for the first of them, so that each file is read once per load; and a file
// larger than the player's media, which no allocation can hold, is refused before anything of
// it is read. Loads nest: the innermost one holds. Each load belongs to its thread (the scan
// worker and the window may load at the same time, each its own).
class CKrImageLoad {
public:
    // The media size an image file of this many bytes for this drive-table row must not exceed;
    // 0 when there is none to hold it against. Called only on the load's own thread.
    using MediaLimit = std::function<uint64_t(uint8_t row, uint64_t fileBytes)>;

    // mediaBytes: the size of the player's media; 0 when it is not known.
    explicit CKrImageLoad(uint64_t mediaBytes = 0);
    explicit CKrImageLoad(MediaLimit limit);
    ~CKrImageLoad();
    CKrImageLoad(const CKrImageLoad&) = delete;
    CKrImageLoad& operator=(const CKrImageLoad&) = delete;

    // The load of this thread, or null.
    static CKrImageLoad* Current();
    uint64_t MediaLimitFor(uint8_t row, uint64_t fileBytes) const {
        return m_limit ? m_limit(row, fileBytes) : m_mediaBytes;
    }
    // The bytes this load read for the file of this identity and size, or null.
    std::shared_ptr<const CKrByteArray> Find(const std::string& identity, uint64_t size) const;
    void Keep(const std::string& identity, std::shared_ptr<const CKrByteArray> bytes);

private:
    CKrImageLoad* m_outer;
    uint64_t m_mediaBytes = 0;
    MediaLimit m_limit;
    std::vector<std::pair<std::string, std::shared_ptr<const CKrByteArray>>> m_files;
};

class CKrFwComponent : public CKrBase {
public:
    // Builds and opens the image; the creator reads GetLastError and IsOpen / GetImageKind.
    CKrFwComponent(CKrUpdater* owner, uint8_t driveTableRow, uint16_t languageId,
                   std::string className);
    ~CKrFwComponent() override;
    CKrFwComponent(const CKrFwComponent&) = delete;
    CKrFwComponent& operator=(const CKrFwComponent&) = delete;

    // (Re)opens the image: 0, or -11 when neither the file nor a resource can be opened, or
    // when what has the file's name is refused (a link, a folder, a FIFO, a device, a file too
    // large). The header and payload steps leave their result in the last error.
    [[nodiscard]] int Open();

    int IsOpen() const { return m_isOpen; }
    int GetImageKind() const { return m_imageKind; }
    int IsFromResource() const { return m_fromResource; }
    // True when what was opened is shorter than the image header: no firmware at all.
    bool IsShorterThanHeader() const { return m_shorterThanHeader; }
    uint8_t GetDriveTableRow() const { return m_driveTableRow; }

    // The payload size in bytes; 0 without a payload.
    uint64_t GetSize() const;
    // The payload size in blocks, rounded up; 0 for a block size of 0.
    uint64_t GetSizeInBlocks(uint32_t blockSize) const;
    // Payload bytes from `offset` into `out` (first `length` bytes), 0xFF past the end of the
    // payload; an offset beyond the end makes the whole array 0xFF. Never writes past the array.
    [[nodiscard]] int GetData(uint32_t offset, uint32_t length, CKrByteArray* out) const;
    // The same into a plain buffer of `length` bytes.
    [[nodiscard]] int ReadData(uint32_t offset, uint32_t length, uint8_t* dest) const;
    // True when `length` bytes equal what GetData gives from `offset`: the payload, 0xFF past
    // its end.
    bool MatchesData(uint32_t offset, const uint8_t* bytes, uint32_t length) const;

    [[nodiscard]] int GetProductVersion(CKrVersionInfo* version) const;
    [[nodiscard]] int GetComponentVersion(CKrVersionInfo* version) const;
    std::string GetFileName() const { return m_fileName; }

    // One test of the text header on `text` (up to its end or a NUL): kLineProduct or
    // kLineComponent when it names a version (which it then sets), else kLineNone.
    [[nodiscard]] int ParseVersionLine(std::string_view text);
    // The bound resource id of a file name in a language (0: the object's language); -1 none.
    [[nodiscard]] int GetResourceId(const std::string& fileName, uint16_t language) const;

private:
    // How the row's file was found: read (m_content holds it), not there (a bound image may
    // stand in), refused, or opened but not readable.
    enum class FileLoad { kRead, kAbsent, kRefused, kUnreadable, kNoMemory };
    FileLoad LoadFile();
    [[nodiscard]] int ReadHeader();
    void DetectTag();
    [[nodiscard]] int ParseTextHeader();
    [[nodiscard]] int ParseFileTextHeader();
    [[nodiscard]] int ParseResourceTextHeader();
    // Notes one version-line result; true once both lines have been seen.
    bool NoteVersionLine(int result, bool* product, bool* component);
    [[nodiscard]] int LoadPayload();
    [[nodiscard]] int ExtractPayload();
    bool LoadResourceImage(const std::string& fileName, const uint8_t** data, uint32_t* size);
    bool IsSourceOpen() const { return m_content != nullptr || m_resourceData != nullptr; }
    // The bytes the header steps read: the file's or the resource's.
    const uint8_t* SourceData() const { return m_content ? m_content->Data() : m_resourceData; }
    uint32_t SourceSize() const { return m_content ? m_content->GetCount() : m_resourceSize; }
    const uint8_t* PayloadData() const { return m_payload->Data() + m_payloadBegin; }
    void FetchFileName();

    CKrUpdater* m_owner;
    uint8_t m_driveTableRow;
    // The payload: the bytes of m_payload from m_payloadBegin on (a file's bytes are shared
    // with every other image of the same file and never changed).
    std::shared_ptr<const CKrByteArray> m_payload;
    uint32_t m_payloadBegin = 0;
    CKrVersionInfo m_productVersion{"CKrVersionInfo"};
    CKrVersionInfo m_componentVersion{"CKrVersionInfo"};
    int m_versionSource = kVersionFromNothing;
    static constexpr uint8_t kPayloadMarker[5] = {0x1A, 'K', 'R', 'V', 'X'};
    static constexpr uint8_t kResourceTag[5] = {0x1A, 'R', 'S', 'R', 'C'};
    uint8_t m_header[kImageHeaderSize] = {};
    int m_imageKind = kImageNone;
    uint32_t m_resourceSize = 0;
    const uint8_t* m_resourceData = nullptr;
    // The file's whole content while it is open; null when the image is no file's.
    std::shared_ptr<const CKrByteArray> m_content;
    std::string m_fileName;
    uint16_t m_languageId;
    int m_isOpen = 0;
    int m_fromResource = 0;
    bool m_shorterThanHeader = false;
};
