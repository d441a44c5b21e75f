#include "app/update_flags.h"

#include "core/error_codes.h"

namespace {

// The format box is checked by the decision: in the advanced layout its file-system box goes
// with it.
void CheckFormatBox(KrLayout layout, KrUpdateFlagEnvironment& env) {
    env.CheckFormat();
    if (layout == KrLayout::Advanced) {
        env.EnableFileSystemBox();
    }
}

// Rules a to c of the erase: the first that applies. Returns false when the user declined
// (flags 0, nothing to do); *error gets a query's failure.
bool DecideErase(KrLayout layout, const KrFlagOptions& options, KrUpdateFlagEnvironment& env,
                 uint8_t* flags, int* error) {
    constexpr uint8_t kEraseMedia = kKrFlagFullErase | kKrFlagEraseAll;
    if (options.eraseMedia) {
        *flags |= kEraseMedia;
        return true;
    }
    if (layout == KrLayout::Advanced && env.IsFullEraseChecked()) {
        *flags |= kEraseMedia;
        return true;
    }
    uint8_t janus = 0;
    const int janusResult = env.GetJanusStatus(&janus);
    if (janusResult != 0) {
        // Without an answer nothing is known about the licence store: erasing the whole media
        // on a guess would lose the user's data.
        *error = janusResult;
        return true;
    }
    if (janus != 0) {
        *flags |= kEraseMedia;
        if (layout == KrLayout::Small || !env.IsFormatChecked()) {
            const int answer =
                options.takeDefaults ? kKrAnswerYes : env.Ask(kIdsCorruptLicenceQuestion);
            if (answer != kKrAnswerYes) {
                *flags = 0;
                return false;
            }
            if (layout != KrLayout::Small) {
                env.CheckFormat();
            }
            if (layout == KrLayout::Advanced) {
                env.EnableFileSystemBox();
                env.CheckFullErase();
            }
        }
        return true;
    }
    int needed = 0;
    const int reallocResult = env.IsReallocationNeeded(&needed);
    if (reallocResult != 0) {
        // The same for the allocation table: only a table the player answered can call for a
        // new layout, and with it an erase of everything.
        *error = reallocResult;
        return true;
    }
    if (needed != 0) {
        *flags |= kKrFlagEraseAll;
    }
    return true;
}

}  // namespace

int KrDecideUpdateFlags(KrLayout layout, const KrFlagOptions& options, KrUpdateFlagEnvironment& env,
                        uint8_t* flags) {
    *flags = 0;
    const int found = env.PrepareDeviceForUpdate();
    // A player whose media has no usable allocation table is still the player to update: the
    // re-allocation below is what it needs.
    if (found != 0 && found != kErrMediaNotInitialized) {
        return found;
    }
    if (env.IsStopped()) {
        return 0;
    }
    env.ResetBars();
    if (!env.IsDeviceConnected()) {
        return kErrNotConnectedUpdate;
    }
    if (env.LoadFirmwareImages() != 0) {
        return kErrCannotOpenFirmwareFile;
    }

    *flags = kKrFlagUpdate;
    int error = 0;
    if (!DecideErase(layout, options, env, flags, &error)) {
        return 0;
    }
    if (error != 0) {
        return error;  // the flags stay as they were: the player is still reset afterwards
    }

    const bool small = layout == KrLayout::Small;
    if ((*flags & (kKrFlagFullErase | kKrFlagEraseAll)) != 0) {
        if (small || env.IsFormatChecked()) {
            *flags |= kKrFlagFormat;
        } else if (options.takeDefaults) {
            CheckFormatBox(layout, env);
            *flags |= kKrFlagFormat;
        } else if (env.Ask(kIdsFormatNeededQuestion) == kKrAnswerYes) {
            CheckFormatBox(layout, env);
            *flags |= kKrFlagFormat;
        } else {
            *flags = 0;
        }
    } else if (!small && env.IsFormatChecked()) {
        *flags |= kKrFlagFormat;
    }

    if ((*flags & kKrFlagFormat) != 0 && options.recover2dd) {
        *flags |= kKrFlagRecover2dd;
    }
    return 0;
}
