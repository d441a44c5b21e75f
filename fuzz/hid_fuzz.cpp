// The report descriptor a HID device gives and the uevent text of its sysfs entry.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "plat/hid.h"
#include "plat/linux/hidraw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)plat::ParseReportDescriptor(std::span<const uint8_t>(data, size));
    (void)plat::lnx::ParseHidUevent(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
