#pragma once

// Catches a descriptor closed while its event still waits on an epoll loop. Deleting
// the event afterwards runs epoll_ctl(DEL) on a number that is closed, or that another
// thread has meanwhile been given for a descriptor of its own; libevent notes such a
// DEL in its debug log as "unnecessary", which this watch collects while it lives.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <event2/event.h>

class LoopCloseWatch
{
public:
    LoopCloseWatch()
    {
        {
            std::lock_guard<std::mutex> lock(mutex());
            reports().clear();
        }
        event_set_log_callback(&LoopCloseWatch::onLog);
        event_enable_debug_logging(EVENT_DBG_ALL);
    }
    ~LoopCloseWatch()
    {
        event_enable_debug_logging(EVENT_DBG_NONE);
        event_set_log_callback(nullptr);
    }
    LoopCloseWatch(const LoopCloseWatch&) = delete;
    LoopCloseWatch& operator=(const LoopCloseWatch&) = delete;

    // libevent's lines for each event deleted after its descriptor closed.
    std::vector<std::string> closedBeforeRemoved() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return reports();
    }

private:
    static void onLog(int severity, const char* message)
    {
        if (severity != EVENT_LOG_DEBUG) {
            std::fprintf(stderr, "[libevent] %s\n", message);   // as without the watch
            return;
        }
        if (std::strstr(message, "DEL was unnecessary")) {
            std::lock_guard<std::mutex> lock(mutex());
            reports().emplace_back(message);
        }
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& reports()
    {
        static std::vector<std::string> r;
        return r;
    }
};
