#include "core/base.h"

#include "core/updater.h"

// The engine's services beside KrEngineLog and the others (core/updater.cpp), each null without
// an engine.

CKrConfigInfo* KrEngineConfig(const CKrUpdater* engine) {
    return engine ? engine->GetConfigInfo() : nullptr;
}

CKrBaseToCmdLineProcessor* KrEngineOptions(const CKrUpdater* engine) {
    return engine ? engine->m_cmdLine : nullptr;
}

CKrBaseToLogger* KrEngineLogger(const CKrUpdater* engine) {
    return engine ? engine->m_logger : nullptr;
}

plat::Event* KrEngineCancelEvent(const CKrUpdater* engine) {
    return engine ? engine->m_cancelEvent.get() : nullptr;
}

namespace kr_testing {

namespace {
std::atomic<int> g_failAllocations{0};
}

void FailNextArrayAllocations(int count) {
    g_failAllocations = count;
}

bool TakeArrayAllocationFailure() {
    int n = g_failAllocations.load();
    while (n > 0) {
        if (g_failAllocations.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace kr_testing
