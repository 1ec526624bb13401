// The status texts of the start-up sequence, built without the toolkit.
#pragma once

#include <string>
#include <vector>

#include "platform/Platform.h"

namespace keyvio {

struct StartupStatus {
    std::string text;
    bool display;
    bool log;
};

// Version and platform lines, in the order they are posted.
std::vector<StartupStatus> PlatformStatusTexts(const platform::SystemInfo& info);
// "Server: " and one "Failover Server[i]: " line per fail-over server.
std::vector<std::string> ServerStatusTexts(const std::string& serverURL,
                                           const std::vector<std::string>& failOverServers);
std::string ServerListeningText(int port);

}  // namespace keyvio
