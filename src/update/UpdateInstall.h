// Downloading the update, storing or unpacking it in a private folder, and handing over to the
// relaunch helper that installs it once the program has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update/UpdateHttp.h"

namespace keyvio {

inline constexpr const char* kUpdateNotDownloaded =
    "Update file not downloaded properly. Update aborted.";
// The relaunch helper beside the program, and the program it starts in the install folder.
inline constexpr const char* kRelaunchName = "relaunch";
inline constexpr const char* kProgramExecutableName = "keyvio-utility";

// The progress window of a download.
class IDownloadProgress {
public:
    virtual ~IDownloadProgress() = default;
    virtual void Work(const TransferInfo& info, int64_t received) = 0;  // IdHTTP1Work
    virtual void WorkEnd() = 0;                                         // IdHTTP1WorkEnd
};

// The percentage a progress window shows, or nullopt when none is shown: a chunked reply or one
// of 1000 bytes or less has no useful total.
std::optional<int> DownloadPercentage(const TransferInfo& info, int64_t received);

// The extension of a URL's last path segment (from its last "."; the query belongs to the
// segment), empty when it has none.
std::string UrlExtension(const std::string& url);

struct GetUpdateOptions {
    std::string temporaryDirectory;  // empty: the program's temporary folder
    int32_t connectTimeout = 10000;
    int32_t readTimeout = 30000;
    IDownloadProgress* progress = nullptr;
};

// Downloads `url`, which must be exactly `filesize` bytes, into a folder of its own (mode 0700)
// inside the temporary folder: a ".zip" is unpacked there (files rwxr-xr-x), anything else is
// stored as `filename`. `filepath` is that folder + "/" + `filename`. An archive entry that is
// absolute, has a ".." component or is a link, and a `filename` that is not a plain name, abort
// the update. Failures are posted, never thrown.
bool GetUpdate(const std::string& url, const std::string& filename, int32_t filesize,
               std::string& filepath, const GetUpdateOptions& options = {});

// Unpacks a ZIP archive held in memory into `folder` (which must exist). False with the reason
// in `why`; `refused` tells a refused entry from an unreadable archive.
bool ExtractZip(const std::string& archive, const std::string& folder, std::string& why,
                bool& refused);

// Where the running program is installed: the folder of its executable.
std::string InstallFolder();

// Starts the relaunch helper of `installFolder` with its five arguments: the install folder, the
// process identifier in decimal, `filepath`, the install folder, "go". Always true.
bool RunUpdate(const std::string& filepath, const std::string& installFolder, long pid);
bool RunUpdate(const std::string& filepath);

}  // namespace keyvio
