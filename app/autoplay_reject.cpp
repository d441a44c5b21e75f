/*
 * Suppresses AutoPlay in two ways for as long as an instance is registered: a reference-counted
 * object in the running object table answers each query, and the user's DisableAutoplay value is
 * turned from 0 to 1. Construction lists the class identifier in the registry, Register does the
 * rest, and Unregister, which the destructor also runs, undoes what Register did. The reject set
 * and the count of live objects are process-wide rather than per instance. The set is guarded by a
 * mutex because queries can come in on other threads while Register replaces it.
 */
#include "app/autoplay_reject.h"

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "plat/little_endian.h"
#include "plat/os.h"
#include "plat/registry.h"

namespace {

std::mutex g_rejectSetMutex;
std::wstring g_autoPlayRejectSet = kKrDefaultAutoPlayRejectSet;
std::atomic<uint32_t> g_liveObjects{0};

// The user's DisableAutoplay switch exists from system version 6 on.
bool HasDisableAutoplaySwitch() {
    return plat::QueryOsVersion().major >= 6;
}

std::string ClsidValueName() {
    const std::wstring text = plat::GuidText(kKrAutoPlayRejectClsid);
    return std::string(text.begin(), text.end());  // plain ASCII
}

// A value of the user's key as a DWORD: only a value of exactly four bytes is one; anything else
// is left alone and never written back.
std::optional<uint32_t> ReadDword(const char* key, const char* name) {
    // The size goes in as the buffer's capacity and is checked again afterwards, so a shorter
    // value is refused instead of being padded with the zeros set here.
    uint8_t bytes[4] = {};
    uint32_t size = sizeof(bytes);
    if (plat::CurrentRegistry().QueryValue(plat::Hive::CurrentUser, key, name, bytes, &size) !=
            plat::RegStatus::Ok ||
        size != sizeof(bytes)) {
        return std::nullopt;
    }
    return plat::LoadLe32(bytes);
}

// Lowest byte first, matching the load in ReadDword: 1 becomes 01 00 00 00.
std::vector<uint8_t> DwordBytes(uint32_t value) {
    std::vector<uint8_t> bytes(4);
    plat::StoreLe32(bytes.data(), value);
    return bytes;
}

}  // namespace

// Returns a copy made under the lock, so the caller can search it without holding the mutex.
std::wstring GetAutoPlayRejectSet() {
    std::lock_guard<std::mutex> lock(g_rejectSetMutex);
    return g_autoPlayRejectSet;
}

// --- the cancelling object -----------------------------------------------------------------

CAutoPlayReject::CQueryCancelAutoplay::~CQueryCancelAutoplay() {
    // Balances the increment in Register, not one in the constructor: code that creates an object
    // elsewhere must count it too.
    g_liveObjects.fetch_sub(1);
}

uint32_t CAutoPlayReject::CQueryCancelAutoplay::LiveObjects() {
    return g_liveObjects.load();
}

plat::HResult CAutoPlayReject::CQueryCancelAutoplay::QueryInterface(const plat::Guid& iid,
                                                                    void** out) {
    if (!out) {
        return plat::kEInvalidArg;
    }
    // Both identifiers yield the same interface pointer, which lets Register cast the void pointer
    // back to QueryCancelAutoPlay. The reference added here belongs to the caller.
    if (iid == plat::kIidUnknown || iid == plat::kIidQueryCancelAutoPlay) {
        AddRef();
        *out = static_cast<plat::QueryCancelAutoPlay*>(this);
        return plat::kSOk;
    }
    *out = nullptr;
    return plat::kENoInterface;
}

uint32_t CAutoPlayReject::CQueryCancelAutoplay::AddRef() {
    return static_cast<uint32_t>(m_refCount.fetch_add(1) + 1);
}

uint32_t CAutoPlayReject::CQueryCancelAutoplay::Release() {
    // The result of the subtraction is kept in a local because the member no longer exists once
    // the object has deleted itself.
    const int32_t count = m_refCount.fetch_sub(1) - 1;
    if (count == 0) {
        delete this;
    }
    return static_cast<uint32_t>(count);
}

plat::HResult CAutoPlayReject::CQueryCancelAutoplay::AllowAutoPlay(const wchar_t* path,
                                                                   uint32_t contentType,
                                                                   const wchar_t* label,
                                                                   uint32_t serialNumber) {
    (void)contentType;
    (void)label;
    (void)serialNumber;
    if (!path) {
        return plat::kSOk;
    }
    const std::wstring set = GetAutoPlayRejectSet();
    // With the default set, "E:\" matches at its first character and is cancelled, while "C:\" and
    // "e:\" contain no listed character and are allowed. An empty set cancels nothing.
    return std::wstring_view(path).find_first_of(set) != std::wstring_view::npos ? plat::kSFalse
                                                                                 : plat::kSOk;
}

// --- the rejecter --------------------------------------------------------------------------

CAutoPlayReject::CAutoPlayReject() {
    // The registry stand-in has one view, so the value the system's 64-bit view would get as
    // well is this one.
    plat::CurrentRegistry().CreateKey(plat::Hive::LocalMachine, plat::kCancelAutoplayKeyPath);
    plat::CurrentRegistry().SetValue(plat::Hive::LocalMachine, plat::kCancelAutoplayKeyPath,
                                     ClsidValueName(), {});
}

CAutoPlayReject::~CAutoPlayReject() {
    Unregister();
}

void CAutoPlayReject::SaveAndDisableAutoplay() {
    if (!plat::CurrentRegistry().KeyExists(plat::Hive::CurrentUser, kKrAutoplayHandlersKeyPath)) {
        return;
    }
    const std::optional<uint32_t> value =
        ReadDword(kKrAutoplayHandlersKeyPath, kKrDisableAutoplayValue);
    if (!value) {
        return;
    }
    // Recorded even when it is not 0; the flag set below, not this value, decides whether
    // Unregister writes anything.
    m_savedDisableAutoplay = *value;
    if (*value == 0) {
        plat::CurrentRegistry().SetValue(plat::Hive::CurrentUser, kKrAutoplayHandlersKeyPath,
                                         kKrDisableAutoplayValue, DwordBytes(1));
        m_changedDisableAutoplay = true;
    }
}

plat::HResult CAutoPlayReject::Register(const wchar_t* rejectSet) {
    if (m_registered) {
        return plat::kSOk;
    }
    // Null keeps the set in force, which may be one from an earlier registration rather than the
    // default.
    if (rejectSet) {
        std::lock_guard<std::mutex> lock(g_rejectSetMutex);
        g_autoPlayRejectSet = rejectSet;
    }
    // Done before the object is registered. If a later step fails, the change flag still stands,
    // so Unregister restores the switch even though m_registered is false.
    if (HasDisableAutoplaySwitch()) {
        SaveAndDisableAutoplay();
    }
    auto* object = new (std::nothrow) CQueryCancelAutoplay();
    if (!object) {
        return plat::kEOutOfMemory;
    }
    g_liveObjects.fetch_add(1);
    void* unknown = nullptr;
    // The new object starts with one reference and this adds a second; both are released below
    // whatever the table answers.
    plat::HResult result = object->QueryInterface(plat::kIidUnknown, &unknown);
    if (result == plat::kSOk) {
        result = plat::CurrentRunningObjectTable().Register(
            plat::kRotFlagsRegistrationKeepsAlive, kKrAutoPlayRejectClsid,
            static_cast<plat::Unknown*>(static_cast<plat::QueryCancelAutoPlay*>(unknown)),
            &m_rotCookie);
        m_registered = result == plat::kSOk;
        static_cast<plat::QueryCancelAutoPlay*>(unknown)->Release();
    }
    object->Release();  // the table holds the object now, or nobody does
    return result;
}

void CAutoPlayReject::Unregister() {
    if (m_changedDisableAutoplay) {
        // Put back only what this instance changed, and only while the switch still holds what
        // it wrote: the user may have changed it meanwhile.
        if (ReadDword(kKrAutoplayHandlersKeyPath, kKrDisableAutoplayValue) == 1u) {
            plat::CurrentRegistry().SetValue(plat::Hive::CurrentUser, kKrAutoplayHandlersKeyPath,
                                             kKrDisableAutoplayValue,
                                             DwordBytes(m_savedDisableAutoplay));
        }
        m_changedDisableAutoplay = false;
    }
    if (m_registered) {
        (void)plat::CurrentRunningObjectTable().Revoke(m_rotCookie);  // nothing to do if gone
        m_registered = false;
        m_rotCookie = 0;
    }
}
