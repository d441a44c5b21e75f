/*
 * Fails each load with null, storing ENOENT if the caller wants the error.
 */
#include "plat/aspi.h"

#include <cerrno>

namespace plat {

AspiModule* MissingAspiLibrary::LoadModule(int32_t* systemError) {
    if (systemError) {
        *systemError = ENOENT;
    }
    return nullptr;
}

}  // namespace plat
