#include "plat/aspi.h"

#include <atomic>
#include <cerrno>

namespace plat {

namespace {
std::atomic<AspiLoader*> g_loader{nullptr};
}  // namespace

AspiModule* MissingAspiLibrary::LoadModule(int32_t* systemError) {
    if (systemError) {
        *systemError = ENOENT;
    }
    return nullptr;
}

AspiLoader& TheAspiLoader() {
    static MissingAspiLibrary missing;
    AspiLoader* loader = g_loader.load();
    return loader ? *loader : missing;
}

AspiLoader* SetAspiLoader(AspiLoader* loader) {
    return g_loader.exchange(loader);
}

}  // namespace plat
