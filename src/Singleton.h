#pragma once

#include <atomic>
#include <mutex>

// Base of the engine's process-wide objects. getInstance() creates the one instance on
// first use; creation happens exactly once even when several threads ask at the same time.
// The instance lives until destroyInstance() (the engine object, and tests) or process end.
template <class T>
class Singleton
{
public:
    virtual ~Singleton() = default;

    static T* getInstance()
    {
        T* instance = s_instance.load(std::memory_order_acquire);
        if (instance)
            return instance;
        std::lock_guard<std::mutex> lock(s_mutex);
        instance = s_instance.load(std::memory_order_relaxed);
        if (!instance) {
            instance = new T();
            s_instance.store(instance, std::memory_order_release);
        }
        return instance;
    }

    // The current instance or null; never creates one.
    static T* peekInstance() { return s_instance.load(std::memory_order_acquire); }

    // Deletes the instance; the next getInstance() makes a fresh one. The caller makes
    // sure no other thread still uses the old one.
    static void destroyInstance()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        T* instance = s_instance.exchange(nullptr, std::memory_order_acq_rel);
        delete instance;
    }

protected:
    Singleton() = default;

private:
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

    static inline std::atomic<T*> s_instance{nullptr};
    static inline std::mutex s_mutex;
};
