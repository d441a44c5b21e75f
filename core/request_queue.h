#pragma once
// The queue of one of a transport that carries its requests off the calling thread: the two
// request blocks that the request in flight and the one queued behind it use in turn, the
// reply of the command in flight, and the queued request with the command it was built for and
// that command's reply, until the command is sent or the request forgotten.
// Threads: the transport's calling thread alone (the worker reads and sets a block's flags
// under its own lock).
#include <memory>

#include "core/byte_array.h"
#include "core/request_worker.h"

class CKrDdiApi;

class KrRequestQueue {
public:
    KrRequestQueue() = default;
    KrRequestQueue(const KrRequestQueue&) = delete;
    KrRequestQueue& operator=(const KrRequestQueue&) = delete;

    // A block for the next request, never `busy` (the one in flight); made when first needed.
    // Null without memory.
    KrPassThrough* NextBlock(const KrPassThrough* busy);

    // The command whose request is in flight and its reply, until EndReply takes them back.
    void BeginReply(const CKrDdiApi* command, std::unique_ptr<CKrByteArray> reply);
    // The reply of `command`, in flight; null when another command (or none) is.
    std::unique_ptr<CKrByteArray> EndReply(const CKrDdiApi* command);

    // `block` went to the worker behind the one in flight, built for `command` with `reply`.
    void Hold(const CKrDdiApi* command, std::unique_ptr<CKrByteArray> reply, KrPassThrough* block);
    bool HoldsOne() const { return m_queued != nullptr; }
    // The queued request of `command` and its reply, when `command` is the one it was built for
    // and its command block is still the one that went; else null (and the request stays).
    KrPassThrough* Take(const CKrDdiApi* command, std::unique_ptr<CKrByteArray>* reply);
    // Forgets the queued request: its block, for the caller to wait out before the reply goes,
    // and its reply; null when none is queued.
    KrPassThrough* Drop(std::unique_ptr<CKrByteArray>* reply);

private:
    std::unique_ptr<KrPassThrough> m_blocks[2];
    int m_nextBlock = 0;
    const CKrDdiApi* m_inFlight = nullptr;
    std::unique_ptr<CKrByteArray> m_inFlightReply;
    KrPassThrough* m_queued = nullptr;
    const CKrDdiApi* m_queuedCommand = nullptr;
    std::unique_ptr<CKrByteArray> m_queuedReply;
};
