/*
 * Keeps the testbed in step with the simulated player and routes what programs do to its device
 * nodes back into the simulation. Make claims the shared testbed, runs a first Sync and starts a
 * watcher thread that repeats it; SyncLocked compares the world with the disks and USB device on
 * show and adds, refreshes or removes them. Attach gives a node an ioctl handler whose signals end
 * in the callbacks OnIoctl, OnWrite, OnRead and OnVanished, while slow work goes through Spawn to
 * a pool of threads. Shutdown undoes this in order: watcher, workers, devices, then nodes. Devices
 * and mounts are guarded by syncMutex, the queue by workMutex, the counters by countMutex, and a
 * node's clients by the node's own mutex.
 */
#include "tests/support/umockdev/umockdev_player.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/umockdev/rig.h"

namespace krtest {

using namespace rig;

namespace {

// How often the watcher looks at the world (real time): a player back from a restart shows up
// within a fraction of a scaled second.
constexpr auto kWatchPeriod = std::chrono::microseconds(500);

}  // namespace

using Impl = UmockdevPlayer::Impl;

// --- the rig's life ---

// Stops following the world, waits for every answer in flight and takes the player's
// devices out of the testbed (the testbed stays for the next player of the process).
void Impl::Shutdown() {
    // The watcher goes first, so that it cannot start another pass while the devices are being
    // taken down.
    stopWatcher = true;
    if (watcher.joinable()) {
        watcher.join();
    }
    {
        std::lock_guard<std::mutex> lock(syncMutex);
        // From here on SyncLocked returns at once, so a request that is still being answered
        // cannot add back devices that are about to be removed.
        stopping = true;
    }
    {
        std::lock_guard<std::mutex> lock(workMutex);
        stopWorkers = true;  // what is queued still runs
    }
    // All sleepers must wake: each checks stopWorkers for itself and returns once the queue is
    // empty.
    workWake.notify_all();
    for (std::thread& t : workers) {
        t.join();
    }
    workers.clear();
    // The pointer is cleared at the end of this function, so a second call stops here and releases
    // nothing twice.
    if (!testbed) {
        return;
    }
    std::lock_guard<std::mutex> lock(syncMutex);
    for (auto& [lun, d] : disks) {
        RemoveDisk(&d);
    }
    disks.clear();
    if (usb) {
        RemoveUsb();
    }
    for (const auto& node : nodes) {
        GError* error = nullptr;
        if (!umockdev_testbed_detach_ioctl(testbed, node->devnode.c_str(), &error)) {
            g_clear_error(&error);  // nothing left to answer anyway
        }
        // The same lock as in OnVanished, which releases the URBs of a client that leaves by
        // itself. An entry is dropped once its references are released, so the two do not release
        // the same URB twice.
        std::lock_guard<std::mutex> nodeLock(node->mutex);
        for (auto& [client, state] : node->clients) {
            for (auto& urb : state.urbs) {
                if (urb->buffer) {
                    g_object_unref(urb->buffer);
                }
                g_object_unref(urb->data);
            }
        }
        node->clients.clear();
        g_object_unref(node->handler);
    }
    nodes.clear();
    testbed = nullptr;
}

void Impl::Spawn(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(workMutex);
        work.push_back(std::move(task));
        // Starts a thread when the queue holds more tasks than there are sleepers, so that no task
        // waits behind a slow one. With two idle workers and a third task queued, 2 < 3 adds a
        // thread. A worker that was woken but has not yet got the lock still counts as idle, and
        // its task still counts as queued, so the comparison holds.
        if (static_cast<size_t>(idleWorkers) < work.size()) {
            workers.emplace_back([this] { Work(); });
        }
    }
    // If no one is waiting yet, the wake-up is not lost in effect: a new worker tests the queue
    // before it sleeps.
    workWake.notify_one();
}

// Holds workMutex except while a task runs, so idleWorkers and the queue change together, as the
// comparison in Spawn requires.
void Impl::Work() {
    std::unique_lock<std::mutex> lock(workMutex);
    for (;;) {
        ++idleWorkers;
        workWake.wait(lock, [this] { return stopWorkers || !work.empty(); });
        --idleWorkers;
        if (work.empty()) {
            return;  // stopping, and nothing left
        }
        std::function<void()> task = std::move(work.front());
        work.pop_front();
        // The mutex is not recursive, so a task that calls Spawn would deadlock if it ran under
        // the lock. Other workers could not take tasks in the meantime either.
        lock.unlock();
        task();
        lock.lock();
    }
}

// --- the testbed ---

void Impl::Replace(const fs::path& link, const fs::path& target) {
    // The new link is made under a temporary name and renamed over the old one, so that an open by
    // name finds the old target or the new one but no gap. The remove clears a leftover temporary,
    // which would make create_symlink fail.
    std::error_code ec;
    const fs::path temporary = link.string() + ".new";
    fs::remove(temporary, ec);
    fs::create_symlink(target, temporary, ec);
    fs::rename(temporary, link, ec);
}

void Impl::RemoveDevice(const std::string& syspath) {
    // An empty path is what AddRecord returns for a device the testbed refused, so there is
    // nothing to remove.
    if (syspath.empty()) {
        return;
    }
    umockdev_testbed_remove_device(testbed, syspath.c_str());
    // The testbed leaves the device's links in the bus, class and block folders behind;
    // a name that comes back (the USB device on the same port) needs them gone.
    std::error_code ec;
    std::vector<fs::path> folders = {sys / "block", sys / "dev" / "block", sys / "dev" / "char"};
    for (const char* kind : {"bus", "class"}) {
        for (const auto& e : fs::directory_iterator(sys / kind, ec)) {
            // The levels differ: links sit in bus/<name>/devices but directly in class/<name>.
            folders.push_back(std::string(kind) == "bus" ? e.path() / "devices" : e.path());
        }
    }
    for (const fs::path& folder : folders) {
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            // exists() follows the link, so this picks links whose target is gone and leaves those
            // of other devices alone. It works only after the device itself has been removed
            // above.
            if (e.is_symlink(ec) && !fs::exists(e.path(), ec)) {
                fs::remove(e.path(), ec);
            }
        }
    }
}

// Writes the testbed's mountinfo: the player's listed mounts that are still mount points
// in the process's real table (/proc/<pid>, which the testbed does not hold).
void Impl::WriteMountInfoLocked() {
    // When the last mount disappears, the pass that erases it still writes an empty table; later
    // passes stop here.
    if (mounts.empty()) {
        return;
    }
    std::ifstream real("/proc/" + std::to_string(::getpid()) + "/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(real, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, at, point;
        // The mount point is the fifth field of a mountinfo line: "36 35 8:17 / /mnt/a ..." gives
        // "/mnt/a".
        if (fields >> id >> parent >> dev >> at >> point) {
            points.push_back(point);
        }
    }
    const size_t before = mounts.size();
    std::erase_if(mounts, [&](const Mount& m) {
        return std::find(points.begin(), points.end(), m.point) == points.end();
    });
    // The watcher comes by every half millisecond, so the file is left alone unless a mount was
    // dropped or ListMount added one.
    if (mounts.size() == before && !mountsChanged) {
        return;
    }
    mountsChanged = false;
    // Written beside and renamed over, so that a reader never sees half a table.
    std::ostringstream text;
    int id = 100;
    for (const Mount& m : mounts) {
        // The ids only need to be distinct, so they count up from 100. A first mount might read
        // "100 1 8:17 / /mnt/a rw,relatime - vfat /dev/sdb1 rw".
        text << id++ << " 1 " << m.dev << " / " << m.point << " rw,relatime - vfat /dev/" << m.name
             << " rw\n";
    }
    const fs::path table = root / "proc" / "self" / "mountinfo";
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the rename publishes it.
    std::ofstream(table.string() + ".new") << text.str();
    std::error_code ec;
    fs::rename(table.string() + ".new", table, ec);
}

// --- following the world ---

void Impl::SyncLocked() {
    if (stopping) {
        return;
    }
    WriteMountInfoLocked();
    sim::SimPlayer& player = world->Player();
    // The generation tells one attachment from the next. A player that restarts between two passes
    // looks attached both times, and only this number shows that its nodes must be replaced.
    const uint32_t generation = player.Generation();
    const bool msc = player.IsMscAttached();
    const int luns = msc ? player.LunCount() : 0;
    bool replaced = false;
    // Old disks go before new ones are added below, so a re-enumeration is finished within one
    // pass.
    if (!disks.empty() && (!msc || generation != mscGeneration)) {
        for (auto& [lun, d] : disks) {
            RemoveDisk(&d);
        }
        disks.clear();
        replaced = true;
    }
    if (msc) {
        if (disks.empty()) {
            ++bed->scsiHost;  // a new attachment is a new SCSI host
            mscGeneration = generation;
        }
        // Handles a LUN count that shrank within the same attachment: with luns at 1 and disks 0
        // and 1 on show, disk 0 is refreshed and disk 1 removed. erase() returns the next entry,
        // so the iterator moves on only in the other branch.
        for (auto it = disks.begin(); it != disks.end();) {
            if (it->first >= luns) {
                RemoveDisk(&it->second);
                it = disks.erase(it);
            } else {
                RefreshDisk(&it->second);
                ++it;
            }
        }
        for (int lun = 0; lun < luns; ++lun) {
            if (!disks.count(lun)) {
                AddDisk(lun, generation);
            }
        }
    }
    sim::RecoveryRom& rom = world->Rom();
    const bool waiting = rom.IsWaitingForImage();
    const bool mtp = !waiting && player.IsAttached() && player.State().mode == sim::Mode::Mtp;
    // A player waiting for an image is shown by its ROM, whatever mode its state holds. The value
    // is also Mtp when no USB device is due at all, so it means something only together with
    // `wanted` below.
    const UsbKind kind = !waiting                ? UsbKind::Mtp
                         : rom.RecoversOverHid() ? UsbKind::Hid
                                                 : UsbKind::Recovery;
    const bool wanted = waiting || mtp;
    // The device goes when it is no longer due, has changed kind or belongs to an older
    // generation. While MtpStillAnswering holds, it stays and a later pass tries again; as usb is
    // then still set, no second device is added beside it.
    if (usb && (!wanted || kind != usb->kind || usb->generation != generation) &&
        !MtpStillAnswering()) {
        RemoveUsb();
        replaced = true;
    }
    if (wanted && !usb) {
        AddUsb(kind, generation);
    }
    // One pass counts as one re-enumeration, even when it removed both disks and a USB device.
    if (replaced) {
        Count(&Counts::reenumerations);
    }
}

// --- answering the nodes ---

// The `size` bytes the ioctl's argument points at (a reference to release); null, with the
// ioctl answered EFAULT, when the caller's memory cannot be read.
UMockdevIoctlData* Impl::ResolveArgument(UMockdevIoctlClient* client, size_t size) {
    GError* error = nullptr;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // The argument is an address in the calling program, so its bytes have to be fetched through
    // umockdev and cannot be read directly.
    UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    if (!out) {
        g_clear_error(&error);
        Complete(client, -1, EFAULT);
    }
    return out;
}

// Answers an ioctl whose argument points at `size` bytes with `value`.
void Impl::Answer(UMockdevIoctlClient* client, const void* value, size_t size) {
    UMockdevIoctlData* out = ResolveArgument(client, size);
    // ResolveArgument has already completed the ioctl with EFAULT, and a request must be completed
    // just once.
    if (!out) {
        return;
    }
    // The result has to be in place before Complete, which lets the caller continue. `value` must
    // point at `size` readable bytes.
    std::memcpy(out->data, value, size);
    Complete(client, 0, 0);
    g_object_unref(out);
}

namespace {

// Signals carry a bare Node pointer. The shared reference taken from it is passed on, so that a
// handler that finishes its answer on another thread can keep the node alive after this callback
// has returned.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* raw = static_cast<Impl::Node*>(data);
    const auto node = raw->shared_from_this();
    switch (node->kind) {
        case Impl::NodeKind::Disk:
            return raw->impl->DiskIoctl(node, client);
        case Impl::NodeKind::Usb:
            return raw->impl->UsbIoctl(node, client);
        case Impl::NodeKind::Hidraw:
            // hidraw's own ioctls (report descriptor, raw info) are read from sysfs here.
            Impl::Complete(client, -1, ENOTTY);
            return TRUE;
    }
    return FALSE;
}

gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* raw = static_cast<Impl::Node*>(data);
    const auto node = raw->shared_from_this();
    // Only the hidraw node takes data through write(); disks and USB nodes are driven by ioctls
    // here, so a write to their handler fails with EINVAL.
    if (node->kind != Impl::NodeKind::Hidraw) {
        Impl::Complete(client, -1, EINVAL);
        return TRUE;
    }
    return raw->impl->HidrawWrite(node, client);
}

gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    // Nothing here is read through read(): the ROM sends no input reports.
    Impl::Complete(client, -1, EAGAIN);
    return TRUE;
}

// Runs when a program closes its file or dies. URBs it had not collected hold references of their
// own to the request and, if there is one, to the buffer, and these are released before the entry
// is erased.
void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* raw = static_cast<Impl::Node*>(data);
    std::lock_guard<std::mutex> lock(raw->mutex);
    auto it = raw->clients.find(client);
    if (it == raw->clients.end()) {
        return;
    }
    for (auto& urb : it->second.urbs) {
        if (urb->buffer) {
            g_object_unref(urb->buffer);
        }
        g_object_unref(urb->data);
    }
    raw->clients.erase(it);
}

}  // namespace

// Creates the node's state and ties it to umockdev's handler for `devnode`. The lun and generation
// are stored with the node, so requests arriving later can be matched to the attachment they were
// opened on.
std::shared_ptr<Impl::Node> Impl::Attach(NodeKind kind, const std::string& devnode, int lun,
                                         uint32_t generation, bool recovery) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->impl = this;
    node->devnode = devnode;
    node->lun = lun;
    node->generation = generation;
    node->recovery = recovery;
    node->handler = umockdev_ioctl_base_new();
    // The handlers get a pointer without a reference; the entry in `nodes` made below is what
    // keeps the node alive for them.
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(OnIoctl), node.get());
    g_signal_connect(node->handler, "handle-write", G_CALLBACK(OnWrite), node.get());
    g_signal_connect(node->handler, "handle-read", G_CALLBACK(OnRead), node.get());
    g_signal_connect(node->handler, "client-vanished", G_CALLBACK(OnVanished), node.get());
    GError* error = nullptr;
    // A refusal is recorded as a test failure, but the node is still kept and returned, so callers
    // get no null and Shutdown releases the handler.
    if (!umockdev_testbed_attach_ioctl(testbed, devnode.c_str(), node->handler, &error)) {
        ADD_FAILURE_AT(__FILE__, __LINE__)
            << "cannot attach " << devnode << ": " << TakeError(error);
    }
    nodes.push_back(node);
    return node;
}

// --- the public face ---

std::unique_ptr<UmockdevPlayer> UmockdevPlayer::Make(sim::SimWorld* world, std::string* error,
                                                     Options options) {
    // On failure TheTestbed has already filled in the reason.
    SharedTestbed* bed = TheTestbed(error);
    if (!bed) {
        return nullptr;
    }
    // Devices, mountinfo and node names are shared by the whole testbed, so it holds one player at
    // a time. The claim is made after the last refusal, since nothing would take it back on an
    // early return.
    if (bed->inUse) {
        *error = "another player is in the testbed";
        return nullptr;
    }
    bed->inUse = true;
    auto impl = std::make_unique<Impl>();
    impl->world = world;
    impl->options = options;
    impl->bed = bed;
    impl->testbed = bed->testbed;
    impl->root = bed->root;
    impl->sys = bed->sys;
    // The open counter runs for the whole process, so its value at the start is remembered: with 3
    // then and 5 later, GetCounts reports 2.
    impl->machineDiskOpensBefore = bed->machineDiskOpens;
    {
        // Opening the file empties it. Mounts of an earlier player would otherwise stay listed,
        // because WriteMountInfoLocked does nothing while this player has no mounts.
        std::ofstream(bed->root / "proc" / "self" / "mountinfo").flush();
        // The first pass runs before the watcher exists, so the player's devices are on show by
        // the time Make returns.
        impl->Sync();
    }
    // The Impl stays at the same address when its unique_ptr moves into the UmockdevPlayer, so the
    // thread can keep this pointer.
    Impl* raw = impl.get();
    impl->watcher = std::thread([raw] {
        while (!raw->stopWatcher) {
            raw->Sync();
            std::this_thread::sleep_for(kWatchPeriod);
        }
    });
    return std::unique_ptr<UmockdevPlayer>(new UmockdevPlayer(std::move(impl)));
}

UmockdevPlayer::UmockdevPlayer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

UmockdevPlayer::~UmockdevPlayer() {
    // The bed outlives the Impl, but the pointer to it does not, so it is copied first. inUse is
    // cleared after the Impl is gone, so the next player does not start among the old one's
    // devices.
    SharedTestbed* bed = m_impl->bed;
    m_impl.reset();
    bed->inUse = false;
}

void UmockdevPlayer::Sync() {
    m_impl->Sync();
}

std::string UmockdevPlayer::DiskOf(int lun) {
    // The watcher may change the disks at any moment, so the lookup is locked and the name is
    // returned as a copy that can be out of date soon after.
    std::lock_guard<std::mutex> lock(m_impl->syncMutex);
    auto it = m_impl->disks.find(lun);
    return it == m_impl->disks.end() ? std::string() : it->second.name;
}

std::optional<uint64_t> UmockdevPlayer::PartitionStart(int lun) {
    std::lock_guard<std::mutex> lock(m_impl->syncMutex);
    auto it = m_impl->disks.find(lun);
    // A missing disk and a disk without partitions give the same answer, and front() must not be
    // called on an empty list.
    if (it == m_impl->disks.end() || it->second.partitions.empty()) {
        return std::nullopt;
    }
    return it->second.partitions.front().start;
}

fs::path UmockdevPlayer::Root() const {
    return m_impl->root;
}

bool UmockdevPlayer::ListMount(int lun, int partition, const fs::path& point) {
    std::lock_guard<std::mutex> lock(m_impl->syncMutex);
    auto it = m_impl->disks.find(lun);
    if (it == m_impl->disks.end()) {
        return false;
    }
    // Partition names append the number to the disk's: "sdc" and 1 give "sdc1".
    const std::string name = it->second.name + std::to_string(partition);
    const auto p = std::find_if(it->second.partitions.begin(), it->second.partitions.end(),
                                [&](const Impl::Partition& q) { return q.name == name; });
    if (p == it->second.partitions.end()) {
        return false;
    }
    // The sd driver puts a disk's partitions on the minors after its own: sdb is 8:16, so its
    // first partition is 8:17.
    const auto [major, minor] = DiskNumbers(Impl::IndexOf(it->second.name));
    m_impl->mounts.push_back(
        {point.string(), std::to_string(major) + ":" + std::to_string(minor + partition), name});
    // Adding a mount does not make the list shorter, so without this flag the writer would see no
    // change and leave the table as it was. The call that follows also drops the new entry if the
    // folder is not a real mount point; the result is true even then.
    m_impl->mountsChanged = true;
    m_impl->WriteMountInfoLocked();
    return true;
}

std::vector<uint16_t> UmockdevPlayer::PtpOperations() {
    // The list may grow while a request is being answered on another thread, so it is copied under
    // the lock.
    std::lock_guard<std::mutex> lock(m_impl->countMutex);
    return m_impl->ptpOperations;
}

UmockdevPlayer::Counts UmockdevPlayer::GetCounts() {
    std::lock_guard<std::mutex> lock(m_impl->countMutex);
    Counts counts = m_impl->counts;
    // This one number comes from the bed's own counter, not from the Impl's counts, and is reduced
    // to the opens since Make.
    counts.machineDiskOpens = m_impl->bed->machineDiskOpens - m_impl->machineDiskOpensBefore;
    return counts;
}

}  // namespace krtest
