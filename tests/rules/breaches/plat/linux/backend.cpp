// A backend: Linux is its business, the core is not.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "core/base.h"
#include "plat/clock.h"
#include "plat/linux/backends.h"

namespace plat::lnx {

int Processor() {
    (void)::close(0);
    return sched_getcpu();
}

}  // namespace plat::lnx
