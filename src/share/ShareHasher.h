#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Thread.h"

class Path;
class Poller;
class TTHValue;

// The share's hashing: a loop on a thread of its own at idle priority, so hashing takes
// only spare processor time. It touches no share structure and takes no lock of the
// tree: a thread that a busy machine gives no processor time never holds up the engine
// loop, and the share loop, which changes the tree, runs at normal priority.
class ShareHasher : private Thread
{
public:
    ShareHasher();
    ~ShareHasher() override;

    void start();
    // Ends the loop and joins its thread; a hash in hand ends at its next block.
    void stop();
    // Valid between start and stop.
    Poller* getPoller() const { return m_poller.get(); }

    // Hashes the file on the hashing thread while the caller waits; at each wake() the
    // caller runs `attend`, and a false from it gives the hash up. Throws
    // TTHValueException when the file cannot be hashed or the hash was given up.
    TTHValue hash(const Path& file, int64_t size, const std::function<bool()>& attend);
    // Any thread, without a lock: the caller waiting in hash() runs its `attend` soon.
    void wake();

private:
    struct Job;
    class HashTask;

    void run() override;
    // Blocks until wake() or a finished hash signals.
    void waitForSignal();
    void signal();

    std::unique_ptr<Poller> m_poller;
    int m_signal = -1;   // eventfd
    std::atomic<bool> m_woken {false};
};
