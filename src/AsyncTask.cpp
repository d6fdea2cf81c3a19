#include "AsyncTask.h"

#include "CallbackGuard.h"
#include "Log.h"

// A step record: runs once on the loop it was posted to, which then deletes it. It owns
// the task until it hands it on: a loop that ends with the step still queued (the engine
// stopping while a file is hashed) frees the task with it.
class AsyncTask::Step : public Poller::Task
{
public:
    explicit Step(AsyncTask* task) : m_task(task) {}
    ~Step() override { delete m_task; }

protected:
    // A throwing step is logged and the task still goes on to its end, so it is always
    // handed back and deleted on the main loop.
    template <class F>
    void guarded(const char* what, F&& step)
    {
        try {
            step();
        } catch (...) {
            LOG_ERROR("Exception in AsyncTask " << what << ": " << currentExceptionText());
        }
    }

    AsyncTask* handOver()
    {
        AsyncTask* task = m_task;
        m_task = nullptr;
        return task;
    }

    AsyncTask* m_task;
};

class AsyncTask::PostExecuteTask : public AsyncTask::Step
{
public:
    using Step::Step;
    void run() override
    {
        guarded("postExecute", [this] { m_task->postExecute(); });
        delete handOver();
    }
};

class AsyncTask::ExecuteTask : public AsyncTask::Step
{
public:
    using Step::Step;
    void run() override
    {
        guarded("execute", [this] { m_task->execute(); });
        Poller* main = m_task->m_main;
        main->post(new PostExecuteTask(handOver()));
    }
};

class AsyncTask::PreExecuteTask : public AsyncTask::Step
{
public:
    using Step::Step;
    void run() override
    {
        guarded("preExecute", [this] { m_task->preExecute(); });
        Poller* worker = m_task->m_worker;
        worker->post(new ExecuteTask(handOver()));
    }
};

class AsyncTask::InitTask : public AsyncTask::Step
{
public:
    using Step::Step;
    // The worker loop has reached the task: everything queued there before it is done.
    void run() override
    {
        Poller* main = m_task->m_main;
        main->post(new PreExecuteTask(handOver()));
    }
};

void AsyncTask::start()
{
    m_worker->post(new InitTask(this));
}
