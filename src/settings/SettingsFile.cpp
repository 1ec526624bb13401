#include "settings/SettingsFile.h"

#include <SimpleIni.h>
#include <strings.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "messages/DateTime.h"
#include "messages/MessageQueue.h"
#include "platform/Platform.h"
#include "settings/WebURL.h"

namespace keyvio {

namespace {

constexpr const char* kKeyServerURL = "ServerURL";
constexpr const char* kKeyBrowser = "ManualBrowserOverride";
constexpr const char* kKeyBrowserName = "ManualBrowserOverrideName";
constexpr const char* kKeySelectedReader = "SelectedReader";
constexpr const char* kKeyServerPort = "ServerPort";
constexpr const char* kKeyLastUpdateCheck = "LastUpdateCheck";
constexpr const char* kKeyFailOverPrefix = "FailOverServer";

// Key names are compared without regard to letter case, as the file may have been edited by
// hand; the text of values is kept exactly.
using Ini = CSimpleIniA;

// key=value without blanks around the equals sign.
void Configure(Ini& ini) {
    ini.SetSpaces(false);
}

std::string FailOverKey(std::size_t i) {
    return kKeyFailOverPrefix + std::to_string(i);
}

bool IsKnownKey(const std::string& key) {
    auto same = [&](const char* name) { return strcasecmp(key.c_str(), name) == 0; };
    if (same(kKeyServerURL) || same(kKeyBrowser) || same(kKeyBrowserName) ||
        same(kKeySelectedReader) || same(kKeyServerPort) || same(kKeyLastUpdateCheck))
        return true;
    // "FailOverServer" followed by decimal digits only.
    const std::size_t n = std::char_traits<char>::length(kKeyFailOverPrefix);
    if (key.size() <= n || strncasecmp(key.c_str(), kKeyFailOverPrefix, n) != 0) return false;
    for (std::size_t i = n; i < key.size(); ++i)
        if (key[i] < '0' || key[i] > '9') return false;
    return true;
}

// Loads the file into ini. A missing file is an empty one. Anything that exists but cannot be
// read as a regular file (a folder, no permission, a read error, not an INI text) is an error.
bool LoadIni(Ini& ini, const std::string& fileName) {
    std::error_code ec;
    auto status = std::filesystem::status(fileName, ec);
    if (ec && status.type() != std::filesystem::file_type::not_found) return false;
    if (status.type() == std::filesystem::file_type::not_found) return true;
    if (status.type() != std::filesystem::file_type::regular) return false;
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return false;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    return ini.LoadData(data) >= 0;
}

std::string Get(const Ini& ini, const char* key, const std::string& def) {
    const char* v = ini.GetValue(kSettingsSection, key, nullptr);
    return v ? std::string(v) : def;
}

void PostAccessDenied(const std::string& fileName, const char* consequence) {
    PostError("Unable to read settings file " + fileName + ". Access denied.", false, false, false,
              true);
    PostLoggedError(std::string("Unable to read settings file. ") + consequence);
}

// The defaults that apply when the file cannot be read.
void SetReadDefaults(ProgramSettings& s, bool serverBound) {
    s.setServerURL(kDefaultServerURL);
    s.setSelectedReader("");
    if (!serverBound) s.setServerPort(kDefaultServerPort);
    s.setLastUpdateCheck(ProgramSettings::DefaultLastUpdateCheck());
    s.setFailOverServers(ProgramSettings::DefaultFailOverServers());
    s.clearValues();
}

}  // namespace

std::string SettingsFolder() {
    return platform::SettingsBaseFolder() + "/CardUtility";
}

std::string SettingsFileName() {
    return SettingsFolder() + "/CardUtility.ini";
}

int32_t ParseServerPort(const std::string& text) {
    int32_t port = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc() || end != last || port < 1 || port > 65535) return kDefaultServerPort;
    return port;
}

bool LoadSettingsFile(ProgramSettings& s, bool atStartup, bool serverBound) {
    if (!platform::MakeFolders(SettingsFolder())) {
        if (atStartup) s.resetToDefaults();
        return false;
    }
    const std::string fileName = SettingsFileName();
    Ini ini;
    Configure(ini);
    if (!LoadIni(ini, fileName)) {
        PostAccessDenied(fileName, "Using default settings...");
        SetReadDefaults(s, serverBound);
        return false;
    }

    // Addresses are used only when they are plain web addresses; anything else is skipped with
    // an error that names it.
    std::string serverURL = Get(ini, kKeyServerURL, kDefaultServerURL);
    if (!IsWebURL(serverURL)) {
        PostInvalidURL(serverURL, std::string("settings file, ") + kKeyServerURL);
        serverURL = kDefaultServerURL;
    }
    s.setServerURL(serverURL);
    s.setManualBrowserOverride(Get(ini, kKeyBrowser, ""));
    s.setManualBrowserOverrideName(Get(ini, kKeyBrowserName, ""));
    s.setSelectedReader(Get(ini, kKeySelectedReader, ""));
    if (!serverBound) s.setServerPort(ParseServerPort(Get(ini, kKeyServerPort, "")));
    auto lastCheck = ParseDateTime(Get(ini, kKeyLastUpdateCheck, ""));
    s.setLastUpdateCheck(lastCheck ? *lastCheck : ProgramSettings::DefaultLastUpdateCheck());

    // Numbered from 0 without gaps: the first missing index ends the list.
    std::vector<std::string> failOver;
    for (std::size_t i = 0;; ++i) {
        const char* v = ini.GetValue(kSettingsSection, FailOverKey(i).c_str(), nullptr);
        if (!v) break;
        if (IsWebURL(v))
            failOver.emplace_back(v);
        else
            PostInvalidURL(v, "settings file, " + FailOverKey(i));
    }
    if (failOver.empty()) failOver = ProgramSettings::DefaultFailOverServers();
    s.setFailOverServers(failOver);

    s.clearValues();
    Ini::TNamesDepend keys;
    ini.GetAllKeys(kSettingsSection, keys);
    for (const auto& key : keys) {
        if (IsKnownKey(key.pItem)) continue;
        s.setValue(key.pItem, Get(ini, key.pItem, ""));
    }
    return true;
}

bool SaveSettingsFile(const ProgramSettings& s) {
    if (!platform::MakeFolders(SettingsFolder())) return false;
    const std::string fileName = SettingsFileName();

    // Every value that is written, in order. A value with a line break or a NUL would end its
    // line early and add keys of its own choosing: such a save is refused as a whole, the values
    // stay in memory and the file stays as it is.
    std::vector<std::pair<std::string, std::string>> values;
    const std::string reader = s.selectedReader();
    if (!reader.empty()) values.emplace_back(kKeySelectedReader, reader);
    values.emplace_back(kKeyBrowser, s.manualBrowserOverride());
    values.emplace_back(kKeyBrowserName, s.manualBrowserOverrideName());
    values.emplace_back(kKeyLastUpdateCheck, FormatDateTime(s.lastUpdateCheck()));
    const auto failOver = s.failOverServers();
    for (std::size_t i = 0; i < failOver.size(); ++i)
        values.emplace_back(FailOverKey(i), failOver[i]);
    for (const auto& [key, value] : values) {
        if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            PostLoggedError("Unable to save settings: the value of " + key +
                          " holds a line break or a NUL character: " + PrintableText(value));
            return false;
        }
    }

    Ini ini;
    Configure(ini);
    bool ok = LoadIni(ini, fileName);
    if (ok) {
        if (reader.empty()) ini.Delete(kSettingsSection, kKeySelectedReader);
        for (std::size_t i = 0; ok && i < values.size(); ++i)
            ok = ini.SetValue(kSettingsSection, values[i].first.c_str(),
                              values[i].second.c_str()) >= 0;
        // A shorter list must not be followed by a stale entry; a key further on is not read
        // anyway (the list ends at the first gap) and stays.
        ini.Delete(kSettingsSection, FailOverKey(failOver.size()).c_str());
    }
    if (ok) {
        std::string data;
        ok = ini.Save(data) >= 0;
        // Written beside the file and renamed over it, so a full disk or a crash leaves either
        // the old file or the new one, never a file cut off in the middle.
        if (ok) ok = platform::ReplaceFileContents(fileName, data);
    }
    if (!ok) PostAccessDenied(fileName, "Unable to save settings.");
    return ok;
}

}  // namespace keyvio
