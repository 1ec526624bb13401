/*
 * Fetches an XML document over HTTPS on a worker thread, decides from it whether a newer version
 * applies, and queues the outcome as one TUpdateInfo. StartUpdateCheck creates the thread object
 * and gives it to a process-wide registry, which starts and owns it. The worker runs Execute,
 * which downloads the text, passes it to ReadUpdateDocument and turns a failure into texts with
 * UpdateCheckFailureTexts. The worker shares two atomic flags with other threads: one asks it to
 * stop, the other tells the registry that it can be joined without a long wait. Fields such as
 * silent and url must be set before Start, because the worker reads them without a lock.
 */
#include "update/UpdateCheck.h"

#include <cctype>
#include <charconv>
#include <exception>
#include <pugixml.hpp>

#include "messages/MessageQueue.h"
#include "platform/Platform.h"
#include "settings/Settings.h"
#include "settings/WebURL.h"
#include "update/UpdateHttp.h"
#include "update/UpdateSite.h"

namespace keyvio {

namespace {

// A decimal integer with an optional sign and nothing else; nullopt otherwise.
std::optional<int32_t> ReadInteger(const std::string& text) {
    // from_chars does not accept a leading plus, so it is removed first. It also stops quietly at
    // the first character it cannot use, so the end position is compared: "12a" is refused
    // although 12 was read. "3000000000" does not fit 32 bits and is refused through ec.
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string TrimBlanks(const std::string& s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // The range [b, e) shrinks from both ends. For text of blanks only, b reaches e and the result
    // is empty.
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Carries the reason out of the nested reading to the one handler in ReadUpdateDocument, which
// makes it the failure text.
struct MissingAttribute : std::exception {
    std::string text;
    explicit MissingAttribute(std::string t) : text(std::move(t)) {}
    const char* what() const noexcept override { return text.c_str(); }
};

// Only a missing attribute throws. One that is present but empty comes back as an empty string, so
// callers must test for that themselves.
std::string Required(const pugi::xml_node& node, const char* name) {
    pugi::xml_attribute a = node.attribute(name);
    if (!a)
        throw MissingAttribute("The update document has no attribute \"" + std::string(name) +
                               "\" in \"" + node.name() + "\".");
    return a.value();
}

}  // namespace

TVersion ParseVersion(const std::string& text) {
    auto part = [](const std::string& p) { return ReadInteger(p).value_or(0); };
    TVersion v;
    std::size_t first = text.find('.');
    v.major = part(text.substr(0, first));
    if (first == std::string::npos) return v;
    std::size_t second = text.find('.', first + 1);
    v.minor = part(text.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                       : second - first - 1));
    if (second == std::string::npos) return v;
    v.patch = part(text.substr(second + 1));
    return v;
}

std::optional<TUpdateFinding> ReadUpdateDocument(const std::string& body,
                                                 const std::string& runningVersion,
                                                 const std::string& platformElement,
                                                 std::string& failure, TUpdateFinding* found) {
    TUpdateFinding f;
    // Each failing exit goes through here, so the caller gets the reason and also the fields read
    // so far.
    auto fail = [&](const std::string& why) -> std::optional<TUpdateFinding> {
        failure = why;
        if (found) *found = f;
        return std::nullopt;
    };
    pugi::xml_document doc;
    const std::string text = TrimBlanks(body);
    pugi::xml_parse_result parsed = doc.load_string(text.c_str());
    if (!parsed) return fail(std::string("The update document is not XML: ") + parsed.description());
    pugi::xml_node root = doc.document_element();
    if (!root) return fail("The update document is not XML: no document element");

    pugi::xml_node platform = root.child(platformElement.c_str());
    // A document without the platform element is a successful reading with platformFound left
    // false, not a failure.
    if (!platform) {
        if (found) *found = f;
        return f;
    }
    f.platformFound = true;
    const TVersion running = ParseVersion(runningVersion);
    try {
        // The first entry that passes all the tests wins, so the order in the document matters.
        // The fields of f are filled during the scan and may stem from a rejected entry; they
        // describe an offer only when updateAvailable is true.
        for (pugi::xml_node entry : platform.children()) {
            pugi::xml_node target = entry.child("target");
            if (!target) continue;
            // "TRUE" and "True" count as well; any other value means optional. An entry that has a
            // target but lacks this attribute fails the whole reading.
            f.mandatory = Lower(Required(target, "mandatory")) == "true";
            // The target's version is the lowest running version the entry serves. Running 2.1.0
            // with target 2.0.0 and new version 2.3.0 passes both comparisons; running 1.9.0 stops
            // here, and running 2.3.0 stops at the second one since it is not older.
            if (running < ParseVersion(Required(target, "string"))) continue;
            pugi::xml_node version = entry.child("version");
            if (!version || !version.attribute("string")) continue;
            const std::string newVersion = version.attribute("string").value();
            if (!(running < ParseVersion(newVersion))) continue;
            f.newVersion = newVersion;
            pugi::xml_node file = entry.child("file");
            if (!file) continue;
            const std::string size = Required(file, "filesize");
            auto fileSize = ReadInteger(size);
            if (!fileSize)
                return fail("The update document's \"filesize\" \"" + size +
                            "\" is not an integer.");
            f.fileSize = *fileSize;
            f.url = Required(file, "url");
            f.filename = Required(file, "filename");
            // An entry with an empty url or filename, or a size of zero or less, cannot be
            // downloaded, so the scan goes on to the next one.
            if (!f.url.empty() && !f.filename.empty() && f.fileSize > 0) {
                f.updateAvailable = true;
                break;
            }
        }
    } catch (const MissingAttribute& e) {
        return fail(e.text);
    }
    if (found) *found = f;
    return f;
}

// The message is used only for ufOther; the two time-outs have fixed texts.
TUpdateCheckFailure UpdateCheckFailureTexts(TUpdateFailureKind kind, const std::string& message) {
    switch (kind) {
        case TUpdateFailureKind::ufReadTimeout:
            return {"Update check failed. Read timeout.",
                    "The web server failed to respond in time. Please check your Internet service "
                    "and try again later."};
        case TUpdateFailureKind::ufConnectTimeout:
            return {"Update check failed. Connect timeout.",
                    "Unable to connect to the web server. Please check your Internet service or "
                    "try again later."};
        case TUpdateFailureKind::ufOther:
            break;
    }
    return {"Update check failed. " + message,
            "Unable to update right now. Please try later. " + message};
}

std::string UpdateDocumentURL() {
    // The settings file may point the check elsewhere (a test site, a mirror).
    // Only a web address is taken from it; anything else is named and the built-in one used.
    std::string url = Settings().value(kUpdateURLKey, "");
    if (url.empty()) return BuiltInUpdateURL();
    if (!IsWebURL(url)) {
        PostInvalidURL(url, kUpdateURLKey);
        return BuiltInUpdateURL();
    }
    return url;
}

// The address is settled here, on the creating thread, so the worker itself does not read the
// setting.
TCheckForUpdateThread::TCheckForUpdateThread() : url(UpdateDocumentURL()) {}

TCheckForUpdateThread::~TCheckForUpdateThread() {
    // Cancelling first keeps Join from waiting for a whole transfer. The join is required:
    // destroying a std::thread that is still joinable ends the program.
    Cancel();
    Join();
}

void TCheckForUpdateThread::Start() {
    // A thread stays joinable after its function has returned, until it is joined, so a second
    // Start does nothing. Assigning over a joinable std::thread would end the program.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        Execute();
        // Set last, so whoever sees Finished() knows that the result has already been handled and
        // a join returns almost at once.
        finished_ = true;
    });
}

void TCheckForUpdateThread::Join() {
    // A thread that joins itself gets an exception from std::thread, hence the comparison of ids.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TCheckForUpdateThread::Execute() {
    TUpdateInfo info;
    info.silent = silent;
    // An exception that left the thread function would end the program, so failures are turned
    // into an error text in info.
    try {
        PostStatus("Checking for Keyvio Utility updates...", true, true);
        HttpGetOptions options;
        options.connectTimeout = connectTimeout;
        options.readTimeout = readTimeout;
        options.verifyDepth = 3;
        // 4 MiB, well below the default limit, since the document is held in memory and parsed
        // whole.
        options.maxBytes = 4u * 1024u * 1024u;
        // The transfer polls this flag through the pointer, which is how Cancel() reaches a
        // running download.
        options.cancel = &cancel_;
        HttpGetResult reply = UpdateHttpGet(url, options);
        std::optional<TUpdateCheckFailure> failed;
        if (!reply.ok) {
            TUpdateFailureKind kind = TUpdateFailureKind::ufOther;
            if (reply.failure == HttpFailure::hfReadTimeout)
                kind = TUpdateFailureKind::ufReadTimeout;
            else if (reply.failure == HttpFailure::hfConnectTimeout)
                kind = TUpdateFailureKind::ufConnectTimeout;
            failed = UpdateCheckFailureTexts(kind, reply.message);
        } else {
            std::string why;
            TUpdateFinding found;
            auto finding =
                ReadUpdateDocument(reply.body, ProgramVersion(), platformElement, why, &found);
            // Taken from found, not from finding, because finding is empty after a failed reading
            // while found still holds what was read.
            info.url = found.url;
            info.filename = found.filename;
            info.fileSize = found.fileSize;
            info.newVersion = found.newVersion;
            info.mandatory = found.mandatory;
            if (!finding) {
                failed = UpdateCheckFailureTexts(TUpdateFailureKind::ufOther, why);
            } else if (!finding->platformFound) {
                PostStatus("No updates for this platform.", true, true);
            } else if (finding->updateAvailable) {
                PostStatus("There is a new version avaialble.", true, true);
                info.updateAvailabe = true;
            } else {
                PostStatus("You have the latest version.", true, true);
            }
        }
        if (failed) {
            PostLoggedError(failed->posted);
            info.error = failed->error;
            info.updateAvailabe = false;
        }
    } catch (const std::exception& e) {
        auto failed = UpdateCheckFailureTexts(TUpdateFailureKind::ufOther, e.what());
        PostLoggedError(failed.posted);
        info.error = failed.error;
        info.updateAvailabe = false;
    } catch (...) {
        auto failed = UpdateCheckFailureTexts(TUpdateFailureKind::ufOther, "unexpected failure");
        PostLoggedError(failed.posted);
        info.error = failed.error;
        info.updateAvailabe = false;
    }
    // Stamped on success and failure alike. UpdateController stores it only when error is empty,
    // and compares it with the times its prompt was open.
    info.lastUpdateCheck = platform::Clock().now();
    try {
        PostUpdateInfo(std::move(info));
    } catch (...) {
    }
}

UpdateCheckThreads::UpdateCheckThreads() {
    // What the checks use must outlive this registry, so it is made first.
    (void)GlobalMessageQueue();
    (void)Settings();
}

UpdateCheckThreads::~UpdateCheckThreads() { StopAll(); }

void UpdateCheckThreads::Start(std::unique_ptr<TCheckForUpdateThread> thread) {
    std::lock_guard<std::mutex> guard(lock_);
    // Ended checks are removed here, under the lock; since they have finished, their joins do not
    // hold it for long.
    std::erase_if(threads_, [](const std::unique_ptr<TCheckForUpdateThread>& t) {
        if (!t->Finished()) return false;
        t->Join();
        return true;
    });
    // The worker keeps a raw pointer to the object. Moving the unique_ptr into the vector leaves
    // the object where it is, so starting it first is fine.
    thread->Start();
    threads_.push_back(std::move(thread));
}

void UpdateCheckThreads::StopAll() {
    std::vector<std::unique_ptr<TCheckForUpdateThread>> all;
    {
        // The list is taken out under the lock and joined outside it, so Running() and Start() are
        // not blocked meanwhile.
        std::lock_guard<std::mutex> guard(lock_);
        all.swap(threads_);
    }
    // All are cancelled before the first join, so they wind down together and not one after
    // another.
    for (auto& t : all) t->Cancel();
    for (auto& t : all) t->Join();
}

// Ended checks may still be in the list until the next Start, so the size of the list would be too
// high.
std::size_t UpdateCheckThreads::Running() {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t n = 0;
    for (auto& t : threads_)
        if (!t->Finished()) ++n;
    return n;
}

UpdateCheckThreads& UpdateChecks() {
    // Made at the first call; its destructor runs at program end and stops the checks that remain.
    static UpdateCheckThreads threads;
    return threads;
}

void StartUpdateCheck(bool silent) {
    if (SelfUpdateState() != TSelfUpdate::suOn) return;
    auto thread = std::make_unique<TCheckForUpdateThread>();
    // Must come before Start, as the worker copies it at the beginning of Execute.
    thread->silent = silent;
    UpdateChecks().Start(std::move(thread));
}

}  // namespace keyvio
