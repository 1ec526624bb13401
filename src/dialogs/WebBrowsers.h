// The web browsers offered for opening the card-manager page. No toolkit here.
#pragma once

#include <string>
#include <vector>

namespace keyvio {

inline constexpr const char* kSystemDefaultBrowser = "System Default";

// One offered browser: its display name and the path of its executable (empty for the system
// default, which is opened through the desktop's URL handler).
struct TWebBrowser {
    std::string name;
    std::string path;
};

// Built fresh each time: "System Default" first, then each known browser found on PATH.
std::vector<TWebBrowser> BuildWebBrowserList();

// The entry to preselect: the one whose path is the saved choice, else "System Default" (0).
int InitialWebBrowserIndex(const std::vector<TWebBrowser>& browsers,
                           const std::string& manualBrowserOverride);

}  // namespace keyvio
