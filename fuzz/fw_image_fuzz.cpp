// A firmware image file as the program reads it from the host's folder: the tagged header with
// its BCD versions, the older text-headed form with its version lines, or neither; then its
// size and payload bytes at any offset.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/byte_array.h"
#include "core/config_info.h"
#include "core/fw_component.h"
#include "core/updater.h"
#include "core/version_info.h"
#include "fuzz/fuzz_support.h"
#include "plat/linux/file_access_posix.h"
#include "plat/services.h"

namespace {

CKrConfigInfo& Config() {
    static CKrConfigInfo config;
    return config;
}

// The drive-table row of the first image file.
uint8_t ImageRow() {
    const auto& table = Config().GetDriveTable();
    for (size_t i = 0; i < table.size(); ++i) {
        if (!table[i].fileName.empty()) {
            return static_cast<uint8_t>(i);
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The images are read from the host's folder, the scratch folder here; the current
    // directory stays, so that a corpus path is taken as given.
    static plat::lnx::PosixFileAccess files(krfuzz::ScratchFolder(), nullptr);
    (void)plat::InstallServices({.files = &files});  // for the whole run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t offset = in.ConsumeIntegral<uint32_t>();
    const uint32_t length = in.ConsumeIntegralInRange<uint32_t>(0, 1 << 16);
    const uint32_t block = in.ConsumeIntegralInRange<uint32_t>(0, 1 << 16);
    const std::vector<uint8_t> file = in.ConsumeRemainingBytes<uint8_t>();
    const uint8_t row = ImageRow();
    if (!krfuzz::WriteFile(krfuzz::ScratchFolder() / Config().GetDriveTable()[row].fileName,
                           file)) {
        return 0;
    }
    CKrUpdater engine(&Config());
    CKrFwComponent image(&engine, row, 0x0409, "CKrFwComponent");
    if (!image.IsOpen()) {
        return 0;
    }
    CKrVersionInfo version;
    (void)image.GetProductVersion(&version);
    (void)version.ToString();
    (void)image.GetComponentVersion(&version);
    (void)version.ToString();
    (void)image.GetSize();
    (void)image.GetSizeInBlocks(block);
    CKrByteArray out(length);
    (void)image.GetData(offset, length, &out);
    (void)image.GetData(0, length, &out);
    std::vector<uint8_t> dest(length);
    (void)image.ReadData(offset, length, dest.data());
    return 0;
}
