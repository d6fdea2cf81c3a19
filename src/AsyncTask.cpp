#include "AsyncTask.h"

#include "CallbackGuard.h"
#include "Log.h"

// A step record: runs once on the loop it was posted to, which then deletes it.
class AsyncTask::Step : public Poller::Task
{
public:
    explicit Step(AsyncTask* task) : m_task(task) {}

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

    AsyncTask* m_task;
};

class AsyncTask::PostExecuteTask : public AsyncTask::Step
{
public:
    using Step::Step;
    void run() override
    {
        guarded("postExecute", [this] { m_task->postExecute(); });
        delete m_task;
    }
};

class AsyncTask::ExecuteTask : public AsyncTask::Step
{
public:
    using Step::Step;
    void run() override
    {
        guarded("execute", [this] { m_task->execute(); });
        m_task->m_main->post(new PostExecuteTask(m_task));
    }
};

class AsyncTask::PreExecuteTask : public AsyncTask::Step
{
public:
    using Step::Step;
    void run() override
    {
        guarded("preExecute", [this] { m_task->preExecute(); });
        m_task->m_worker->post(new ExecuteTask(m_task));
    }
};

class AsyncTask::InitTask : public AsyncTask::Step
{
public:
    using Step::Step;
    // The worker loop has reached the task: everything queued there before it is done.
    void run() override { m_task->m_main->post(new PreExecuteTask(m_task)); }
};

void AsyncTask::start()
{
    m_worker->post(new InitTask(this));
}
