// Opening a URL in the chosen or the desktop's default browser, and starting programs.
// Programs are always started directly with an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace keyvio {

// The desktop's URL opener, used when no browser is chosen or the chosen one is gone.
inline constexpr const char* kDefaultURLOpener = "xdg-open";

// Opens url in the browser saved in ManualBrowserOverride / ManualBrowserOverrideName while
// that is the absolute path of an existing executable file, else in the default browser. Only an
// http or https address (IsBrowserURL) is opened; anything else is logged and nothing is started.
// The outcome of the start is not reported.
void OpenURL(const std::string& url);

// Starts the program with the arguments, each one argument; true when it was started.
bool ShellExec(const std::string& path, const std::vector<std::string>& args);

}  // namespace keyvio
