#include "controller/WebBrowserLaunch.h"

#include <unistd.h>

#include <filesystem>

#include "platform/Platform.h"
#include "settings/Settings.h"

namespace keyvio {

namespace {
bool IsExecutableFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}
}  // namespace

void OpenURL(const std::string& url) {
    const std::string browser = Settings().manualBrowserOverride();
    const std::string name = Settings().manualBrowserOverrideName();
    if (!browser.empty() && !name.empty() && IsExecutableFile(browser))
        ShellExec(browser, {url});
    else
        ShellExec(kDefaultURLOpener, {url});
}

bool ShellExec(const std::string& path, const std::vector<std::string>& args) {
    return platform::Launcher().startProgram(path, args);
}

}  // namespace keyvio
