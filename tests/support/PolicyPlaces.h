// Stand-in browsers and their policy folders in a folder of the private home, where the checks
// of the browsers' policies are pointed instead of the system's places.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "controller/BrowserPolicy.h"
#include "support/TestHome.h"

namespace testsupport {

class PolicyPlacesTest : public ::testing::Test {
protected:
    // Makes `root` (the folder `name` of the private home) afresh with the `folders` in it and
    // the stand-in programs bin/chromium and bin/firefox.
    void MakeRoot(const std::string& name, std::initializer_list<const char*> folders) {
        root = PrivateHomeFolder() + "/" + name;
        std::filesystem::remove_all(root);
        for (const char* d : folders) std::filesystem::create_directories(root + "/" + d);
        for (const char* b : {"chromium", "firefox"}) {
            Write("bin/" + std::string(b), "#!/bin/sh\n");
            ::chmod((root + "/bin/" + b).c_str(), 0755);
        }
    }
    // Writes the file `name` of `root` (its folder made already).
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(root + "/" + name, std::ios::trunc) << text;
    }
    // Chromium: its program and its policy folder.
    keyvio::BrowserPolicyPlace ChromiumPlace() const {
        return {"Chromium",
                keyvio::BrowserPolicyPlace::Kind::chromium,
                {root + "/bin/chromium"},
                {root + "/chromium"}};
    }
    // Firefox: its program and its two policy files, the first that exists read.
    keyvio::BrowserPolicyPlace FirefoxPlace() const {
        return {"Firefox",
                keyvio::BrowserPolicyPlace::Kind::firefox,
                {root + "/bin/firefox"},
                {root + "/etc-firefox/policies.json", root + "/firefox/policies.json"}};
    }

    std::string root;
};

}  // namespace testsupport
