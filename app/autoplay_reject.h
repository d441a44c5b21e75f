#pragma once
// Keeps the desktop from starting AutoPlay for the player's drives while the program runs: a
// class identifier of the program is listed under the AutoPlay handlers' "CancelAutoplay\CLSID"
// key, and an object under that identifier in the table of running objects answers "cancel"
// for every path that holds one of the letters D to Z. Where the system has the user's
// "DisableAutoplay" switch (version 6 and later), the instance that registers also switches it
// on for the run and switches it back at the end, only when it was the one that changed it.
//
// On Linux nothing outside the process asks the table (the simulated player does, each time it
// comes back on the bus). What keeps desktop automounters off the player during an update there
// is the volume lock's exclusive claim of the disk; no desktop setting is written.
//
// Threads: construction, Register, Unregister and destruction belong to the UI thread; the
// object's AllowAutoPlay answers on any thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "plat/running_objects.h"

// The program's own class identifier for the AutoPlay question.
inline constexpr plat::Guid kKrAutoPlayRejectClsid = {
    0x5C1E0B27, 0x8F4D, 0x4B8A, {0x9E, 0x61, 0x2D, 0x47, 0xA3, 0xC9, 0x10, 0x7B}};

// The characters that make AllowAutoPlay cancel: "DEFGHIJKLMNOPQRSTUVWXYZ" unless Register was
// given another set.
inline constexpr const wchar_t* kKrDefaultAutoPlayRejectSet = L"DEFGHIJKLMNOPQRSTUVWXYZ";
// A copy of the set in force. Any thread.
std::wstring GetAutoPlayRejectSet();

inline constexpr const char* kKrAutoplayHandlersKeyPath =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers";
inline constexpr const char* kKrDisableAutoplayValue = "DisableAutoplay";
// The saved switch when nothing was read (nothing to restore).
inline constexpr uint32_t kKrNothingSaved = 0xFFFFFFFFu;

class CAutoPlayReject {
public:
    // Lists the class identifier under the CancelAutoplay key. Nothing is reported: a key that
    // cannot be written simply gets no value.
    CAutoPlayReject();
    // Unregister.
    ~CAutoPlayReject();
    CAutoPlayReject(const CAutoPlayReject&) = delete;
    CAutoPlayReject& operator=(const CAutoPlayReject&) = delete;

    // Replaces the reject set when rejectSet is not null, switches the user's DisableAutoplay on
    // (version 6 and later) and registers the cancelling object. kSOk when registered, else the
    // failure (which the program does not act on). A second call while registered does nothing.
    plat::HResult Register(const wchar_t* rejectSet);
    // Puts back the DisableAutoplay value it changed and revokes the registration. Safe to call
    // twice; the program calls it before its platform teardown.
    void Unregister();
    // The part of Register that saves the user's switch and turns it on: only a 4-byte value of
    // 0 is changed (to 1), and only such a change is undone by Unregister.
    void SaveAndDisableAutoplay();

    bool IsRegistered() const { return m_registered; }

    // The object the table holds: cancels AutoPlay for every path with a character of the set.
    class CQueryCancelAutoplay final : public plat::QueryCancelAutoPlay {
    public:
        CQueryCancelAutoplay() = default;
        plat::HResult QueryInterface(const plat::Guid& iid, void** out) override;
        uint32_t AddRef() override;
        uint32_t Release() override;
        // kSFalse (cancel) when path holds a character of the reject set, exact case, anywhere;
        // else kSOk. The other arguments are not looked at.
        plat::HResult AllowAutoPlay(const wchar_t* path, uint32_t contentType, const wchar_t* label,
                                    uint32_t serialNumber) override;
        // Objects live on the heap and go with their last reference.
        static uint32_t LiveObjects();

    private:
        ~CQueryCancelAutoplay();
        std::atomic<int32_t> m_refCount{1};
    };

    uint32_t m_rotCookie = 0;
    bool m_registered = false;
    uint32_t m_savedDisableAutoplay = kKrNothingSaved;
    // The switch was 0 and this instance wrote 1 over it.
    bool m_changedDisableAutoplay = false;
};
