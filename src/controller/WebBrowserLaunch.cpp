#include "controller/WebBrowserLaunch.h"

#include <unistd.h>

#include <filesystem>

#include "messages/MessageQueue.h"
#include "platform/Platform.h"
#include "settings/Settings.h"
#include "settings/WebURL.h"

namespace keyvio {

namespace {
// An absolute path of an existing executable file: never a name looked up on PATH or a path
// relative to the working folder.
bool IsExecutableFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && path[0] == '/' && std::filesystem::is_regular_file(path, ec) &&
           access(path.c_str(), X_OK) == 0;
}
}  // namespace

void OpenURL(const std::string& url) {
    // Only a plain web address reaches the browser: never an option (text beginning with "-"),
    // a local file or a script.
    if (!IsBrowserURL(url)) {
        PostError("Not opening an invalid address in the browser: " + PrintableText(url), false,
                  false, false, true);
        return;
    }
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
