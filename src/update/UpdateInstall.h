// Downloading the update, storing or unpacking it in a private folder, and handing over to the
// relaunch helper that installs it once the program has ended.
#pragma once

#include <atomic>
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
// The list of installed files that the portable install writes into the program folder (its
// first line is kInstalledListHead); an update replaces and removes only the files it names.
inline constexpr const char* kInstalledListName = ".keyvio-utility-files";
inline constexpr const char* kInstalledListHead = "# keyvio-utility portable install";
// The private folder a download is unpacked into: this prefix and six random characters.
inline constexpr const char* kDownloadFolderPrefix = "keyvio-update-";

// The progress window of a download.
class IDownloadProgress {
public:
    virtual ~IDownloadProgress() = default;
    virtual void Work(const TransferInfo& info, int64_t received) = 0;  // IdHTTP1Work
    virtual void WorkEnd() = 0;                                         // IdHTTP1WorkEnd
    // While the download is unpacked and checked on a worker thread: the percentage of the
    // announced unpacked size written so far. Lets the user interface draw meanwhile.
    virtual void Unpacking(int percent) = 0;
};

// The unpacked archive may hold at most this many times its announced (downloaded) size.
inline constexpr int64_t kUnpackedSizeFactor = 16;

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
    std::string publicKeyHex;    // empty: ReleasePublicKey()
    std::string runningVersion;  // empty: ProgramVersion()
};

// Downloads `url`, which must be exactly `filesize` bytes, into a folder of its own (mode 0700)
// inside the temporary folder: a ".zip" is unpacked there (files rwxr-xr-x) on a worker thread
// while the progress window stays drawn, anything else is stored as `filename`. `filepath` is
// that folder + "/" + `filename`. An archive entry that is absolute, has a ".." component or is
// a link, an archive that unpacks to more than kUnpackedSizeFactor times `filesize`, and a
// `filename` that is not a plain name, abort the update. Before it returns true the item is
// checked as the relaunch helper will check it (CheckReleaseItem): signed with the release key
// and newer than the running version; otherwise the update is refused with the reason shown,
// and the program keeps running. Failures are posted, never thrown.
bool GetUpdate(const std::string& url, const std::string& filename, int32_t filesize,
               std::string& filepath, const GetUpdateOptions& options = {});

// How far an unpacking has come, read by another thread.
struct TUnpackProgress {
    std::atomic<uint64_t> total{0};    // the entries' sizes together, once all are checked
    std::atomic<uint64_t> written{0};  // bytes written so far
};

// Unpacks a ZIP archive held in memory into `folder` (which must exist). The entries' sizes
// together may not exceed `maxTotal` (checked before anything is written). False with the
// reason in `why`; `refused` tells a refused archive from an unreadable one.
bool ExtractZip(const std::string& archive, const std::string& folder, std::string& why,
                bool& refused, uint64_t maxTotal = UINT64_MAX, TUnpackProgress* progress = nullptr);

// Where the running program is installed: the folder of its executable.
std::string InstallFolder();

// Starts the relaunch helper of `installFolder` with its five arguments: the install folder, the
// process identifier in decimal, `filepath`, the install folder, "go". Always true.
bool RunUpdate(const std::string& filepath, const std::string& installFolder, long pid);
bool RunUpdate(const std::string& filepath);

}  // namespace keyvio
