/*
 * One do-nothing progress object, built on first call and shared.
 */
#include "core/progress.h"

CKrProgress& KrNullProgress() {
    static CKrNullProgress progress;
    return progress;
}
