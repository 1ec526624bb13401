// The update check: the update document on the maker's site says which newer version applies to
// the running one. A worker thread fetches and reads it and queues a TUpdateInfo for the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messages/Messages.h"
#include "platform/BuildInfo.h"

namespace keyvio {

// The setting that names the update document's address in place of the built-in one.
inline constexpr const char* kUpdateURLKey = "UpdateURL";

// The element of the update document that lists this platform's versions.
#ifdef __APPLE__
inline constexpr const char* kUpdatePlatformElement = "MacOS";
#else
inline constexpr const char* kUpdatePlatformElement = "Linux";
#endif

// Version text "major.minor.patch": each part a decimal integer, a missing or unreadable part 0.
struct TVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    auto operator<=>(const TVersion&) const = default;
};
TVersion ParseVersion(const std::string& text);

// What the update document says for the running version.
struct TUpdateFinding {
    bool platformFound = false;  // the document has the platform element
    bool updateAvailable = false;
    std::string url;
    std::string filename;
    int32_t fileSize = 0;
    std::string newVersion;
    bool mandatory = false;
};

// Reads the document (blanks at both ends removed first). A document that is not XML, a required
// attribute that is missing or a "filesize" that is not an integer fails the whole reading:
// nullopt with the reason in `failure`. `found` keeps what had been read up to then.
std::optional<TUpdateFinding> ReadUpdateDocument(const std::string& body,
                                                 const std::string& runningVersion,
                                                 const std::string& platformElement,
                                                 std::string& failure, TUpdateFinding* found = nullptr);

// The two texts of a failed check: the error posted, and the explanation given to the user.
struct TUpdateCheckFailure {
    std::string posted;
    std::string error;
};
enum class TUpdateFailureKind { ufReadTimeout, ufConnectTimeout, ufOther };
TUpdateCheckFailure UpdateCheckFailureTexts(TUpdateFailureKind kind, const std::string& message);

// The update document's address: "UpdateURL" from the settings, else the built-in one (empty
// when there is neither).
std::string UpdateDocumentURL();

class TCheckForUpdateThread {
public:
    // Created suspended: set the fields, then Start.
    TCheckForUpdateThread();
    ~TCheckForUpdateThread();  // stops and joins the thread
    TCheckForUpdateThread(const TCheckForUpdateThread&) = delete;
    TCheckForUpdateThread& operator=(const TCheckForUpdateThread&) = delete;

    bool silent = false;
    std::string url;  // the document's address; UpdateDocumentURL() at creation
    int32_t connectTimeout = 10000;
    int32_t readTimeout = 30000;
    std::string platformElement = kUpdatePlatformElement;

    void Start();
    // The check itself, on the calling thread: posts its status and errors and queues one
    // TUpdateInfo. Never throws.
    void Execute();
    bool Finished() const { return finished_.load(); }
    // Ends a transfer in progress (the check then fails).
    void Cancel() { cancel_ = true; }
    void Join();

private:
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancel_{false};
};

// The running checks. A check that has ended is joined and freed at the next start; StopAll
// cancels and joins them all (program end).
class UpdateCheckThreads {
public:
    UpdateCheckThreads();
    ~UpdateCheckThreads();
    void Start(std::unique_ptr<TCheckForUpdateThread> thread);
    void StopAll();
    std::size_t Running();

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<TCheckForUpdateThread>> threads_;
};
UpdateCheckThreads& UpdateChecks();

// Starts one check, as the menu item, the timer and the card-manager page do; nothing when the
// program does not update itself (SelfUpdateState).
void StartUpdateCheck(bool silent);

}  // namespace keyvio
