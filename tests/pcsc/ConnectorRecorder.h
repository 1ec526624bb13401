// Binds every event of a connector and records what was raised, from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pcsc/PCSCConnector.h"

namespace pcsctest {

// Turns a connector's events into strings that a test can compare in order. The constructor hooks
// each event, and every handler appends its name under one mutex and wakes the waiters, so events
// may come from the watcher thread while the test reads. For the notify events onEvent runs next,
// and only after it returns does the name enter a second list, the one WaitHandled searches. The
// handlers capture this object's address, so it must outlive the events of its connector.
class ConnectorRecorder {
public:
    explicit ConnectorRecorder(keyvio::TPCSCConnector& connector) {
        Bind(connector.OnCardInserted, "CardInserted");
        Bind(connector.OnCardActive, "CardActive");
        Bind(connector.OnCardRemoved, "CardRemoved");
        Bind(connector.OnCardInvalid, "CardInvalid");
        Bind(connector.OnReaderWaiting, "ReaderWaiting");
        Bind(connector.OnReaderRemoved, "ReaderRemoved");
        Bind(connector.OnReaderListChange, "ReaderListChange");
        // Errors are recorded without running onEvent and without entering handled_, so wait for
        // them with WaitFor; WaitHandled would time out.
        connector.OnError = [this](keyvio::TPCSCConnector*, keyvio::TErrSource source,
                                   uint32_t code) { Add(Error(source, code)); };
    }

    static std::string Error(keyvio::TErrSource source, uint32_t code) {
        char text[48];
        std::snprintf(text, sizeof text, "Error(%d,0x%08X)", static_cast<int>(source), code);
        return text;
    }

    // Extra work run inside an event after it was recorded (e.g. connect on insertion).
    std::function<void(const std::string& event, keyvio::TPCSCConnector*)> onEvent;

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(lock_);
        return events_;
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(lock_);
        // A moved-from vector has no specified content, hence the clear. handled_ is kept, so
        // WaitHandled can still match an event from before Take.
        auto out = std::move(events_);
        events_.clear();
        return out;
    }
    bool WaitFor(const std::string& event,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (e == event) return true;
            return false;
        });
    }

    // Waits until the event was raised and onEvent has returned from it.
    bool WaitHandled(const std::string& event,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : handled_)
                if (e == event) return true;
            return false;
        });
    }

private:
    void Bind(keyvio::TNotifyEvent& event, const std::string& name) {
        event = [this, name](keyvio::TPCSCConnector* sender) {
            Add(name);
            // lock_ is not held here, so onEvent may call the connector or this recorder. If it
            // throws, the name stays in events_ but never reaches handled_.
            if (onEvent) onEvent(name, sender);
            std::lock_guard<std::mutex> lock(lock_);
            handled_.push_back(name);
            changed_.notify_all();
        };
    }
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(lock_);
        events_.push_back(event);
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<std::string> handled_;
};

}  // namespace pcsctest
