// The command line as the program parses it.
#include <cstdint>
#include <string>

#include "app/cmd_line.h"
#include "core/config_info.h"
#include "fuzz/fuzz_support.h"
#include "plat/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring line =
        plat::FromUtf8(std::string(reinterpret_cast<const char*>(data), size));
    CKrConfigInfo config;
    CKrCmdLineProcessor processor(line, &config);
    (void)processor.GetLogFileName();
    (void)processor.IsFat16();
    (void)processor.Parse(line);  // a second parse of the same line
    return 0;
}
