/*
 * Keeps the program's settings in memory behind one shared mutex. Getters take the lock shared and
 * return a copy; setters take it exclusively. Each call locks by itself, so two getters in a row
 * may see values from different updates. Settings with a field of their own sit beside a list of
 * further key/value pairs. The constructor applies the defaults, and Settings() hands out the one
 * instance of the process.
 */
#include "Settings.h"

#include "messages/DateTime.h"

namespace keyvio {

ProgramSettings::ProgramSettings() { resetToDefaults(); }

// The return value is copied before the guard is released, so a caller never holds a reference
// into a field that another thread is changing.
#define KEYVIO_SETTING(getter, setter, type, field)          \
    type ProgramSettings::getter() const {                   \
        std::shared_lock<std::shared_mutex> guard(lock_);    \
        return field;                                        \
    }                                                        \
    void ProgramSettings::setter(const type& v) {            \
        std::unique_lock<std::shared_mutex> guard(lock_);    \
        field = v;                                           \
    }

std::string ProgramSettings::serverURL() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return serverURL_;
}
void ProgramSettings::setServerURL(const std::string& v) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    serverURL_ = v;
}
std::vector<std::string> ProgramSettings::failOverServers() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return failOverServers_;
}
void ProgramSettings::setFailOverServers(const std::vector<std::string>& v) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    failOverServers_ = v;
}
int32_t ProgramSettings::serverPort() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return serverPort_;
}
void ProgramSettings::setServerPort(int32_t v) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    serverPort_ = v;
}
KEYVIO_SETTING(selectedReader, setSelectedReader, std::string, selectedReader_)
KEYVIO_SETTING(manualBrowserOverride, setManualBrowserOverride, std::string, manualBrowserOverride_)
KEYVIO_SETTING(manualBrowserOverrideName, setManualBrowserOverrideName, std::string,
               manualBrowserOverrideName_)
KEYVIO_SETTING(lastUpdateCheck, setLastUpdateCheck, TDateTime, lastUpdateCheck_)
#undef KEYVIO_SETTING

std::string ProgramSettings::value(const std::string& key, const std::string& def) const {
    // Key names are compared exactly, letter case included. A key stored with an empty value
    // returns that empty text, not `def`.
    std::shared_lock<std::shared_mutex> guard(lock_);
    for (const auto& [k, v] : extra_)
        if (k == key) return v;
    return def;
}

void ProgramSettings::setValue(const std::string& key, const std::string& v) {
    // Search and append share one exclusive lock, so two threads setting the same new key cannot
    // both append it.
    std::unique_lock<std::shared_mutex> guard(lock_);
    for (auto& [k, old] : extra_)
        if (k == key) {
            old = v;
            return;
        }
    extra_.emplace_back(key, v);
}

void ProgramSettings::clearValues() {
    std::unique_lock<std::shared_mutex> guard(lock_);
    extra_.clear();
}

std::vector<std::string> ProgramSettings::DefaultFailOverServers() {
    return {kDefaultFailOverServer0, kDefaultFailOverServer1};
}

TDateTime ProgramSettings::DefaultLastUpdateCheck() { return MakeDateTime(2000, 1, 1); }

void ProgramSettings::resetToDefaults() {
    // One lock over all the assignments keeps readers from seeing a half-reset state. The fields
    // are assigned directly because the setters would lock this non-recursive mutex a second time.
    std::unique_lock<std::shared_mutex> guard(lock_);
    serverURL_ = kDefaultServerURL;
    failOverServers_ = DefaultFailOverServers();
    serverPort_ = kDefaultServerPort;
    selectedReader_.clear();
    manualBrowserOverride_.clear();
    manualBrowserOverrideName_.clear();
    lastUpdateCheck_ = DefaultLastUpdateCheck();
}

ProgramSettings& Settings() {
    static ProgramSettings settings;
    return settings;
}

}  // namespace keyvio
