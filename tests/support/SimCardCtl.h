// The simulated card's control socket driven the way a person at the desk would: through
// `keyvio-sim card ctl` as a child process, and the strict server's refusals checked at the end
// of a test through its inspection port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/PcscdFixture.h"

namespace testsupport {

// One command on the control socket `control`, its output kept in `folder`/ctl.out: the
// answer line, or why the command could not be started.
inline std::string RunCardCtl(const std::string& folder, const std::string& control,
                              const std::vector<std::string>& args) {
    const std::string log = folder + "/ctl.out";
    std::remove(log.c_str());
    std::vector<std::string> argv{SimPath(), "card", "ctl", control};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess ctl;
    if (!ctl.Start(argv, log)) return "cannot start: " + ctl.Error();
    WaitUntil([&] { return !ctl.Running(); }, std::chrono::seconds(5));
    ctl.Stop();
    return ReadFile(log);
}

// The run left no refusal of the strict server behind (`inspect`: a client of its inspection
// port, none when the server never started).
inline void ExpectNoRefusalsLeft(httplib::Client* inspect) {
    if (!inspect) return;
    if (auto res = inspect->Get("/_sim/state")) {
        EXPECT_EQ(nlohmann::json::parse(res->body, nullptr, false)["refusals"],
                  nlohmann::json::array());
    }
}

}  // namespace testsupport
