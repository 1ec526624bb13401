// The program starter of the tests: records the programs the program would start (the browser
// with the card-manager page, the relaunch helper) instead of starting them. It is the
// program's launcher for its lifetime.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace testsupport {

class RecordingLauncher : public keyvio::platform::IProgramLauncher {
public:
    struct Start {
        std::string program;
        std::vector<std::string> args;
    };

    RecordingLauncher() { keyvio::platform::SetLauncher(this); }
    ~RecordingLauncher() override { keyvio::platform::SetLauncher(nullptr); }
    RecordingLauncher(const RecordingLauncher&) = delete;
    RecordingLauncher& operator=(const RecordingLauncher&) = delete;

    // Records the start (from any thread) and answers `result`.
    bool startProgram(const std::string& program, const std::vector<std::string>& args) override {
        std::lock_guard<std::mutex> guard(lock_);
        started_.push_back({program, args});
        return result.load();
    }

    // What was started so far, in order.
    std::vector<Start> started() const {
        std::lock_guard<std::mutex> guard(lock_);
        return started_;
    }
    // The last argument of each start (the address a browser was started with).
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const Start& s : started()) out.push_back(s.args.empty() ? "" : s.args.back());
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        started_.clear();
    }

    // Whether a start succeeds.
    std::atomic<bool> result{true};

private:
    mutable std::mutex lock_;
    std::vector<Start> started_;
};

}  // namespace testsupport
