#pragma once

// Clang's thread-safety attributes (-Wthread-safety), empty for other
// compilers, and a mutex and a lock they know: the standard library's carry
// no attributes here. GUARDED_BY names the lock a field needs, REQUIRES the
// lock a function must be called with.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define UNZ_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define UNZ_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) UNZ_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY UNZ_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) UNZ_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) UNZ_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) UNZ_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) UNZ_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) UNZ_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

class CAPABILITY("mutex") TMutex {
public:
    void Lock() ACQUIRE() { FMutex.lock(); }
    void Unlock() RELEASE() { FMutex.unlock(); }

private:
    friend class TLock;
    std::mutex FMutex;
};

// Holds a TMutex for its scope. The waits give the lock up while they wait
// and hold it again when they return, so the caller tests its condition
// under the lock: while (!ready) lock.Wait(cv);
class SCOPED_CAPABILITY TLock {
public:
    explicit TLock(TMutex& m) ACQUIRE(m) : FLock(m.FMutex) {}
    ~TLock() RELEASE() {}
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

    void Wait(std::condition_variable& cv) { cv.wait(FLock); }
    // False when the time ran out.
    bool WaitFor(std::condition_variable& cv, std::chrono::milliseconds timeout) {
        return cv.wait_for(FLock, timeout) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> FLock;
};
