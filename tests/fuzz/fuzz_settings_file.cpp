// Fuzzes reading the settings file: any file reads, and what was read survives a save and a
// second reading unchanged (a save loses or invents no setting).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "messages/MessageQueue.h"
#include "settings/SettingsFile.h"

using namespace keyvio;

namespace {

bool Same(const ProgramSettings& a, const ProgramSettings& b) {
    return a.serverURL() == b.serverURL() && a.failOverServers() == b.failOverServers() &&
           a.serverPort() == b.serverPort() && a.selectedReader() == b.selectedReader() &&
           a.manualBrowserOverride() == b.manualBrowserOverride() &&
           a.manualBrowserOverrideName() == b.manualBrowserOverrideName() &&
           a.lastUpdateCheck() == b.lastUpdateCheck();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A private settings folder for this process.
    static std::string home;
    char pattern[] = "/tmp/keyvio-fuzz-settings-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    home = pattern;
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    std::filesystem::create_directories(SettingsFolder());
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (!std::ofstream(SettingsFileName(), std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size)))
        std::abort();
    ProgramSettings first;
    if (!LoadSettingsFile(first, true, false)) {
        GlobalMessageQueue().clear();
        return 0;
    }
    if (SaveSettingsFile(first)) {
        ProgramSettings second;
        if (!LoadSettingsFile(second, true, false) || !Same(first, second)) std::abort();
    }
    GlobalMessageQueue().clear();
    return 0;
}
