/*
 * Counts down the array allocations that CKrArray::Allocate must report as failed.
 */
#include "core/base.h"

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
        // A failed exchange reloads n, so zero is tested again.
        if (g_failAllocations.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace kr_testing
