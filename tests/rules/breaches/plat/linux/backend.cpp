// A backend: Linux is its business.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "plat/linux/backends.h"

namespace plat::lnx {

int Processor() {
    (void)::close(0);
    return sched_getcpu();
}

}  // namespace plat::lnx
