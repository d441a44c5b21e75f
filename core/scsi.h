#pragma once
// The transport to a player that presents itself as a USB mass-storage device: finding its
// volume (or physical drive) by INQUIRY, open, lock, unlock, dismount, sector access, geometry
// and partition layout, and the one road of every command object (SendDdiApiCommand).
//
// CKrScsi holds what every transport shares; CKrScsi_Nt works on the platform's block devices
// (plat::CurrentBlockDevices()) and hands every request to its one request worker, a thread it
// holds from the first request until the transport is closed (then kept idle for the next
// transport), while the calling thread keeps the progress interface alive. Block devices that
// answer at once (CarriesAtOnce) have each request carried on the calling thread instead.
//
// Threads: one thread uses a transport at a time (the UI thread, the scan thread or an
// initialisation worker). A request that arrives while another is in flight is refused, never
// queued or mixed with it; only the chunk a walk makes ready meanwhile (SendNextOnceDone) is
// queued behind the one in flight, by the thread that sent that one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base.h"
#include "core/byte_array.h"
#include "core/error_codes.h"
#include "plat/block_device.h"

class CKrDdiApi;
class CKrUpdater;

class CKrScsi : public CKrBase {
public:
    // Lock, unlock and dismount are tried this often, with this pause after every failure:
    // another program holding the volume usually lets go within a second.
    static constexpr int kLockAttempts = 10;
    static constexpr uint64_t kLockRetryPauseMs = 100;

    CKrScsi(CKrUpdater* owner, std::string name);
    CKrScsi(const CKrScsi&) = delete;
    CKrScsi& operator=(const CKrScsi&) = delete;
    // Closes the handle when it is neither 0 nor -1.
    ~CKrScsi() override;

    [[nodiscard]] virtual int Open() = 0;
    [[nodiscard]] virtual int Lock(int physical) = 0;
    [[nodiscard]] virtual int LockForFormat(int physical) = 0;
    [[nodiscard]] virtual int ReleaseFormatLock(int physical) = 0;
    [[nodiscard]] virtual int Unlock(int physical) = 0;
    [[nodiscard]] virtual int Close() = 0;
    [[nodiscard]] virtual int Dismount() = 0;
    // Sector access through WRITE(10) / READ(10) commands.
    [[nodiscard]] virtual int WriteSectors(CKrByteArray* data, uint32_t count, uint32_t lba,
                                           uint32_t sectorSize);
    [[nodiscard]] virtual int ReadSectors(CKrByteArray* data, uint32_t count, uint32_t lba,
                                          uint32_t sectorSize);
    [[nodiscard]] virtual int SetDriveLayout(const plat::DiskGeometry* geometry,
                                             uint32_t hiddenSectors);
    [[nodiscard]] virtual int GetDriveGeometry(plat::DiskGeometry* out) = 0;
    [[nodiscard]] virtual int GetDriveLayout(plat::DriveLayout* out);
    [[nodiscard]] virtual int FindPhysicalDrive(int index, int updaterMode);
    [[nodiscard]] virtual int FindVolume(int index, int updaterMode) = 0;
    // Builds the command, sends it with a reply of its asked size and hands the reply over to the
    // command, which adopts it (data-out commands: 0 once the transfer succeeded). The reply is
    // made without filling it: SendCommand leaves in it only bytes the device sent.
    [[nodiscard]] virtual int SendDdiApiCommand(CKrDdiApi* command);
    // As SendDdiApiCommand, running `meanwhile` once on this thread: while the request is on its
    // way where the transport carries it off this thread (the next chunk is made ready behind
    // the wire), right after the device answered where it carries the request on this thread,
    // else once the request has ended. The request's bytes are fixed before it runs;
    // `meanwhile` touches neither them nor this transport.
    [[nodiscard]] int SendDdiApiCommandMeanwhile(CKrDdiApi* command,
                                                 const std::function<void()>& meanwhile);
    // From the work for meanwhile of a request: `command`, whose bytes are now fixed, is the
    // next one this transport sends. Where the transport carries requests off this thread it
    // goes to the device the moment the request in flight has ended well and its reply passes
    // `check` (when given), and never otherwise, so that the wire does not wait for this
    // thread. `check` gets the reply's bytes and how many came; it runs on the transport's
    // worker and reads nothing another thread changes meanwhile. The caller then sends the
    // command with SendDdiApiCommand as any other (the one road, its log line and its answer),
    // and sends no other command first unless the request in flight failed; else it calls
    // ForgetNext first. The command is neither changed nor destroyed until then.
    using ReplyCheck = std::function<bool(const uint8_t* data, uint32_t received)>;
    void SendNextOnceDone(CKrDdiApi* command, ReplyCheck check = {});
    // The command SendNextOnceDone was given is not going to be sent: waits for it if it went
    // and forgets it. Nothing when there is none.
    void ForgetNext();
    // On success every byte left in dataIn is one the device sent (or, for a transport that does
    // not learn how many came, a zero it put there); on failure dataIn is not to be read.
    [[nodiscard]] virtual int SendCommand(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                                          CKrByteArray* dataIn, int timeoutSeconds) = 0;

    CKrUpdater* GetUpdater() const { return m_owner; }
    // Sends CKrGetProtocolVersion and stores reply byte 0 through the pointer; a reply without
    // that byte is the command's error, and the byte is then left as it was.
    [[nodiscard]] int GetProtocolVersion(uint8_t* version);
    // Sends CKrGetLogicalMediaInfo type 9; the flag is reply byte 0 != 0.
    [[nodiscard]] int GetMediaInfoType9(bool* flag);
    // Replaces the stored sense bytes of the last SCSI-status failure.
    void SetSenseData(const uint8_t* data, uint8_t length);
    // The text for the stored sense data: the device's error text when the sense key byte is 9
    // and the device sent its 16-bit error code; else the raw bytes.
    std::wstring GetSenseText() const;
    // The device error code of the stored sense (sense byte 2 exactly 9 and bytes 12-13
    // present); false otherwise.
    bool GetSenseDeviceErrorCode(uint16_t* code) const;
    const CKrByteArray* GetSense() const { return m_sense.get(); }

    wchar_t GetDriveLetter() const { return m_driveLetter; }
    void SetDriveLetter(wchar_t letter) { m_driveLetter = letter; }
    plat::DevHandle GetHandle() const { return m_handle; }
    bool IsOpen() const { return m_handle != plat::kInvalidHandle && m_handle != 0; }
    uint8_t GetProtocolVersionByte() const { return m_protocolVersion; }
    // After a reset the device is gone: the handle is marked closed without a Close. Here the
    // platform handle is released too, so that the system can free the vanished disk.
    virtual void AbandonHandle();

    wchar_t m_driveLetter = 0;
    plat::DevHandle m_handle = plat::kInvalidHandle;
    std::unique_ptr<CKrByteArray> m_sense;
    CKrUpdater* m_owner;
    uint8_t m_protocolVersion = 0;

protected:
    // The expected INQUIRY vendor and product strings of a mode.
    static void ExpectedStrings(CKrUpdater* owner, int updaterMode, std::string* vendor,
                                std::string* product);
    // Lets the engine's error record take this object with its codes, then clears them.
    [[nodiscard]] int Record(int code, int systemError);
    void Log(const std::wstring& line) const { KrEngineLog(m_owner, line); }
    // Runs the work SendDdiApiCommandMeanwhile was given, once; nothing when there is none.
    void RunMeanwhile();
    // SendNextOnceDone's part in the transport: true when the request of this command block
    // (its reply, made for it alone, in `dataIn`) will follow the one in flight once that one
    // has ended well and passed `check` (a transport that carries requests on the calling
    // thread has nothing in flight by then: false).
    [[nodiscard]] virtual bool QueueNextRequest(CKrByteArray* commandBuffer, int cdbLength,
                                                int dataOut, CKrByteArray* dataIn,
                                                int timeoutSeconds, ReplyCheck check);
    // The request QueueNextRequest queued is not going to be sent: the one before it failed.
    virtual void ForgetNextRequest() {}

private:
    const std::function<void()>* m_meanwhile = nullptr;
    // The command SendNextOnceDone built and queued, until it is sent, and its reply.
    const CKrDdiApi* m_builtAhead = nullptr;
    std::unique_ptr<CKrByteArray> m_aheadReply;
};

// The one road of a command a creator sends, built on its caller's stack: the command's own
// construction error, else -26 without a transport, else what `place` makes of it (the data or
// version behind the command block), else the send's error, else what `read` makes of the
// reply.
struct KrNoStep {
    template <typename Command>
    int operator()(Command&) const {
        return 0;
    }
};

template <typename Command, typename Read, typename Place = KrNoStep>
[[nodiscard]] int KrSendAndRead(CKrScsi* transport, Command& command, Read read, Place place = {}) {
    if (const int r = command.GetLastError(); r != 0) {
        return r;
    }
    if (!transport) {
        return kErrDeviceNotInitialized;
    }
    if (const int r = place(command); r != 0) {
        return r;
    }
    if (const int r = transport->SendDdiApiCommand(&command); r != 0) {
        return r;
    }
    return read(command);
}

// A command whose reply is not read.
template <typename Command>
[[nodiscard]] int KrSend(CKrScsi* transport, Command& command) {
    return KrSendAndRead(transport, command, KrNoStep{});
}

// A command with data or a version placed behind its block; no reply is read.
template <typename Command, typename Place>
[[nodiscard]] int KrPlaceAndSend(CKrScsi* transport, Command& command, Place place) {
    return KrSendAndRead(transport, command, KrNoStep{}, place);
}

class CKrScsi_Nt : public CKrScsi {
public:
    // How often the calling thread, asleep while a request runs, wakes to keep the display alive:
    // on the wall clock, since the display is a person's, however fast the device's time runs.
    static constexpr std::chrono::milliseconds kPumpSlice{10};
    static constexpr int kMaxPhysicalDrives = 100;

    explicit CKrScsi_Nt(CKrUpdater* owner, std::string name = "CKrScsi_Nt");
    // Waits for a request still in flight before the handle goes.
    ~CKrScsi_Nt() override;

    [[nodiscard]] int Open() override;
    [[nodiscard]] int Lock(int physical) override;
    [[nodiscard]] int LockForFormat(int physical) override;
    [[nodiscard]] int ReleaseFormatLock(int physical) override;
    [[nodiscard]] int Unlock(int physical) override;
    [[nodiscard]] int Close() override;
    [[nodiscard]] int Dismount() override;
    [[nodiscard]] int WriteSectors(CKrByteArray* data, uint32_t count, uint32_t lba,
                                   uint32_t sectorSize) override;
    [[nodiscard]] int ReadSectors(CKrByteArray* data, uint32_t count, uint32_t lba,
                                  uint32_t sectorSize) override;
    [[nodiscard]] int SetDriveLayout(const plat::DiskGeometry* geometry,
                                     uint32_t hiddenSectors) override;
    [[nodiscard]] int GetDriveGeometry(plat::DiskGeometry* out) override;
    [[nodiscard]] int GetDriveLayout(plat::DriveLayout* out) override;
    // Opens the physical drive that holds volume `index` (counted as FindVolume counts them)
    // and leaves it open; -22 when there is no such volume or its disk answers other than as the
    // player. A protocol-version read of the volume or an INQUIRY of the disk that fails on the
    // transport returns that failure's code (-23 with its sense, -25).
    [[nodiscard]] int FindPhysicalDrive(int index, int updaterMode) override;
    [[nodiscard]] int FindVolume(int index, int updaterMode) override;
    // One request on the open handle (opened first when closed). -25 when the control call
    // failed, when the request worker cannot be started, or when another thread's request is
    // still in flight on this transport.
    [[nodiscard]] int SendCommand(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                                  CKrByteArray* dataIn, int timeoutSeconds) override;
    void AbandonHandle() override;

    // The letters 'A' to 'Z' in use, in order.
    std::wstring GetDriveLetters() const;

    static constexpr uint32_t kMaxCdbLength = 16;

    // One request as the request worker carries it: the command block, where its data lies, the
    // device's answer and the control call's result.
    struct PassThrough {
        uint8_t cdb[kMaxCdbLength] = {};
        plat::ScsiRequest request;
        plat::ScsiReply reply;
        plat::DevHandle handle = plat::kInvalidHandle;
        plat::SysResult result;
        // The transfer's bytes when they go through a buffer of the request's own.
        std::vector<uint8_t> own;
        // The worker's, under its lock, from the hand-over on: the request has ended (or was
        // dropped behind one that failed, never reaching the device), and whether it failed.
        bool ended = false;
        bool failed = false;
    };
    // The request in flight: set while the request worker carries it, null otherwise.
    PassThrough* m_passThrough = nullptr;

protected:
    // Carries one request to the device off the calling thread: the request worker makes the
    // blocking call while this thread does the work the caller gave it for meanwhile and steps
    // the progress by 0 (what the display owes is done while the device works), then sleeps,
    // waking every kPumpSlice to step by 0 again so that the display stays alive.
    // There is no time-out of the host's own: the device's time-out in the request bounds the call.
    // Not ok: the control call failed, or the worker could not be started (EAGAIN). Block devices
    // that answer at once get the call on this thread, followed by the work for meanwhile; no
    // worker is started for them. The benchmarks' inline baseline carries the request on the
    // calling thread too.
    virtual plat::SysResult CarryRequest(PassThrough* request);

private:
    class RequestWorker;
    struct WorkerShelf;
    // The process's one idle worker, which the next transport without one takes before it
    // starts a thread. Any thread.
    static WorkerShelf& TheShelf();

    // Lets the worker go: onto the shelf when it is idle and the shelf is empty, else away once
    // a request in flight (another thread's) has ended. The next request takes the shelf's
    // worker or starts a new one. Close, AbandonHandle, the end of FindVolume and the destructor
    // do so; a handle given up inside a search or for the physical drive keeps the worker.
    void StopWorker();
    // INQUIRY on the open handle and the test of its answer: *matches when it is the expected
    // device; the request's error when it failed.
    [[nodiscard]] int Inquire(const std::string& vendor, const std::string& product, bool* matches);
    // Inquire's answer alone: false for a failed request too.
    bool InquiryMatches(const std::string& vendor, const std::string& product);
    // The letter of volume `index` into *letter: the index-th removable volume whose INQUIRY
    // matches the mode, taken when it is a limited player or answers media information type
    // 9; the protocol version it reports goes to *protocol. *letter 0 when none. The error of
    // a protocol-version read that fails, else 0. Leaves no handle open.
    int WalkVolumes(int index, int updaterMode, uint8_t* protocol, wchar_t* letter);
    // The letter of volume `index`, counted as FindVolume counts the volumes, without touching
    // the protocol version or the selected letter. 0 when none.
    wchar_t LocateVolume(int index, int updaterMode);
    // Runs a volume-control call up to kLockAttempts times.
    template <typename Call>
    [[nodiscard]] int Retry(Call call, int failureCode);
    void CloseHandleIfOpen();
    // The steps of SendCommand: the request's block and where its data lies (its `own` buffer,
    // when it goes through one; dataIn may be null for a data-out request), its line in the log,
    // the answer's failures recorded with their sense, and the reply handed over in the caller's
    // buffer.
    [[nodiscard]] int PrepareRequest(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                                     CKrByteArray* dataIn, int timeoutSeconds, PassThrough* block);
    void LogRequest(const PassThrough& block, int timeoutSeconds) const;
    [[nodiscard]] int CheckAnswer(const PassThrough& block);
    [[nodiscard]] int DeliverReply(const PassThrough& block, int dataOut, CKrByteArray* dataIn);
    // Waits for the request the worker carries or was given to carry, keeping the display alive.
    plat::SysResult AwaitRequest(PassThrough* request);
    // The request queued behind the one in flight, carried by now: its block for the send of
    // `commandBuffer`, else null (none queued, or it is another command's).
    PassThrough* TakeQueued(const CKrByteArray* commandBuffer);
    // A queued request that is not sent as it should be: waits for it to end if it went, then
    // forgets it.
    void SettleQueued();
    bool QueueNextRequest(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                          CKrByteArray* dataIn, int timeoutSeconds, ReplyCheck check) override;
    void ForgetNextRequest() override;

    std::unique_ptr<RequestWorker> m_worker;
    // The blocks of the request in flight and the one queued behind it, made once and used in
    // turn.
    std::unique_ptr<PassThrough> m_blocks[2];
    int m_nextBlock = 0;
    // The request queued behind the one in flight and its command block, until it is sent.
    PassThrough* m_queued = nullptr;
    const CKrByteArray* m_queuedBuffer = nullptr;
    // Set while a request is inside SendCommand: a second one at the same time is refused.
    std::atomic<bool> m_sending{false};
    // The handle Lock last locked, until Unlock releases it: an unlock of any other handle has
    // nothing to release.
    plat::DevHandle m_lockedHandle = plat::kInvalidHandle;
};

// Case-insensitive prefix comparison of an INQUIRY field with an expected text over the text's
// length; a NUL in the field stops the match.
bool KrInquiryFieldMatches(const uint8_t* field, uint32_t fieldLength, const std::string& expected);
