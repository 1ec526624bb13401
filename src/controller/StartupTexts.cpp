/*
 * Builds the start-up status lines as plain strings from the values passed in and the build
 * information, leaving the posting to the caller.
 */
#include "controller/StartupTexts.h"

#include <cctype>

#include "platform/BuildInfo.h"

namespace keyvio {

std::vector<StartupStatus> PlatformStatusTexts(const platform::SystemInfo& info) {
    std::string build;
    // toupper takes an unsigned char value, so the cast keeps a negative char from causing
    // undefined behaviour; "abc" becomes "ABC".
    for (char c : info.name)
        build += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {
        {std::string("Version: ") + ProductName() + " " + ProgramVersion(), true, true},
        {"Platform: " + info.name, true, true},
        {"Platform Version: " + info.version, false, true},
        {"Platform Architecture: " + info.architecture, false, true},
        {"Platform Build: " + build, false, true},
    };
}

std::vector<std::string> ServerStatusTexts(const std::string& serverURL,
                                           const std::vector<std::string>& failOverServers) {
    std::vector<std::string> out{"Server: " + serverURL};
    // Numbering starts at 0 in list order; an empty list leaves just the server line.
    for (std::size_t i = 0; i < failOverServers.size(); ++i)
        out.push_back("Failover Server[" + std::to_string(i) + "]: " + failOverServers[i]);
    return out;
}

std::string ServerListeningText(int port) {
    return "Embedded server listening on: 127.0.0.1:" + std::to_string(port);
}

}  // namespace keyvio
