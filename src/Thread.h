#pragma once

#include <pthread.h>

// Base of the engine's own threads: derive, implement run(), then start() and join().
// Started, joined and destroyed by its owner's thread.
class Thread
{
public:
    // Windows priority values that callers pass to setPriority.
    static constexpr int PriorityIdle = -15;
    static constexpr int PriorityNormal = 0;

    Thread();
    // Detaches a thread still held; it does not wait for it.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Waits for a previous run of this object, then starts run() on a new thread.
    // Throws ThreadException("Unable to create thread").
    void start();
    // Waits without a time limit for the thread, when one is held, and forgets it.
    void join();
    // PriorityIdle makes the thread SCHED_IDLE; every other value SCHED_OTHER (raising a
    // priority needs privileges a browser process does not have). False when no thread
    // is held or the system refuses.
    bool setPriority(int priority);

protected:
    virtual void run() = 0;

private:
    static void* entry(void* self);

    pthread_t m_thread{};
    bool m_hasThread = false;
};
