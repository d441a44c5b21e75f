// Linux-only code in a generic plat/ file.
#include <sys/types.h>

#include <fmt/format.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

#include "plat/clock.h"
#include "plat/linux/backends.h"
// Beside this file: plat/linux/backends.h again.
#include "linux/backends.h"

namespace plat {

int Processor() {
    (void)::close(0);
    (void)pthread_self();
    return sched_getcpu();
}

}  // namespace plat
