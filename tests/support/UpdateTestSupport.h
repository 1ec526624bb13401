// Support for the self-update tests: the simulated update site over HTTPS, archives made at test
// time, scripted prompts and the messages the code under test posted.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "messages/MessageQueue.h"
#include "messages/UserPrompts.h"
#include "platform/BuildInfo.h"
#include "support/PcscdFixture.h"
#include "support/PostedMessages.h"
#include "support/ScriptedPrompts.h"

namespace updatetest {

namespace fs = std::filesystem;

// The version after this build's: its patch number plus one.
inline std::string NextVersion() {
    std::string v = keyvio::ProgramVersion();
    std::size_t dot = v.rfind('.');
    return v.substr(0, dot + 1) + std::to_string(std::stoi(v.substr(dot + 1)) + 1);
}

// A fresh folder removed at the end of the test.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "keyvio-update-test-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        path_ = ::mkdtemp(buf.data()) ? buf.data() : "";
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One entry of a test archive: a file with its bytes, a folder (name ending in "/"), or a link.
struct ZipEntry {
    std::string name;
    std::string data;
    bool link = false;
};

inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
    TempFolder tmp;
    const std::string file = tmp / "a.zip";
    int error = 0;
    zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const ZipEntry& e : entries) {
        if (!e.name.empty() && e.name.back() == '/' && !e.link) {
            zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_RAW);
            continue;
        }
        // The bytes must live until zip_close: keep a copy per entry.
        auto* copy = new std::string(e.data);
        zip_source_t* src = zip_source_buffer(zip, copy->data(), copy->size(), 0);
        zip_int64_t index = zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_RAW);
        mode_t mode = e.link ? (S_IFLNK | 0777) : (S_IFREG | 0644);
        zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16);
        static std::vector<std::unique_ptr<std::string>> keep;
        keep.emplace_back(copy);
    }
    zip_close(zip);
    return ReadFile(file);
}

#ifdef KEYVIO_SIM_EXE
// The simulated update site: keyvio-sim server --tls with a scenario, trusted through
// SSL_CERT_FILE.
class UpdateSite {
public:
    // `scenario` holds "update" (and "force" where wanted); `files` are written beside it.
    bool Start(const nlohmann::json& scenario,
               const std::vector<std::pair<std::string, std::string>>& files = {},
               std::vector<std::string> extraArgs = {}) {
        for (const auto& [name, data] : files) WriteFile(folder_ / name, data);
        WriteFile(folder_ / "scenario.json", scenario.dump());
        log_ = folder_ / "server.log";
        std::vector<std::string> argv{KEYVIO_SIM_EXE,  "server",   "--tls",
                                      "--port",        "0",        "--tls-dir",
                                      folder_.path(),  "--scenario", folder_ / "scenario.json"};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        if (!process_.Start(argv, log_)) return false;
        bool up = testsupport::WaitUntil([&] {
            std::ifstream in(log_);
            std::string word;
            while (in >> word)
                if (word == "on" && in >> port_) return true;
            return false;
        });
        if (!up) return false;
        ::setenv("SSL_CERT_FILE", (folder_ / "ca.pem").c_str(), 1);
        return testsupport::WaitUntil([&] { return fs::exists(folder_ / "ca.pem"); });
    }
    ~UpdateSite() { process_.Stop(); }

    std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string DocumentURL() const { return Origin() + "/updates/fmcardutility.xml"; }
    std::string LogText() const { return ReadFile(log_); }

private:
    TempFolder folder_;
    testsupport::ChildProcess process_;
    std::string log_;
    int port_ = 0;
};

#endif

// The messages posted since the last take, read one way (support/PostedMessages.h).
using testsupport::Errors;
using testsupport::ErrorTexts;
using testsupport::PostedMessage;
using testsupport::StatusTexts;
using testsupport::TakePostedErrors;
using testsupport::TakePostedMessages;
using testsupport::Updates;

}  // namespace updatetest
