#pragma once
// The transport to a player that presents itself as a USB mass-storage device: finding its
// volume (or physical drive) by INQUIRY, open, lock, unlock, dismount, sector access, geometry
// and partition layout, and the one road of every command object (SendDdiApiCommand).
//
// CKrScsi holds what every transport shares; CKrScsi_Nt works on the platform's block devices
// (plat::CurrentBlockDevices()) and hands every request to its one request worker
// (core/request_worker.h), a thread it holds from the first request until the transport is
// closed (then kept idle for the next transport), while the calling thread keeps the progress
// interface alive. Block devices that answer at once (CarriesAtOnce) have each request carried
// on the calling thread instead.
//
// A walk of many commands (the sector chunks of a drive) asks and the transport answers: it
// begins a command, makes its next one ready and queues it while the first is on its way
// (core/request_queue.h, the queue of one), then ends the first and begins the queued one. Of
// the walk's code the transport runs only the check a queued request carries, as the request
// before it ends.
//
// Threads: one thread uses a transport at a time (the UI thread, the scan thread or an
// initialisation worker); every member is that thread's. A request that arrives while another
// is in flight (from another thread, or one the device never ends) is refused before it touches
// the transport, never queued or mixed with it; only the command a walk queues behind the one
// in flight (QueueDdiApiCommand) follows it, queued by the thread that began that one. The
// request worker and the shelf of idle workers say their own threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base.h"
#include "core/byte_array.h"
#include "core/error_codes.h"
#include "core/request_queue.h"
#include "core/request_worker.h"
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
    // The same road in halves, for a walk that makes its next command ready while one is on
    // its way. BeginDdiApiCommand builds the command, writes its line in the log and starts its
    // request; a nonzero result is its failure, and the command is not ended. Until
    // EndDdiApiCommand the caller may do its own work (touching neither the command nor this
    // transport but through QueueDdiApiCommand); EndDdiApiCommand waits for the answer, keeping
    // the display alive, and hands the reply over: the command's result as SendDdiApiCommand
    // gives it. A transport that carries requests on the calling thread has the answer by the
    // time BeginDdiApiCommand returns, and looks at it in EndDdiApiCommand.
    [[nodiscard]] virtual int BeginDdiApiCommand(CKrDdiApi* command);
    [[nodiscard]] virtual int EndDdiApiCommand(CKrDdiApi* command);
    // Between the two halves: `next`, whose bytes are now fixed, is the command the caller
    // begins once this one has ended. Where the transport carries requests off this thread it
    // goes to the device the moment the request in flight has ended well and its reply passes
    // `check` (when given), and never otherwise, so that the wire does not wait for this
    // thread. `check` gets the reply's bytes and how many came; it runs on the transport's
    // worker and reads nothing another thread changes meanwhile. True when it was queued so;
    // the caller then begins it as any other command (its log line and its answer), and begins
    // no other command first unless the one in flight failed; else it calls ForgetNext first.
    // The command is neither changed nor destroyed until then.
    using ReplyCheck = std::function<bool(const uint8_t* data, uint32_t received)>;
    [[nodiscard]] virtual bool QueueDdiApiCommand(CKrDdiApi* next, ReplyCheck check = {});
    // The command QueueDdiApiCommand took is not going to be begun: waits for it if it went and
    // forgets it. Nothing when there is none.
    virtual void ForgetNext() {}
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
    // One command on the open handle (opened first when closed), its request carried off this
    // thread. -25 when the control call failed, when the request worker cannot be started, or
    // when another thread's request is still in flight on this transport.
    [[nodiscard]] int BeginDdiApiCommand(CKrDdiApi* command) override;
    [[nodiscard]] int EndDdiApiCommand(CKrDdiApi* command) override;
    [[nodiscard]] bool QueueDdiApiCommand(CKrDdiApi* next, ReplyCheck check = {}) override;
    void ForgetNext() override;
    // One request on the open handle, as a command's: both halves at once.
    [[nodiscard]] int SendCommand(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                                  CKrByteArray* dataIn, int timeoutSeconds) override;
    void AbandonHandle() override;

    // The letters 'A' to 'Z' in use, in order.
    std::wstring GetDriveLetters() const;

    static constexpr uint32_t kMaxCdbLength = kKrMaxCdbLength;
    using PassThrough = KrPassThrough;
    // The block of the request in flight, from the start of its request until its answer is
    // taken; null otherwise. The calling thread's.
    const PassThrough* InFlight() const;

protected:
    // Starts one request to the device off the calling thread: the request worker makes the
    // blocking call while this thread goes on; the end of the command waits for it
    // (AwaitRequest). False then. True when the request has been carried on this thread (its
    // result in request->result): block devices that answer at once get the call here, and no
    // worker is started for them; a worker that could not be started (EAGAIN) is a failed call.
    // The benchmarks' inline baseline carries the request on the calling thread too.
    // There is no time-out of the host's own: the device's time-out in the request bounds the call.
    virtual bool CarryRequest(PassThrough* request);

private:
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
    [[nodiscard]] int WalkVolumes(int index, int updaterMode, uint8_t* protocol, wchar_t* letter);
    // The letter of volume `index`, counted as FindVolume counts the volumes, without touching
    // the protocol version or the selected letter. 0 when none.
    wchar_t LocateVolume(int index, int updaterMode);
    // WriteSectors and ReadSectors: count x sectorSize bytes between the start of data and the
    // device at lba, over as many calls of the block devices as it takes. -37 or -36 with the
    // system's error when a call fails or a write moves nothing.
    [[nodiscard]] int TransferSectors(bool write, CKrByteArray* data, uint32_t count, uint32_t lba,
                                      uint32_t sectorSize);
    // Runs a volume-control call up to kLockAttempts times.
    template <typename Call>
    [[nodiscard]] int Retry(Call call, int failureCode);
    void CloseHandleIfOpen();
    // The halves of a request on the road's record `request`, in flight already (KrRequestQueue::
    // Begin). StartRequest: the handle opened when closed, the request's block prepared (unless
    // `queued`: it went to the worker with its block already), its line in the log, the request
    // started. FinishRequest: the request awaited, its answer checked and the reply handed over
    // in dataIn.
    [[nodiscard]] int StartRequest(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                                   CKrByteArray* dataIn, int timeoutSeconds, KrRequest* request,
                                   bool queued);
    [[nodiscard]] int FinishRequest(KrRequest* request, int dataOut, CKrByteArray* dataIn);
    // The steps of a request: its block and where its data lies (its `own` buffer, when it goes
    // through one; dataIn may be null for a data-out request), its line in the log, the answer's
    // failures recorded with their sense, and the reply handed over in the caller's buffer.
    [[nodiscard]] int PrepareRequest(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                                     CKrByteArray* dataIn, int timeoutSeconds, PassThrough* block);
    void LogRequest(const PassThrough& block, int timeoutSeconds) const;
    [[nodiscard]] int CheckAnswer(const PassThrough& block);
    [[nodiscard]] int DeliverReply(const PassThrough& block, int dataOut, CKrByteArray* dataIn);
    // Waits for the request the worker carries or was given to carry, keeping the display alive:
    // it steps the progress by 0 at once (what the display owes is done while the device works),
    // then sleeps, waking every kPumpSlice to step by 0 again.
    plat::SysResult AwaitRequest(PassThrough* request);
    // The worker of this transport: its own, the shelf's, or a new one; null when none starts.
    KrRequestWorker* Worker();

    std::unique_ptr<KrRequestWorker> m_worker;
    // The request in flight and the one queued behind it, and who holds the road: a second
    // request while one is in flight is refused.
    KrRequestQueue m_queue;
    // The handle Lock last locked, until Unlock releases it: an unlock of any other handle has
    // nothing to release.
    plat::DevHandle m_lockedHandle = plat::kInvalidHandle;
};

// Case-insensitive prefix comparison of an INQUIRY field with an expected text over the text's
// length; a NUL in the field stops the match.
bool KrInquiryFieldMatches(const uint8_t* field, uint32_t fieldLength, const std::string& expected);
