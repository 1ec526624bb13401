// The program's user-interface thread in miniature (IUiThread): the thread that creates it is the
// user-interface thread, and it is the program's for its lifetime. Work that other threads hand
// over runs when that thread serves its events (processEvents), as queued work does in the
// window's event loop. With `withdrawAfter` set, a hand-over not served in that time is
// withdrawn and counted, so a deadlock shows as a failure instead of a hang.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "messages/UiThread.h"

namespace testsupport {

class ServingUiThread : public keyvio::IUiThread {
public:
    explicit ServingUiThread(std::optional<std::chrono::milliseconds> withdrawAfter = std::nullopt)
        : ui_(std::this_thread::get_id()), withdrawAfter_(withdrawAfter) {
        keyvio::SetUiThread(this);
    }
    ~ServingUiThread() override { keyvio::SetUiThread(nullptr); }
    ServingUiThread(const ServingUiThread&) = delete;
    ServingUiThread& operator=(const ServingUiThread&) = delete;

    bool isUiThread() const override { return std::this_thread::get_id() == ui_; }

    void invokeBlocking(const std::function<void()>& fn) override {
        if (isUiThread()) {
            fn();
            return;
        }
        auto item = std::make_shared<Work>(Work{fn, false});
        std::unique_lock<std::mutex> guard(lock_);
        work_.push_back(item);
        const auto finished = [&] { return item->finished; };
        if (!withdrawAfter_) {
            done_.wait(guard, finished);
        } else if (!done_.wait_for(guard, *withdrawAfter_, finished)) {
            work_.erase(std::find(work_.begin(), work_.end(), item));
            ++withdrawn;
        }
    }

    // Runs the work handed over so far, and what is handed over meanwhile, in order. Work that
    // throws still counts as done (its caller goes on) and is counted in `failed`.
    void processEvents() override {
        std::unique_lock<std::mutex> guard(lock_);
        while (!work_.empty()) {
            auto item = work_.front();
            work_.pop_front();
            guard.unlock();
            try {
                item->fn();
            } catch (...) {
                ++failed;
            }
            guard.lock();
            item->finished = true;
            done_.notify_all();
        }
        ++served;
        done_.notify_all();
    }

    // Waits (on any thread but the user-interface one) until that thread has served its events
    // at least once; false after `timeout`.
    bool WaitServed(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock_);
        return done_.wait_for(guard, timeout, [&] { return served.load() > 0; });
    }

    std::atomic<int> served{0};     // processEvents calls
    std::atomic<int> withdrawn{0};  // hand-overs given up after withdrawAfter
    std::atomic<int> failed{0};     // handed-over work that threw

private:
    struct Work {
        std::function<void()> fn;
        bool finished;
    };
    std::thread::id ui_;
    std::optional<std::chrono::milliseconds> withdrawAfter_;
    std::mutex lock_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Work>> work_;
};

}  // namespace testsupport
