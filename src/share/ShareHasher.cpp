/*
 * Hashes files on one idle-priority thread that runs a Poller. hash() posts a HashTask that shares
 * a Job with it through a shared_ptr, then blocks on an eventfd until the task sets done. wake()
 * raises m_woken and signals, so the blocked caller checks its attend callback; if that answers
 * false, the job is marked given up and calculateTTH stops at its next check. start() must come
 * before hash(), which posts to m_poller.
 */
#include "share/ShareHasher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "Exception.h"
#include "Log.h"
#include "Path.h"
#include "Poller.h"
#include "TTHValue.h"

struct ShareHasher::Job
{
    Job(const Path& f, int64_t s) : file(f), size(s) {}
    const Path file;
    const int64_t size;
    // Written by the caller's thread and read by the hashing thread through the callback, hence
    // atomic.
    std::atomic<bool> givenUp {false};
    // Set after tth and failed are written, so a caller that sees it true also sees those fields.
    std::atomic<bool> done {false};
    // Read once `done` is set.
    TTHValue tth;
    bool failed = false;
};

class ShareHasher::HashTask : public Poller::Task
{
public:
    HashTask(ShareHasher* hasher, std::shared_ptr<Job> job) : m_hasher(hasher), m_job(std::move(job)) {}
    void run() override
    {
        Job& job = *m_job;
        try {
            job.tth = calculateTTH(job.file, job.size, [&job] { return !job.givenUp; });
        } catch (const Exception&) {
            job.failed = true;
        } catch (const std::exception&) {
            job.failed = true;
        }
        job.done = true;
        // Signals after done, so the caller's loop finds the job finished when it wakes.
        m_hasher->signal();
    }

private:
    ShareHasher* m_hasher;
    std::shared_ptr<Job> m_job;
};

// The counter starts at 0, so the first read blocks until a signal arrives.
ShareHasher::ShareHasher() : m_signal(eventfd(0, EFD_CLOEXEC))
{
    if (m_signal < 0)
        throw ThreadException("Unable to create the hashing signal");
}

ShareHasher::~ShareHasher()
{
    stop();
    close(m_signal);
}

void ShareHasher::start()
{
    // A second start() does nothing.
    if (m_poller)
        return;
    m_poller = std::make_unique<Poller>();
    Thread::start();
    setPriority(Thread::PriorityIdle);
}

void ShareHasher::stop()
{
    if (!m_poller)
        return;
    // The poller must stay alive until the thread has joined, hence exit, then join, then reset.
    m_poller->exit();
    Thread::join();
    m_poller.reset();
}

void ShareHasher::run()
{
    try {
        m_poller->runUntilExit();
    } catch (const Exception& e) {
        LOG_ERROR("Hashing loop: " << e.getError());
    } catch (const std::exception& e) {
        LOG_ERROR("Hashing loop: " << e.what());
    }
}

TTHValue ShareHasher::hash(const Path& file, int64_t size, const std::function<bool()>& attend)
{
    auto job = std::make_shared<Job>(file, size);
    m_poller->post(new HashTask(this, job));
    while (!job->done) {
        // exchange() clears the flag, so each wake costs exactly one attend() check; signals from
        // the task do not call it.
        if (m_woken.exchange(false) && !attend()) {
            // The task keeps the job; it ends at its next block.
            job->givenUp = true;
            // The shared Job outlives this throw, because the task still holds it.
            throw TTHValueException("TTH calculate failed");
        }
        // Without EFD_SEMAPHORE the read returns the whole count and resets it to 0, so several
        // signals merge into one wake; the loop then checks done again.
        waitForSignal();
    }
    if (job->failed)
        throw TTHValueException("TTH calculate failed");
    return job->tth;
}

void ShareHasher::wake()
{
    m_woken = true;
    signal();
}

void ShareHasher::signal()
{
    const uint64_t one = 1;
    // Retries only when interrupted; any other failure is dropped.
    while (write(m_signal, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ShareHasher::waitForSignal()
{
    uint64_t count = 0;
    while (read(m_signal, &count, sizeof count) < 0 && errno == EINTR) {
    }
}
