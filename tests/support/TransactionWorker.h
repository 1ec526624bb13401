// The transaction worker (the card transaction thread) against a scripted server: the records
// of a transaction reply, the forms the worker sent, and a fixture that connects the program to
// the server and waits for the worker to finish. The test sets the card object and its session.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "card/CardState.h"
#include "card/Keyvio.h"
#include "messages/MessageQueue.h"
#include "server/WebClient.h"
#include "support/CardReset.h"
#include "support/TestHttpServer.h"
#include "transactions/TransactionThread.h"

namespace testsupport {

// The separators of a transaction reply: between records, between a record's fields.
inline const std::string RS = "\x1E";
inline const std::string US = "\x1F";

// One record of a reply: its fields joined by US.
inline std::string Rec(std::initializer_list<std::string> fields) {
    std::string r;
    for (const auto& f : fields) r += (r.empty() ? "" : US) + f;
    return r;
}

// The value of the form field `name` of a request, "<absent>" when the form has none.
inline std::string FormValue(const keyvio::test::SeenRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.form)
        if (n == name) return v;
    return "<absent>";
}

class TransactionWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyvio::ResetCardCommandState();
        keyvio::CardPageSize = 1024;
        keyvio::SetCurrentServerURL(server.url());
        keyvio::WebClient().connected = true;
        keyvio::GlobalMessageQueue().clear();
    }
    void TearDown() override {
        WaitIdle();
        ResetCardState();
        keyvio::GlobalMessageQueue().clear();
    }
    // Waits (20 s at the most) until the worker has finished.
    void WaitIdle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!keyvio::CardTransactionThreadIdle() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The requests the server got for `path`, in order.
    std::vector<keyvio::test::SeenRequest> Requests(const std::string& path) {
        std::vector<keyvio::test::SeenRequest> out;
        for (auto& r : server.seen())
            if (r.path == path) out.push_back(r);
        return out;
    }

    keyvio::test::TestServer server;
};

}  // namespace testsupport
