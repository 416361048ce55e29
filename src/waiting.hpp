// waiting: how one thread of ploxa waits for another. It watches for a
// moment, as a handover usually comes within microseconds, then sleeps until
// the other side wakes it. It never gives its CPU away instead (sched_yield):
// where a busy program shares the CPU, that program then keeps it for a
// whole time slice, and ploxa took 5 to 16 times as long as reading alone.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>

constexpr unsigned WATCH_ROUNDS = 4000;   // 30 to 130 microseconds, depending on the CPU

// While a side sleeps, wake_at is the other side's count at which it wants
// waking, or CALLED when only a call of wake_up wakes it; AWAKE otherwise.
// Initialised statically, and never destroyed: a process may end while
// another thread of it waits.
constexpr unsigned long AWAKE = ~0ul, CALLED = AWAKE - 1;
struct waiter {
    std::atomic<unsigned long> wake_at{AWAKE};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;   // serves the sleeping alone
    pthread_cond_t wakes = PTHREAD_COND_INITIALIZER;
};

inline void pause_a_moment()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches for `ready`; false if it did not come.
template <class Ready> bool watch_for(Ready ready)
{
    for (unsigned i = 0; i < WATCH_ROUNDS; i++) {
        if (ready())
            return true;
        pause_a_moment();
    }
    return false;
}

template <class Ready> void sleep_until(Ready ready, waiter &w, unsigned long wake_at)
{
    pthread_mutex_lock(&w.lock);
    for (;;) {
        // Set before each look, and seen by the other side after its count:
        // one of the two sees the other. The waker sets it back to AWAKE, so
        // that it signals once however often it looks.
        w.wake_at.store(wake_at);
        if (ready())
            break;
        pthread_cond_wait(&w.wakes, &w.lock);
    }
    w.wake_at.store(AWAKE);
    pthread_mutex_unlock(&w.lock);
}

// The same, but sleeping no later than `deadline`, on the monotonic clock
// in nanoseconds: the caller then looks again itself.
template <class Ready> void sleep_until_or(Ready ready, waiter &w, long long deadline)
{
    timespec mono, real;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    long long left = deadline - (static_cast<long long>(mono.tv_sec) * 1000000000 + mono.tv_nsec);
    if (left <= 0)
        return;
    long long at = static_cast<long long>(real.tv_sec) * 1000000000 + real.tv_nsec + left;
    timespec until{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
    pthread_mutex_lock(&w.lock);
    w.wake_at.store(CALLED);
    if (!ready())
        pthread_cond_timedwait(&w.wakes, &w.lock, &until);
    w.wake_at.store(AWAKE);
    pthread_mutex_unlock(&w.lock);
}

template <class Ready> void wait_until(Ready ready, waiter &w, unsigned long wake_at)
{
    if (!watch_for(ready))
        sleep_until(ready, w, wake_at);
}

inline void signal_waiter(waiter &w)
{
    pthread_mutex_lock(&w.lock);
    pthread_cond_signal(&w.wakes);
    pthread_mutex_unlock(&w.lock);
}

// Wakes w if it sleeps, whatever it waits for.
inline void wake_up(waiter &w)
{
    unsigned long at = w.wake_at.load();
    if (at != AWAKE && w.wake_at.compare_exchange_strong(at, AWAKE))
        signal_waiter(w);
}

// Wakes w if it sleeps until called, not for a count.
inline void wake_if_called(waiter &w)
{
    unsigned long at = w.wake_at.load();
    if (at == CALLED && w.wake_at.compare_exchange_strong(at, AWAKE))
        signal_waiter(w);
}

// After the waker's count has become `count`: wakes w if it waits for that.
inline void wake_at_count(waiter &w, unsigned long count)
{
    unsigned long at = w.wake_at.load();
    if (at < CALLED && count >= at && w.wake_at.compare_exchange_strong(at, AWAKE))
        signal_waiter(w);
}
