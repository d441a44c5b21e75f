// The mass-storage player's open and a whole update against a simulated player whose every
// answer the input may change: each SCSI request can come back as the player sent it, with a
// CHECK CONDITION and sense bytes of the input's, cut short, with bytes of the input's in its
// reply, or as a failed request; each lock, unlock and dismount can fail.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "core/updater.h"
#include "core/usb_msc_dev.h"
#include "fuzz/fuzz_support.h"
#include "plat/block_device.h"
#include "plat/linux/file_access_posix.h"
#include "plat/services.h"
#include "sim/msc_store.h"
#include "sim/sim_world.h"
#include "tests/support/image_builder.h"
#include "tests/support/spy_block_devices.h"

namespace {

// The world's own block devices, with the answers the input asks for.
class InputDevices final : public krtest::SpyBlockDevices {
public:
    InputDevices(plat::BlockDevices* inner, FuzzedDataProvider* in)
        : krtest::SpyBlockDevices(inner), m_in(in) {}

    // The world's clock makes every wait of the player pass at once, so its answers come at
    // once too: the transport makes each call on the input's own thread, spared the hand-off
    // to its request worker and back, which would cost more than most answers.
    bool CarriesAtOnce() const override { return true; }

    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        const plat::SysResult r = krtest::SpyBlockDevices::PassThrough(handle, request, reply);
        if (!r.ok) {
            return r;
        }
        const bool dataIn = request.direction == plat::DataDirection::In && request.data;
        switch (m_in->ConsumeIntegralInRange(0, 15)) {
            case 10: {  // the device refuses it
                *reply = plat::ScsiReply{};
                reply->status = 0x02;
                const std::vector<uint8_t> sense =
                    m_in->ConsumeBytes<uint8_t>(m_in->ConsumeIntegralInRange<size_t>(0, 18));
                reply->senseLength = static_cast<uint8_t>(sense.size());
                if (!sense.empty()) {
                    std::memcpy(reply->sense, sense.data(), sense.size());
                }
                break;
            }
            case 11:  // the reply comes short
                if (dataIn) {
                    reply->residual = m_in->ConsumeIntegralInRange<uint32_t>(0, request.dataLength);
                }
                break;
            case 12:  // some bytes of the reply are the input's
                if (dataIn && request.dataLength != 0) {
                    const int n = m_in->ConsumeIntegralInRange(1, 8);
                    for (int i = 0; i < n; ++i) {
                        const uint32_t at =
                            m_in->ConsumeIntegralInRange<uint32_t>(0, request.dataLength - 1);
                        request.data[at] = m_in->ConsumeIntegral<uint8_t>();
                    }
                }
                break;
            case 13:  // the request fails on the way
                return plat::SysResult::Fail(EIO);
            case 14:  // the reply is the input's
                if (dataIn) {
                    const std::vector<uint8_t> bytes =
                        m_in->ConsumeBytes<uint8_t>(request.dataLength);
                    std::memset(request.data, 0, request.dataLength);
                    if (!bytes.empty()) {
                        std::memcpy(request.data, bytes.data(), bytes.size());
                    }
                    reply->residual = request.dataLength - static_cast<uint32_t>(bytes.size());
                }
                break;
            default:  // as the player answered
                break;
        }
        return plat::SysResult::Ok();
    }

    plat::SysResult Lock(plat::DevHandle handle) override {
        return Fails() ? plat::SysResult::Fail(EBUSY) : krtest::SpyBlockDevices::Lock(handle);
    }
    plat::SysResult Unlock(plat::DevHandle handle) override {
        return Fails() ? plat::SysResult::Fail(EINVAL) : krtest::SpyBlockDevices::Unlock(handle);
    }
    plat::SysResult Dismount(plat::DevHandle handle) override {
        return Fails() ? plat::SysResult::Fail(EBUSY) : krtest::SpyBlockDevices::Dismount(handle);
    }

private:
    bool Fails() { return m_in->ConsumeIntegralInRange(0, 31) == 31; }

    FuzzedDataProvider* m_in;
};

// The program's drive table with each image file in one row: every kind of row is there, and
// the rows that take a file again only repeat a system drive's requests (what the host does
// with a file two rows share is the image tests' matter, not the player's).
CKrConfigInfo& Config() {
    static CKrConfigInfo config([] {
        std::vector<CKrDriveTableRow> rows;
        std::set<std::string> files;
        for (const CKrDriveTableRow& row : KrBuiltinDriveTable()) {
            if (row.fileName.empty() || files.insert(row.fileName).second) {
                rows.push_back(row);
            }
        }
        return rows;
    }());
    return config;
}

// The images of the drive table, in the scratch folder; the ROM starts the updater image.
std::vector<sim::BootImage>& BootImages() {
    static std::vector<sim::BootImage> boot;
    return boot;
}

// The size of each image of the drive table: one chunk of a system drive, three whole sectors
// and part of a fourth.
constexpr size_t kImageBytes = 3 * 2048 + 100;

// The factory's player with drives no larger than an update needs, since every request of an
// update costs the same whatever the input: a Janus drive of one whole chunk and one sector
// (also what the player gives it at a new allocation), system drives that just hold their
// images, and a data drive of 4 MiB, which a new allocation leaves as it is (the media hold
// nothing more), and whose layout a formatter finds at the first cylinder.
sim::PlayerState SmallPlayer() {
    constexpr uint64_t kDataBytes = 4ull << 20;
    constexpr uint64_t kJanusBytes = 64 * 1024 + 512;
    constexpr uint64_t kSystemDriveBytes = (kImageBytes + 2047) / 2048 * 2048;
    sim::PlayerState s = sim::PlayerState::Factory(kDataBytes);
    // The drives of the rows left, numbered anew in the factory's order.
    const std::vector<CKrDriveTableRow>& table = Config().GetDriveTable();
    std::erase_if(s.drives, [&](const sim::Drive& d) {
        return std::none_of(table.begin(), table.end(),
                            [&](const CKrDriveTableRow& row) { return row.tag == d.tag; });
    });
    for (size_t i = 0; i < s.drives.size(); ++i) {
        s.drives[i].number = static_cast<uint8_t>(i);
    }
    s.hiddenDriveBytes = kJanusBytes;
    uint64_t others = 0;
    for (sim::Drive& d : s.drives) {
        if (d.type == 2) {
            d.sizeBytes = kJanusBytes;
        } else if (d.type == 1) {
            d.sizeBytes = kSystemDriveBytes;
        }
        others += d.type == 0 ? 0 : d.sizeBytes;
    }
    s.mediaSizeBytes = kDataBytes + others;
    return s;
}

// One world for the whole run, made at the first input: making a player costs far more than
// an input's open or update. Its data drives stay in memory (they reach a file only when the
// file view is asked for a FAT volume on one). Each input starts from the player as it was
// made, in the mode and protocol version the input chooses, and puts it back as it was when
// it ends, so that what an input allocates it also frees (libFuzzer takes a run that leaves
// more allocated than it found for a leak, and runs it again to look).
class FuzzWorld {
public:
    sim::SimWorld* Begin(sim::Mode mode, uint8_t protocolVersion) {
        if (!m_world) {
            std::string error;
            m_world = sim::SimWorld::Make(SmallPlayer(), BootImages(), &error,
                                          sim::SimWorld::DataFiles::kOnDemand);
            if (!m_world) {
                return nullptr;
            }
            m_world->SetHostFiles(
                std::make_unique<plat::lnx::PosixFileAccess>(krfuzz::ScratchFolder(), nullptr));
            m_made = m_world->Player().State();
        }
        m_world->Player().Update([&](sim::PlayerState& s) {
            s.mode = mode;
            s.identity.protocolVersion = protocolVersion;
        });
        return m_world.get();
    }

    void End() {
        sim::SimPlayer& player = m_world->Player();
        if (!player.DataDrivesInMemory()) {
            // The input reached the file view of a FAT volume: its drives are files now, and
            // the next input starts from a new world.
            m_world.reset();
            return;
        }
        player.ClearFaults();
        // A restart the input left pending ends now, before the state is put back.
        player.Reenumerate(m_made.mode, 0);
        (void)player.IsAttached();
        player.Update([this](sim::PlayerState& s) { s = m_made; });
        for (const sim::Drive& d : m_made.drives) {
            if (sim::DriveStore* store = player.Store(d.number)) {
                store->Erase(d.fill);
            }
        }
        player.ClearCommandLog();
        m_world->Msc().ClearHostLog();
    }

private:
    std::unique_ptr<sim::SimWorld> m_world;
    sim::PlayerState m_made;
};

FuzzWorld& World() {
    static FuzzWorld world;
    return world;
}

// Every input runs a whole open or update, thousands of edges: libFuzzer's bookkeeping of rare
// features then costs more than the input itself while every feature still counts as rare (seen
// fewer than 255 times, the default). A lower threshold keeps the list of rare features short.
// It goes in front of the arguments given, so that one given on the command line still wins.
void PutDefaultFlags(int* argc, char*** argv) {
    static char threshold[] = "-entropic_feature_frequency_threshold=8";
    static std::vector<char*> args;
    if (*argc < 1) {
        return;  // no program name to put it after
    }
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, threshold);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    PutDefaultFlags(argc, argv);
    // Every wait of a mode change passes at once.
    (void)setenv("KRVX_SIM_TIME_SCALE", "1000000", 1);
    uint8_t seed = 1;
    for (const CKrDriveTableRow& row : Config().GetDriveTable()) {
        if (row.fileName.empty()) {
            continue;
        }
        const krtest::Bytes image =
            krtest::TaggedImageOfSize(kImageBytes, {1, 2, seed}, {4, 5, seed}, seed);
        krtest::WriteFile(krfuzz::ScratchFolder() / row.fileName, image);
        if (row.fileName == "updater.qfw") {
            BootImages().push_back({image, sim::Mode::Updater});
        } else if (row.fileName == "hostlink.qfw") {
            BootImages().push_back({image, sim::Mode::Hostlink});
        }
        ++seed;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t what = in.ConsumeIntegral<uint8_t>();
    const sim::Mode mode = (what & 0x80) ? sim::Mode::Updater : sim::Mode::Hostlink;
    sim::SimWorld* world = World().Begin(mode, in.ConsumeIntegralInRange<uint8_t>(2, 6));
    if (!world) {
        return 0;
    }
    world->Install();
    InputDevices devices(&world->Msc(), &in);
    {
        plat::ScopedServices use({.blockDevices = &devices});
        CKrUpdater engine(&Config());
        if ((what & 0x03) == 0) {
            // The open alone, and the queries that follow it.
            CKrUsbMscDev device(&engine);
            if (device.Open(what & 0x80 ? 1 : 0) == 0) {
                uint8_t janus = 0;
                int needed = 0;
                (void)device.GetJanusStatus(&janus);
                (void)device.IsReallocationNeeded(&needed);
            }
        } else if (engine.PrepareDeviceForUpdate(1) == 0) {
            // Firmware only, a data-area format, or a full media erase.
            static const int kFlags[] = {0x01, 0x03, 0x0F};
            (void)engine.UpdateDevice(kFlags[(what & 0x03) - 1]);
        }
    }
    world->Uninstall();
    World().End();
    return 0;
}
