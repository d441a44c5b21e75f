// The disk layout and the format plan the formatter builds from what READ CAPACITY reported:
// the last sector's number, the block length, the label and the file-system choice.
#include <cstdint>
#include <string>

#include "core/byte_array.h"
#include "core/format_plan.h"
#include "core/sdisk.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t lastLba = in.ConsumeIntegral<uint32_t>();
    const uint32_t blockLength = in.ConsumeIntegral<uint32_t>();
    const uint8_t fatChoice = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    const std::string label = in.ConsumeRandomLengthString(16);
    // As the formatter computes it: the count wraps with a last sector of 0xFFFFFFFF.
    CKrSDisk disk(lastLba + 1, blockLength, label.data(), static_cast<uint32_t>(label.size()),
                  fatChoice, "CKrDisk");
    if (disk.GetLastError() != 0) {
        return 0;
    }
    CKrFormatPlan plan(blockLength);
    KrPlanFormat(disk, &plan);
    (void)plan.SectorsWritten();
    CKrByteArray sector(blockLength);
    if (sector.GetLastError() == 0) {
        (void)disk.FillFirstFatSector(&sector);
    }
    return 0;
}
