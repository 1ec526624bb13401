// The program's event loop as a test thread plays it (IProgramLoop): the calls the wiring
// queues (the insertion flow, the watcher's wake-ups of the card-events handler) wait here until
// the test's loop runs them, never inside the call that queued them, as in the window's loop;
// a responsive wait runs the test's loop step meanwhile.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "controller/ProgramWiring.h"

namespace testsupport {

class QueuedLoop : public keyvio::IProgramLoop {
public:
    // Safe from any thread (the watcher queues its wake-ups).
    void post(std::function<void()> fn) override {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::move(fn));
    }
    // Runs `step` (one pass of the test's loop; RunQueued when unset) every 10 ms until ms have
    // passed.
    void waitResponsive(int ms) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            waits_.push_back(ms);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (step)
                step();
            else
                RunQueued();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Runs the calls queued so far, and those they queue, one at a time in queuing order, on the
    // calling thread (the test's user-interface thread). Returns how many ran.
    int RunQueued() {
        int ran = 0;
        for (;;) {
            std::function<void()> call;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (calls_.empty()) return ran;
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            call();
            ++ran;
        }
    }
    // Nothing is queued.
    bool Idle() const {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_.empty();
    }
    // The responsive waits asked for so far, in milliseconds, in order.
    std::vector<int> waits() const {
        std::lock_guard<std::mutex> guard(lock_);
        return waits_;
    }
    // Drops what is queued (at the end of a test, before the wiring goes).
    void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }

    // One pass of the test's event loop, run by waitResponsive.
    std::function<void()> step;

private:
    mutable std::mutex lock_;
    std::deque<std::function<void()>> calls_;
    std::vector<int> waits_;
};

}  // namespace testsupport
