#pragma once
// START's decision of what an update does: the update flags from the main dialog's layout and
// check boxes, the command-line options, the player's state and the user's answers. The
// decision is plain code over an environment (the engine's queries, the questions, the boxes),
// so that every road through it can be driven from a table.
#include <cstdint>

// Update flags (CKrUpdater::UpdateDevice).
enum : uint8_t {
    kKrFlagUpdate = 0x01,      // an update runs: the system drives are always written
    kKrFlagFormat = 0x02,      // reformat the data area
    kKrFlagFullErase = 0x04,   // full media erase (always with kKrFlagEraseAll)
    kKrFlagEraseAll = 0x08,    // erase the whole media including the Janus drive
    kKrFlagRecover2dd = 0x10,  // give the second data drive its content after the format
};

// The questions the decision may ask (string ids of Option boxes, answered 6 or 7).
enum : int {
    kIdsFormatCheckedQuestion = 3631,  // asked by START before it begins
    kIdsCorruptLicenceQuestion = 3640,
    kIdsFormatNeededQuestion = 3161,
};

// Answers of an Option box.
inline constexpr int kKrAnswerYes = 6;
inline constexpr int kKrAnswerNo = 7;

enum class KrLayout { Small, Standard, Advanced };

// The command-line options the decision reads.
struct KrFlagOptions {
    bool eraseMedia = false;    // "erasemedia"
    bool takeDefaults = false;  // "default" (also given by "autoall" and "silent")
    bool recover2dd = false;    // "recover2dd"
};

// What the decision works on. The dialog implements it over the engine and its controls; the
// boxes that a layout lacks are never asked for.
class KrUpdateFlagEnvironment {
public:
    virtual ~KrUpdateFlagEnvironment() = default;

    // --- the engine ---
    // The search with the START-time steps: 0, or an error code.
    [[nodiscard]] virtual int PrepareDeviceForUpdate() = 0;
    // True once the dialog is closing (the search was cancelled).
    virtual bool IsStopped() = 0;
    // Rewinds the step bar and, outside the small layout, the overall bar.
    virtual void ResetBars() = 0;
    virtual bool IsDeviceConnected() = 0;
    [[nodiscard]] virtual int LoadFirmwareImages() = 0;
    [[nodiscard]] virtual int GetJanusStatus(uint8_t* status) = 0;
    [[nodiscard]] virtual int IsReallocationNeeded(int* needed) = 0;

    // --- the user ---
    // Shows the Option box of stringId and returns 6 (Yes) or 7 (No).
    virtual int Ask(int stringId) = 0;

    // --- the boxes (standard and advanced layouts; "Full Media Erase" and the file-system box
    // in the advanced one only) ---
    virtual bool IsFormatChecked() = 0;
    virtual void CheckFormat() = 0;
    virtual bool IsFullEraseChecked() = 0;
    virtual void CheckFullErase() = 0;
    virtual void EnableFileSystemBox() = 0;
};

// The decision (what the dialog's DecideUpdateFlags does): *flags gets the update flags, 0 when
// nothing is to be written; returns 0 or an error code: the search's error, -53 when no player
// was found, -11 when a firmware image cannot be loaded (flags 0 for these), or the
// Janus-status or re-allocation query's error (flags kKrFlagUpdate: the player was reached, so
// START still resets it).
//
// Decided beyond the plain rules: a Janus-status query that fails ends the decision with its
// error (it is never read as a corrupt licence store, which would erase the whole media), and
// so does a re-allocation query whose table read fails (it is never read as a table that does
// not fit);
// "default" answers the licence question Yes without asking, as it does for the format
// question; -43 from the search (a player whose media has no usable allocation table) counts
// as found, so that the re-allocation can take it.
[[nodiscard]] int KrDecideUpdateFlags(KrLayout layout, const KrFlagOptions& options,
                                      KrUpdateFlagEnvironment& env, uint8_t* flags);
