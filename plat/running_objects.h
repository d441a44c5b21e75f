#pragma once
// An in-process stand-in for the desktop's table of running objects and the AutoPlay question
// it asks through it. A program that wants no AutoPlay for new media lists a class identifier
// of its own under the AutoPlay handlers' "CancelAutoplay\CLSID" registry key and registers an
// object under that identifier; before the desktop starts AutoPlay for a medium it asks every
// such object, and one "no" cancels it. On this platform nothing outside the process asks: the
// simulated player asks each time it comes back on the bus, and tests ask directly.
//
// Objects follow the reference-counting rules of the system's component model: the table keeps
// one reference per registration and gives it back when the registration is revoked.
//
// Threads: every operation may be called from any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

using HResult = int32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;
inline constexpr HResult kENoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kEOutOfMemory = static_cast<HResult>(0x8007000Eu);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057u);
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005u);

// The registration keeps the object alive until it is revoked.
inline constexpr uint32_t kRotFlagsRegistrationKeepsAlive = 1;

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper-case hexadecimal, without braces.
std::wstring GuidText(const Guid& guid);

inline constexpr Guid kIidUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid kIidQueryCancelAutoPlay = {
    0xDDEFE873, 0x6997, 0x4E68, {0xBE, 0x26, 0x39, 0xB6, 0x33, 0xAD, 0xBE, 0x12}};

// The root interface of every object the table holds.
class Unknown {
public:
    virtual HResult QueryInterface(const Guid& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~Unknown() = default;  // objects delete themselves in Release
};

// The desktop's question before AutoPlay of a medium: kSOk lets it run, kSFalse cancels it.
class QueryCancelAutoPlay : public Unknown {
public:
    virtual HResult AllowAutoPlay(const wchar_t* path, uint32_t contentType, const wchar_t* label,
                                  uint32_t serialNumber) = 0;

protected:
    ~QueryCancelAutoPlay() = default;
};

// The key under which programs list the class identifiers the desktop asks (HKEY_LOCAL_MACHINE).
inline constexpr const char* kCancelAutoplayKeyPath =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers\\CancelAutoplay"
    "\\CLSID";

class RunningObjectTable {
public:
    // Registers object under the class moniker of clsid, keeping a reference; *cookie gets the
    // registration's key (never 0). kEInvalidArg for a null object or cookie. Every
    // registration keeps its object alive until it is revoked, whatever the flags.
    HResult Register(uint32_t flags, const Guid& clsid, Unknown* object, uint32_t* cookie);
    // Ends a registration and gives back its reference; kEInvalidArg for an unknown cookie.
    HResult Revoke(uint32_t cookie);
    // The desktop's question for a new medium at path: every registered object whose class
    // identifier is listed under kCancelAutoplayKeyPath and that answers QueryCancelAutoPlay is
    // asked; kSFalse when one of them cancels, else kSOk. Each answer is kept (Answers).
    HResult AskBeforeAutoPlay(const std::wstring& path);
    // The number of registrations.
    size_t Count();

    struct Answer {
        std::wstring path;
        HResult result;
    };
    // The answers of the latest AskBeforeAutoPlay calls (the last 1024), oldest first.
    std::vector<Answer> Answers();
    // Makes the next Register fail with result (kSOk: no failure), for the callers' error paths.
    void FailNextRegister(HResult result);
    // Revokes every registration and forgets the answers (tests).
    void Reset();

private:
    struct Entry {
        Guid clsid;
        Unknown* object;
    };
    std::mutex m_mutex;
    std::map<uint32_t, Entry> m_entries;
    uint32_t m_nextCookie = 1;
    HResult m_failNext = kSOk;
    std::vector<Answer> m_answers;
};

// The process's table.
RunningObjectTable& CurrentRunningObjectTable();

}  // namespace plat
