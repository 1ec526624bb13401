// Debian's chromium, headless, driven through chromedriver's WebDriver interface (plain HTTP
// with JSON): open a page, run a script in it, read what it shows.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/PcscdFixture.h"

namespace localtest {

// Runs one browser session over WebDriver. Start launches the driver process, waits until it
// answers and stores the session id from which Navigate, Eval and Stop build their request paths,
// so it must succeed before a page is opened or a script run. Requests after the start-up poll go
// through Call, which reports a failed exchange as a JSON value that is not an object, so callers
// test is_object() before reading a reply.
inline constexpr const char* kChromium = "/usr/bin/chromium";
inline constexpr const char* kChromedriver = "/usr/bin/chromedriver";

class HeadlessBrowser {
public:
    static std::string CannotRunReason() {
        for (const char* p : {kChromium, kChromedriver})
            if (access(p, X_OK) != 0) return std::string(p) + " is not installed";
        return {};
    }

    // Starts chromedriver on a free port and opens a browser session with a fresh profile in
    // `folder`, the browser given `extraArgs` as well.
    bool Start(const std::string& folder, int driverPort, std::string& why,
               const std::vector<std::string>& extraArgs = {}) {
        port_ = driverPort;
        if (!driver_.Start({kChromedriver, "--port=" + std::to_string(port_)},
                           folder + "/chromedriver.log")) {
            why = driver_.Error();
            return false;
        }
        // The process exists before its port accepts requests, so /status is polled with a new
        // client each time. On a timeout the process is left for Stop, which the destructor also
        // calls.
        if (!testsupport::WaitUntil([&] {
                httplib::Client c("127.0.0.1", port_);
                auto r = c.Get("/status");
                return r && r->status == 200;
            })) {
            why = "chromedriver did not start: " +
                  testsupport::ReadFile(folder + "/chromedriver.log");
            return false;
        }
        std::vector<std::string> args = {"--headless",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + folder + "/profile"};
        // Chromium refuses to start as root with its sandbox on.
        if (geteuid() == 0) args.push_back("--no-sandbox");
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        nlohmann::json caps = {
            {"capabilities",
             {{"alwaysMatch",
               {{"browserName", "chrome"},
                {"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}};
        auto r = Call("POST", "/session", caps);
        // A WebDriver error also arrives as an object with a "value", but one without a sessionId.
        if (!r.is_object() || !r["value"].contains("sessionId")) {
            why = "no browser session: " + r.dump();
            return false;
        }
        session_ = r["value"]["sessionId"].get<std::string>();
        return true;
    }

    bool Navigate(const std::string& url) {
        auto r = Call("POST", "/session/" + session_ + "/url", {{"url", url}});
        // Success is a null "value", an error an object. The contains() test must come first,
        // since operator[] would insert a null for a missing key and pass for success.
        return r.is_object() && r.contains("value") && r["value"].is_null();
    }

    // The value the script returns (its body is a function body: "return ...").
    nlohmann::json Eval(const std::string& script) {
        auto r = Call("POST", "/session/" + session_ + "/execute/sync",
                      {{"script", script}, {"args", nlohmann::json::array()}});
        // A script that throws yields the driver's error object here; a null can mean a failed
        // request or a script that returned nothing.
        return r.is_object() && r.contains("value") ? r["value"] : nlohmann::json();
    }

    void Stop() {
        // The session is closed while the driver still runs to take the request; clearing the id
        // lets the destructor repeat Stop without a second DELETE.
        if (!session_.empty()) Call("DELETE", "/session/" + session_, nullptr);
        session_.clear();
        driver_.Stop();
    }
    ~HeadlessBrowser() { Stop(); }

private:
    nlohmann::json Call(const std::string& method, const std::string& path,
                        const nlohmann::json& body) {
        httplib::Client c("127.0.0.1", port_);
        // The driver replies only once the page has loaded or the script has finished, which can
        // outlast httplib's default read timeout.
        c.set_read_timeout(60, 0);
        httplib::Result r = method == "POST" ? c.Post(path.c_str(), body.dump(), "application/json")
                                             : c.Delete(path.c_str());
        if (!r) return {};
        // With exceptions off, a malformed body gives a discarded value, for which is_object() is
        // false.
        return nlohmann::json::parse(r->body, nullptr, false);
    }

    testsupport::ChildProcess driver_;
    int port_ = 0;
    std::string session_;
};

}  // namespace localtest
