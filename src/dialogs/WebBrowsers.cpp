/*
 * Builds the browser choices by searching PATH for each known program, then maps a saved
 * executable path back to a position in that list.
 */
#include "dialogs/WebBrowsers.h"

#include "platform/Platform.h"

namespace keyvio {

namespace {
struct KnownBrowser {
    const char* name;
    const char* program;
};
// In the order they are offered.
constexpr KnownBrowser kKnownBrowsers[] = {
    {"Firefox", "firefox"},
    {"Google Chrome", "google-chrome"},
    {"Chromium", "chromium"},
};
}  // namespace

std::vector<TWebBrowser> BuildWebBrowserList() {
    std::vector<TWebBrowser> list{{kSystemDefaultBrowser, ""}};
    for (const auto& b : kKnownBrowsers) {
        std::string path = platform::FindOnPath(b.program);
        // Browsers without a path are left out, so positions vary: with only Chromium found, it
        // has index 1.
        if (!path.empty()) list.push_back({b.name, path});
    }
    return list;
}

int InitialWebBrowserIndex(const std::vector<TWebBrowser>& browsers,
                           const std::string& manualBrowserOverride) {
    // Index 0 also covers a saved path that no longer matches any entry.
    int selected = 0;
    if (manualBrowserOverride.empty()) return selected;
    for (std::size_t i = 0; i < browsers.size(); ++i)
        if (browsers[i].path == manualBrowserOverride) selected = static_cast<int>(i);
    return selected;
}

}  // namespace keyvio
