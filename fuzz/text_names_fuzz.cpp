// UTF-8 text as the program converts it both ways, and names as the file access takes them: one
// path component or none, Windows-style wildcard patterns, host paths joined from a base.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "plat/file_access.h"
#include "plat/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string name = in.ConsumeRandomLengthString(1024);
    const std::string pattern = in.ConsumeRandomLengthString(64);
    const std::string rest = in.ConsumeRemainingBytesAsString();

    const std::wstring wide = plat::FromUtf8(name);
    const std::string back = plat::ToUtf8(wide);
    // Whatever came in, what goes out converts again to the same text.
    if (plat::FromUtf8(back) != wide) {
        __builtin_trap();
    }
    (void)plat::Widen(rest);
    (void)plat::WFormat(L"%s: %d", wide, static_cast<int>(name.size()));
    (void)plat::IsSingleComponent(name);
    (void)plat::MatchesPattern(name, pattern);
    (void)plat::MatchesPattern(rest, name);
    (void)plat::JoinHostPath(plat::FromUtf8(rest), wide);
    return 0;
}
