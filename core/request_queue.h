#pragma once
// The road of a transport that carries its requests off the calling thread: the two records its
// requests use in turn (the request in flight and the one queued behind it), who holds the road,
// and the policy of the queue of one. A request is queued only behind one the worker carries,
// and one at a time; the command begun next takes it when it was queued for exactly that
// command, with the command block it still holds; anything else settles it first (waits for it
// if it went, then forgets it), and so does a walk that ends early.
// Threads: the road is taken by one thread at a time (Begin and Forget, from any thread); the
// records are that thread's until it gives the road back (Give), and the worker reads and sets
// a block's flags under its own lock.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/byte_array.h"
#include "core/request_worker.h"

class CKrDdiApi;

// One request of the road: the command it was built for (null for a request of bare buffers),
// the reply made for it until the command adopts it, the block the worker carries, and where it
// stands.
struct KrRequest {
    enum class State : uint8_t {
        kFree,      // in no use
        kQueued,    // with the worker behind the request in flight, not yet begun
        kInFlight,  // begun: from the start of its request until its answer is taken
    };
    State state = State::kFree;
    const CKrDdiApi* command = nullptr;
    std::unique_ptr<CKrByteArray> reply;
    KrPassThrough block;
};

class KrRequestQueue {
public:
    KrRequestQueue() = default;
    KrRequestQueue(const KrRequestQueue&) = delete;
    KrRequestQueue& operator=(const KrRequestQueue&) = delete;

    // Takes the road for `command` and returns its record, in flight from now on: the request
    // queued for it when it was queued for this command and its command block is still the one
    // that went (*queued true: built, its reply made, with the worker already); else a record
    // with nothing in it, whatever was queued settled first on `worker`. Null while the road is
    // held: one request at a time, and a request from another thread never meets this one.
    [[nodiscard]] KrRequest* Begin(const CKrDdiApi* command, KrRequestWorker* worker, bool* queued);
    // The record in flight when it is `command`'s; null when another command's (or none) is: that
    // one stays in flight, since its own end still comes.
    [[nodiscard]] KrRequest* End(const CKrDdiApi* command);
    // The request in flight is done (its reply adopted or dropped) and the road is free; what is
    // queued stays queued.
    void Give();

    // A record to queue behind the request in flight: null unless the worker carries that one
    // and nothing is queued yet.
    [[nodiscard]] KrRequest* Spare();
    // `spare`, its block prepared for `next` with `reply`, goes to `worker` behind the request in
    // flight, to be carried the moment that one has ended well and passes `check` (when given).
    // False when it did not go: the record stays free and the reply goes.
    [[nodiscard]] bool Hold(KrRequest* spare, const CKrDdiApi* next,
                            std::unique_ptr<CKrByteArray> reply, KrRequestWorker* worker,
                            KrRequestWorker::RequestCheck check);

    // The road's holder: a queued request that will not be begun is waited out on `worker` if
    // it went (it may still be filling its reply) and forgotten. Nothing when none is queued.
    void Settle(KrRequestWorker* worker);
    // The same from outside a request: takes the road when it is free, settles and gives it
    // back. False while another thread holds the road (its own request settles what is queued).
    [[nodiscard]] bool Forget(KrRequestWorker* worker);

    // The holder's: the request in flight, null when none.
    [[nodiscard]] const KrRequest* InFlight() const;

private:
    KrRequest* Find(KrRequest::State state);
    const KrRequest* Find(KrRequest::State state) const;
    static void Free(KrRequest* request);

    KrRequest m_requests[2];
    std::atomic<bool> m_held{false};
};
