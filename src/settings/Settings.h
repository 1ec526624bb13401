// Program-wide settings. Changed only on the user-interface thread; read from any thread, so
// every value is behind a lock and handed out as a copy.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "messages/Messages.h"

namespace keyvio {

// Built-in addresses. HTTPS by default: the card's decrypted data and the session identifier
// must never travel in the clear.
inline constexpr const char* kDefaultServerURL = "https://cards.keyvio.example/lbs";
inline constexpr const char* kDefaultFailOverServer0 = "https://cards2.keyvio.example/lbs";
inline constexpr const char* kDefaultFailOverServer1 = "https://cards3.keyvio.example/lbs";
inline constexpr int32_t kDefaultServerPort = 8080;

class ProgramSettings {
public:
    ProgramSettings();

    std::string serverURL() const;
    void setServerURL(const std::string& v);
    std::vector<std::string> failOverServers() const;
    void setFailOverServers(const std::vector<std::string>& v);
    int32_t serverPort() const;
    void setServerPort(int32_t v);
    std::string selectedReader() const;
    void setSelectedReader(const std::string& v);
    std::string manualBrowserOverride() const;
    void setManualBrowserOverride(const std::string& v);
    std::string manualBrowserOverrideName() const;
    void setManualBrowserOverrideName(const std::string& v);
    TDateTime lastUpdateCheck() const;
    void setLastUpdateCheck(const TDateTime& v);

    // Other keys of the "Settings" section that parts of the program read (card passwords, the
    // update key ...): the value, or `def` when the file did not have the key.
    std::string value(const std::string& key, const std::string& def) const;
    void setValue(const std::string& key, const std::string& v);
    void clearValues();

    // Every setting back to its built-in default.
    void resetToDefaults();

    static std::vector<std::string> DefaultFailOverServers();
    static TDateTime DefaultLastUpdateCheck();  // 1 January 2000, 00:00 local time

private:
    mutable std::shared_mutex lock_;
    std::string serverURL_;
    std::vector<std::string> failOverServers_;
    int32_t serverPort_ = kDefaultServerPort;
    std::string selectedReader_;
    std::string manualBrowserOverride_;
    std::string manualBrowserOverrideName_;
    TDateTime lastUpdateCheck_{};
    std::vector<std::pair<std::string, std::string>> extra_;
};

// The settings of this process.
ProgramSettings& Settings();

}  // namespace keyvio
