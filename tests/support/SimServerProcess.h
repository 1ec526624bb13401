// The simulated card server (keyvio-sim server) as a child process of a test, its scenario, and
// what it recorded. The one helper every test that starts the simulated server uses. A run that
// leaves refusals of the strict server behind fails its test when the server is stopped, unless
// the test said it expects them: a refusal the client absorbs quietly is still a fault.
#pragma once

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/BuildInfo.h"
#include "platform/Platform.h"
#include "support/FailureReport.h"
#include "support/PcscdFixture.h"

namespace testsupport {

using Fields = std::vector<std::pair<std::string, std::string>>;

class SimServerProcess {
public:
    // Starts `keyvio-sim server --port 0` with the extra arguments and waits for its port. The
    // server's clock starts where the program's clock stands now: a test that fixes the
    // program's time fixes the server's with it.
    bool Start(const std::string& folder, std::vector<std::string> args = {}) {
        log_ = folder + "/server.log";
        const auto now = std::chrono::system_clock::to_time_t(keyvio::platform::Clock().now());
        // The program under test must report the version of this build.
        std::vector<std::string> argv{KEYVIO_SIM_EXE, "server", "--port", "0", "--program-version",
                                      keyvio::ProgramVersion(), "--time", std::to_string(now)};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!process_.Start(argv, log_)) return false;
        return WaitUntil([&] {
            std::ifstream in(log_);
            std::string word;
            while (in >> word)
                if (word == "on" && in >> port_) return true;
            return false;
        });
    }
    ~SimServerProcess() { Stop(); }
    void Stop() {
        CheckRefusals();
        process_.Stop();
    }
    // The test causes `count` more refusals on purpose.
    void ExpectRefusals(std::size_t count) { expectedRefusals_ += count; }
    // Fails the running test when the server holds more refusals than expected.
    void CheckRefusals() {
        if (port_ == 0 || !process_.Running()) return;
        const nlohmann::json state = State();
        if (!state.is_object() || !state.contains("refusals")) return;
        const nlohmann::json& refusals = state["refusals"];
        if (refusals.size() > expectedRefusals_) {
            ReportFailure("the simulated server refused " + std::to_string(refusals.size()) +
                          " requests (expected " + std::to_string(expectedRefusals_) +
                          "): " + refusals.dump());
            expectedRefusals_ = refusals.size();  // reported once
        }
    }

    int Port() const { return port_; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/lbs"; }

    nlohmann::json Get(const std::string& path) {
        httplib::Client c("127.0.0.1", port_);
        auto res = c.Get(path);
        if (!res) return {};
        return nlohmann::json::parse(res->body, nullptr, false);
    }
    bool Put(const std::string& path, const std::string& body) {
        httplib::Client c("127.0.0.1", port_);
        auto res = c.Put(path, body, "application/json");
        return res && res->status == 200;
    }
    bool SetScenario(const nlohmann::json& scenario) {
        return Put("/_sim/scenario", scenario.dump());
    }
    nlohmann::json State() { return Get("/_sim/state"); }
    // Identifiers of the card sessions opened so far.
    std::vector<std::string> SessionIDs() {
        std::vector<std::string> out;
        for (const auto& s : State().value("sessions", nlohmann::json::array()))
            out.push_back(s.value("sid", ""));
        return out;
    }
    void ClearRequests() {
        httplib::Client c("127.0.0.1", port_);
        c.Delete("/_sim/requests");
    }
    // Recorded requests whose path is `path` (without the base path), oldest first.
    std::vector<nlohmann::json> Requests(const std::string& path) {
        return RequestsAt("/lbs" + path);
    }
    // Recorded requests whose whole path is `path` (outside servers live beside the base path).
    std::vector<nlohmann::json> RequestsAt(const std::string& path) {
        std::vector<nlohmann::json> out;
        nlohmann::json all = Get("/_sim/requests");
        if (all.is_object() && all.contains("requests")) all = all["requests"];
        if (!all.is_array()) return out;
        for (const auto& r : all)
            if (r.value("path", "") == path) out.push_back(r);
        return out;
    }
    static Fields FieldsOf(const nlohmann::json& list) {
        Fields out;
        if (!list.is_array()) return out;
        for (const auto& f : list)
            out.emplace_back(f.at(0).get<std::string>(), f.at(1).get<std::string>());
        return out;
    }
    std::string LogText() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    ChildProcess process_;
    std::string log_;
    int port_ = 0;
    std::size_t expectedRefusals_ = 0;
};

}  // namespace testsupport
