#pragma once
// The root object of the updater core, the service interfaces the application implements, the
// array template every array of the program is built on, and the common base of the devices.
#include <atomic>
#include <cstdint>
#include <new>
#include <string>

class CKrUpdater;
class CKrConfigInfo;
namespace plat {
class Event;
}

// Every object carries its own last error (0 success, negative program code), the system error
// of its last failure and its class name. Failures travel as return values; a constructor that
// fails leaves its code here and the creator asks for it at once.
class CKrBase {
public:
    explicit CKrBase(std::string name) : m_name(std::move(name)) {}
    CKrBase(const CKrBase&) = default;
    CKrBase& operator=(const CKrBase&) = default;
    virtual ~CKrBase() = default;

    [[nodiscard]] virtual int GetLastError() const { return m_lastError; }
    [[nodiscard]] virtual int GetSystemLastError() const { return m_systemError; }
    std::string GetName() const { return m_name; }

protected:
    int32_t m_lastError = 0;
    int32_t m_systemError = 0;
    std::string m_name;
};

// The string and error-text service.
class CKrBaseToResource : public CKrBase {
public:
    CKrBaseToResource() : CKrBase("CKrResource") {}
    [[nodiscard]] virtual int GetDeviceErrorString(int deviceCode, std::wstring* text,
                                                   int useErrorLanguage) = 0;
    [[nodiscard]] virtual int LoadString(int stringId, std::wstring* text) = 0;
};

// The log: one line per call.
//
// Threads: Log is called from several threads at once. The engine's thread logs while a worker
// of the core sends a command on its behalf (every SCSI request is logged by the thread that
// sends it, and the long Janus and data-store initialisations send from a worker of their own
// while the engine's thread goes on logging), and the application logs from its dialog and
// scan threads. Every implementation must take concurrent calls; each call is one whole line
// that never mixes with another.
class CKrBaseToLogger : public CKrBase {
public:
    CKrBaseToLogger() : CKrBase("CKrBaseToLogger") {}
    [[nodiscard]] virtual int Log(std::wstring text) {
        (void)text;
        return 0;
    }
    // Whether an entry goes anywhere; a caller may leave out the lines that cost to format
    // when none does. The same answer for the logger's whole life, from any thread.
    virtual bool Writes() const { return true; }
};

// The command-line options the core asks for.
class CKrBaseToCmdLineProcessor : public CKrBase {
public:
    CKrBaseToCmdLineProcessor() : CKrBase("CKrBaseToCmdLineProcessor") {}
    virtual int IsFat16() { return 0; }
};

namespace kr_testing {
// Makes the next `count` array allocations fail, so that the out-of-memory paths can be tested.
void FailNextArrayAllocations(int count);
bool TakeArrayAllocationFailure();
}  // namespace kr_testing

// Asks an array for elements that are not set to zero first: for a buffer whose every element
// is written before anything reads it (a chunk of sector data, a reply the device fills).
struct KrUnfilled {};
inline constexpr KrUnfilled kKrUnfilled{};

// A fixed-size array of values. Index errors give -2; a buffer that cannot be allocated leaves
// the array empty with -1 as its last error.
template <typename T>
class CKrArray : public CKrBase {
public:
    // Element counts from here on count as an allocation failure for the 4-byte element types.
    static constexpr uint32_t kMaxWideCount = 0x40000000u;

    CKrArray(uint32_t count, std::string name) : CKrBase(std::move(name)) {
        (void)Allocate(count);  // the creator tests GetLastError
    }
    // The elements are left as the allocator gives them.
    CKrArray(uint32_t count, std::string name, KrUnfilled) : CKrBase(std::move(name)) {
        (void)Allocate(count, false);  // the creator tests GetLastError
    }
    CKrArray(const CKrArray&) = delete;
    CKrArray& operator=(const CKrArray&) = delete;
    ~CKrArray() override { Free(); }

    virtual uint32_t GetCount() const { return m_count; }

    [[nodiscard]] virtual int GetAt(uint32_t index, T* out) const {
        if (index >= m_count) {
            return -2;
        }
        *out = m_data[index];
        return 0;
    }

    virtual T* ElementAt(uint32_t index) { return index < m_count ? &m_data[index] : nullptr; }

    [[nodiscard]] virtual int SetAt(uint32_t index, T value) {
        if (index >= m_count) {
            return -2;
        }
        m_data[index] = value;
        return 0;
    }

    [[nodiscard]] virtual int ZeroAll() {
        const uint32_t n = GetCount();
        for (uint32_t i = 0; i < n; ++i) {
            m_data[i] = T{};
        }
        return 0;
    }

    [[nodiscard]] virtual int Fill(T value) {
        const uint32_t n = GetCount();
        for (uint32_t i = 0; i < n; ++i) {
            m_data[i] = value;
        }
        return 0;
    }

    [[nodiscard]] virtual int Reverse() {
        const uint32_t n = GetCount();
        CKrArray<T> temp(n, "CKrArray");
        if (temp.CKrBase::GetLastError() != 0) {
            return -1;  // nothing changed: a failed copy must not overwrite the elements
        }
        for (uint32_t i = 0; i < n; ++i) {
            T value{};
            (void)GetAt(n - 1 - i, &value);  // index is in range
            (void)temp.SetAt(i, value);
        }
        for (uint32_t j = 0; j < n; ++j) {
            T value{};
            (void)temp.GetAt(j, &value);
            (void)SetAt(j, value);
        }
        return 0;
    }

    [[nodiscard]] virtual int SetSize(uint32_t count) {
        Free();
        return Allocate(count);
    }

    [[nodiscard]] virtual int RemoveAll() {
        Free();
        return 0;
    }

    T* Data() { return m_data; }
    const T* Data() const { return m_data; }

protected:
    [[nodiscard]] int Allocate(uint32_t count, bool zeroed = true) {
        m_data = nullptr;
        m_count = 0;
        const bool tooMany = sizeof(T) > 1 && count >= kMaxWideCount;
        if (tooMany || kr_testing::TakeArrayAllocationFailure()) {
            m_lastError = -1;
            return -1;
        }
        if (count != 0) {
            m_data = zeroed ? new (std::nothrow) T[count]() : new (std::nothrow) T[count];
            if (!m_data) {
                m_lastError = -1;
                return -1;
            }
        }
        m_count = count;
        m_lastError = 0;
        return 0;
    }

    void Free() {
        delete[] m_data;
        m_data = nullptr;
        m_count = 0;
    }

    T* m_data = nullptr;
    uint32_t m_count = 0;
};

// A pointer array that owns its elements: they are deleted when the array goes away, is resized
// or emptied, so that no element is ever lost.
template <typename T>
class CKrOwningPtrArray : public CKrArray<T*> {
public:
    CKrOwningPtrArray(uint32_t count, std::string name) : CKrArray<T*>(count, std::move(name)) {}
    ~CKrOwningPtrArray() override { DeleteElements(); }

    [[nodiscard]] int SetSize(uint32_t count) override {
        DeleteElements();
        return CKrArray<T*>::SetSize(count);
    }
    [[nodiscard]] int RemoveAll() override {
        DeleteElements();
        return CKrArray<T*>::RemoveAll();
    }

protected:
    void DeleteElements() {
        for (uint32_t i = 0; i < this->m_count; ++i) {
            delete this->m_data[i];
            this->m_data[i] = nullptr;
        }
    }
};

class CKrIntArray : public CKrArray<int> {
public:
    explicit CKrIntArray(uint32_t count, std::string name = "CKrIntArray")
        : CKrArray<int>(count, std::move(name)) {}
};

// The common base of the device classes the engine owns.
class CKrProgress;
class CKrError;

// The engine's services for every object that holds its engine, written once, so that no object
// reaches into the engine's members: the line goes to the engine's log, the progress is the
// engine's, failures go to its error record. Without an engine (objects made on their own, in
// tests) nothing is logged, the progress shows nothing, there is no record and no mode, and no
// configuration, options, log or cancel event either.
void KrEngineLog(const CKrUpdater* engine, const std::wstring& line);
// True when a line would reach a log: formatting one that goes nowhere costs more than a quick
// device answer.
bool KrEngineLogs(const CKrUpdater* engine);
CKrProgress& KrEngineProgress(const CKrUpdater* engine);
// Steps the engine's progress by 0 while this thread waits for the device: it only keeps the
// display alive (its answer, the cancel, is for the engine's own waits).
void KrKeepDisplayAlive(const CKrUpdater* engine);
// The engine's error record, or null.
CKrError* KrEngineErrors(const CKrUpdater* engine);
// The string and error-text service, or null.
CKrBaseToResource* KrEngineResource(const CKrUpdater* engine);
// The mode the engine found the player in (0, none, without an engine).
int KrEngineMode(const CKrUpdater* engine);
// The configuration (its drive table and settings), or null.
CKrConfigInfo* KrEngineConfig(const CKrUpdater* engine);
// The command-line options, or null.
CKrBaseToCmdLineProcessor* KrEngineOptions(const CKrUpdater* engine);
// The log itself, for code that hands it on, or null; a line goes through KrEngineLog.
CKrBaseToLogger* KrEngineLogger(const CKrUpdater* engine);
// The event that cancels the engine's waits, or null (none set: nothing cancels them).
plat::Event* KrEngineCancelEvent(const CKrUpdater* engine);

class CKrDevice : public CKrBase {
public:
    CKrDevice(CKrUpdater* owner, std::string name) : CKrBase(std::move(name)), m_owner(owner) {}
    CKrUpdater* GetUpdater() const { return m_owner; }

protected:
    CKrUpdater* m_owner;
};
