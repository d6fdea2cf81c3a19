/*
 * Runs a derived class's run() on a pthread. start creates the thread through entry, join waits
 * for it, and the destructor detaches a thread still held. m_hasThread records whether m_thread
 * holds a live handle.
 */
#include "Thread.h"

#include <sched.h>

#include "Exception.h"
#include "Log.h"

Thread::Thread() = default;

Thread::~Thread()
{
    if (m_hasThread)
        pthread_detach(m_thread);
}

void Thread::start()
{
    // Joining first means a restarted object waits for its earlier run instead of overwriting a
    // handle it still holds.
    join();
    if (pthread_create(&m_thread, nullptr, &Thread::entry, this) != 0)
        throw ThreadException("Unable to create thread");
    m_hasThread = true;
}

void Thread::join()
{
    if (!m_hasThread)
        return;
    pthread_join(m_thread, nullptr);
    m_hasThread = false;
}

bool Thread::setPriority(int priority)
{
    if (!m_hasThread)
        return false;
    sched_param param{};
    const int policy = priority == PriorityIdle ? SCHED_IDLE : SCHED_OTHER;
    return pthread_setschedparam(m_thread, policy, &param) == 0;
}

void* Thread::entry(void* self)
{
    // No exception may leave a thread entry: it would terminate the host process.
    try {
        static_cast<Thread*>(self)->run();
    } catch (const Exception& e) {
        LOG_ERROR("Thread ended by exception: " << e.getError());
    } catch (const std::exception& e) {
        LOG_ERROR("Thread ended by exception: " << e.what());
    }
    return nullptr;
}
