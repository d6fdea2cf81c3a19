#pragma once

#include "Poller.h"

// Slow work on another loop (the worker, e.g. the share thread's) with its result handed
// back to the loop that asked (main), without locks: every step is posted to the loop
// where it runs. In order: init (worker), preExecute (main), execute (worker),
// postExecute (main), then the task deletes itself on the main loop. There is no
// cancellation: a loop that ends (and is destroyed) with a step still queued frees the
// task then, and the steps after it never run.
class AsyncTask
{
public:
    virtual ~AsyncTask() = default;
    AsyncTask(const AsyncTask&) = delete;
    AsyncTask& operator=(const AsyncTask&) = delete;

    // Create with new; start() hands the task over and returns at once.
    void start();

    Poller* getMainPoller() const { return m_main; }
    Poller* getWorkerPoller() const { return m_worker; }

protected:
    AsyncTask(Poller* main, Poller* worker) : m_main(main), m_worker(worker) {}

    virtual void preExecute() {}
    virtual void postExecute() {}
    virtual void execute() = 0;

private:
    class Step;
    class InitTask;
    class PreExecuteTask;
    class ExecuteTask;
    class PostExecuteTask;

    Poller* m_main;
    Poller* m_worker;
};
