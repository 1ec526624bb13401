// The bridge to the user-interface thread for code below the toolkit line.
//  - A worker that needs a dialog hands it over with InvokeOnUiThread and blocks until it ends.
//  - The user-interface thread, when it needs a lock that a worker may hold while that worker
//    waits for a dialog, takes it with LockServingUi: it keeps serving queued work meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace keyvio {

class IUiThread {
public:
    virtual ~IUiThread() = default;
    virtual bool isUiThread() const = 0;
    // Runs fn on the user-interface thread and returns when it has finished. On that thread it
    // runs fn directly.
    virtual void invokeBlocking(const std::function<void()>& fn) = 0;
    // Serves pending work of the user-interface thread once (events, handed-over calls).
    virtual void processEvents() = 0;
};

// Without a user interface every thread counts as the user-interface thread.
class InlineUiThread : public IUiThread {
public:
    bool isUiThread() const override { return true; }
    void invokeBlocking(const std::function<void()>& fn) override { fn(); }
    void processEvents() override {}
};

IUiThread& UiThread();
void SetUiThread(IUiThread* ui);  // nullptr restores the inline form; caller keeps ownership

// Runs fn on the user-interface thread (directly when already there).
inline void InvokeOnUiThread(const std::function<void()>& fn) {
    IUiThread& ui = UiThread();
    if (ui.isUiThread())
        fn();
    else
        ui.invokeBlocking(fn);
}

// Waits of the user-interface thread that serve events from inside a call (a dialog's own loop,
// a lock or a delay waited for while serving). A program end asked for while one is under way
// is carried out only once all of them have returned: ending inside one would pull the objects
// away from the frames below, or wait for a thread that waits for one of those frames.
inline std::atomic<int>& NestedUiWaitCount() {
    static std::atomic<int> count{0};
    return count;
}
inline int NestedUiWaits() {
    return NestedUiWaitCount().load();
}
// Counts one such wait for its lifetime.
class NestedUiWait {
public:
    NestedUiWait() { ++NestedUiWaitCount(); }
    ~NestedUiWait() { --NestedUiWaitCount(); }
    NestedUiWait(const NestedUiWait&) = delete;
    NestedUiWait& operator=(const NestedUiWait&) = delete;
};

// Locks m. On the user-interface thread, while the lock is taken by another thread, pending
// user-interface work keeps being served so that the holder can show its dialog and finish.
template <class Mutex>
void LockServingUi(Mutex& m) {
    IUiThread& ui = UiThread();
    if (!ui.isUiThread()) {
        m.lock();
        return;
    }
    if (m.try_lock()) return;
    NestedUiWait serving;
    while (!m.try_lock()) {
        ui.processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// RAII form of LockServingUi.
template <class Mutex>
class UiAwareLock {
public:
    explicit UiAwareLock(Mutex& m) : m_(m) { LockServingUi(m_); }
    ~UiAwareLock() { m_.unlock(); }
    UiAwareLock(const UiAwareLock&) = delete;
    UiAwareLock& operator=(const UiAwareLock&) = delete;

private:
    Mutex& m_;
};

}  // namespace keyvio
