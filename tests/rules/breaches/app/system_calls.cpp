// System calls in app/, through the global scope and by their bare names.
#include <unistd.h>

namespace {

int Identity() {
    const int fd = ::open("/etc/passwd", 0);
    (void)fd;
    return getpid() + static_cast<int>(geteuid());
}

// The program's own callbacks carry short names: no breach.
void Emit(const std::function<void(int)>& write) {
    write(1);
    auto read = [] { return 0; };
    (void)read();
}

}  // namespace
