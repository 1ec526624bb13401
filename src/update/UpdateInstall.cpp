/*
 * Fetches a program update into memory, unpacks or stores it in a fresh private folder, checks its
 * release signature there, and can then start the relaunch helper on the result. GetUpdate drives
 * the first part: download, size check, private folder, then a worker thread that runs ExtractZip
 * or WriteNewFile followed by CheckReleaseItem. The calling thread meanwhile reads the worker's
 * progress through atomics, and reads its outcome only after joining it. When the worker reports
 * failure, the folder is removed with everything in it, so a caller should use the returned path
 * only after a true result. RunUpdate is a separate, later step that needs that path.
 */
#include "update/UpdateInstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "messages/MessageQueue.h"
#include "platform/BuildInfo.h"
#include "platform/Platform.h"
#include "update/ReleaseSignature.h"
#include "update/UpdateSite.h"

namespace keyvio {

namespace {

namespace fs = std::filesystem;

// Writes all of `data` to a new file (never through a link, never over an existing one).
bool WriteNewFile(const std::string& path, const char* data, std::size_t size, mode_t mode,
                  std::string& why) {
    // O_EXCL makes an existing name an error, which is how a second archive entry with the same
    // path is caught. The file stays 0600 while it is being filled, and the wanted mode is set
    // only once all bytes are in.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "Cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    // write() may accept only part of the data, so the loop continues from `done`: with 100 bytes
    // to write and 60 accepted, the next call offers the remaining 40. An interrupted call is
    // repeated. A file that fails midway is left in place, and GetUpdate removes it with its
    // folder.
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "Cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Exactly these rights, whatever the process's file-creation mask.
    bool ok = ::fchmod(fd, mode) == 0;
    // close() can report a write error that surfaced late, so its result counts as much as those
    // of the writes.
    if (::close(fd) != 0) ok = false;
    if (!ok) why = "Cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

// The components of an archive entry's name, or nullopt when the name would leave the folder.
std::optional<std::vector<std::string>> SafeComponents(const std::string& name) {
    // A leading slash would make the name absolute. A backslash is refused outright instead of
    // being treated as a separator.
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // `<=` lets the loop see the empty part after a trailing slash, which is then dropped like any
    // other empty or "." part. So "app//./bin/" gives {"app", "bin"}, while "app/../x" is refused
    // even though it would resolve to a place inside the folder.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    // Names such as "./" consist only of dropped parts. Refusing them guarantees at least one
    // component, which ExtractZip relies on when it takes parts.size() - 1 and parts.back().
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Guards the name that GetUpdate appends to the private folder's path: with a slash or as "..",
// the result could lie outside that folder.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A folder of the user's own (0700) inside `base`, with a name nobody can predict.
std::string MakePrivateFolder(const std::string& base, std::string& why) {
    // mkdtemp replaces the six X's in place and creates the folder in the same step, so it needs a
    // writable, NUL-terminated buffer and not the string itself. An empty result means failure,
    // with the reason in `why`.
    std::string pattern = base;
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    pattern += std::string(kDownloadFolderPrefix) + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        why = "Cannot create a folder in " + base + ": " + std::strerror(errno);
        return {};
    }
    return buf.data();
}

// Used for clean-up after a failure that is reported anyway, so an error while removing is ignored
// rather than thrown or shown in its place.
void RemoveQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace

std::optional<int> DownloadPercentage(const TransferInfo& info, int64_t received) {
    std::string encoding = info.transferEncoding;
    for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The header may list several codings in any letter case, hence the lowered copy and the
    // substring search.
    if (encoding.find("chunked") != std::string::npos) return std::nullopt;
    // This also covers the -1 of a missing length and keeps the division below away from zero.
    if (info.contentLength <= 1000) return std::nullopt;
    // Multiplying before dividing keeps the precision: 500 of 2000 bytes gives 50000 / 2000 = 25.
    // The result is rounded down and not capped at 100.
    return static_cast<int>(received * 100 / info.contentLength);
}

// The dot is searched for only after the last slash, so a dot in a host or folder name does not
// count. "v1.2/app.tar.gz" gives ".gz", and "v1.2/app" gives an empty string. The case is kept,
// and GetUpdate compares the result with ".zip" exactly.
std::string UrlExtension(const std::string& url) {
    std::size_t slash = url.rfind('/');
    std::string segment = slash == std::string::npos ? url : url.substr(slash + 1);
    std::size_t dot = segment.rfind('.');
    return dot == std::string::npos ? std::string() : segment.substr(dot);
}

// Works in two passes: the first checks names, file types and sizes of all entries, the second
// creates folders and files. A refusal in the first pass therefore leaves the folder untouched,
// but a failure in the second can leave part of the tree behind for the caller to remove.
bool ExtractZip(const std::string& archive, const std::string& folder, std::string& why,
                bool& refused, uint64_t maxTotal, TUnpackProgress* progress) {
    refused = false;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 means libzip neither copies nor frees the bytes, so `archive` must stay alive and
    // unchanged until the zip handle is closed.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source) {
        why = std::string("Cannot read the update archive: ") + zip_error_strerror(&error);
        zip_error_fini(&error);
        return false;
    }
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!zip) {
        why = std::string("Cannot read the update archive: ") + zip_error_strerror(&error);
        // A successful open hands the source over to the zip handle. Only after a failed one does
        // it still have to be freed here.
        zip_source_free(source);
        zip_error_fini(&error);
        return false;
    }
    zip_error_fini(&error);
    std::unique_ptr<zip_t, int (*)(zip_t*)> guard(zip, zip_close);

    // Every name is checked before anything is written.
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    struct Entry {
        zip_uint64_t index;
        std::vector<std::string> parts;
        bool folder;
    };
    std::vector<Entry> entries;
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        std::string name = raw ? raw : "";
        auto parts = SafeComponents(name);
        if (!parts) {
            why = "The update archive has an entry outside its folder: " + name;
            refused = true;
            return false;
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &opsys,
                                             &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            // For entries made on Unix, the upper 16 bits of the attributes hold the file mode: a
            // regular file with rights 0755 is stored as 0100755 << 16. Entries from other systems
            // skip this test, but the second pass creates nothing except folders and regular
            // files.
            mode_t mode = static_cast<mode_t>(attributes >> 16);
            if (S_ISLNK(mode) || (mode & S_IFMT) == S_IFCHR || (mode & S_IFMT) == S_IFBLK ||
                (mode & S_IFMT) == S_IFIFO || (mode & S_IFMT) == S_IFSOCK) {
                why = "The update archive has a link or special file: " + name;
                refused = true;
                return false;
            }
        }
        entries.push_back({static_cast<zip_uint64_t>(i), *parts, name.back() == '/'});
        zip_stat_t zs;
        zip_stat_init(&zs);
        if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &zs) != 0 ||
            !(zs.valid & ZIP_STAT_SIZE)) {
            why = "Cannot read the update archive entry " + name;
            return false;
        }
        total += zs.size;
        // The single size is tested as well as the sum because the sum could wrap around. With the
        // limit GetUpdate passes, below 2^35, a size big enough to wrap it already fails the first
        // test.
        if (zs.size > maxTotal || total > maxTotal) {
            why = "The update archive unpacks to more than its announced size allows (" +
                  std::to_string(maxTotal) + " bytes).";
            refused = true;
            return false;
        }
    }

    if (progress) progress->total = total;
    for (const Entry& e : entries) {
        std::string path = folder;
        // A folder entry creates all its components, a file entry all but the last. Parent folders
        // are thus made even when the archive has no entries of their own for them.
        const std::size_t dirs = e.folder ? e.parts.size() : e.parts.size() - 1;
        for (std::size_t k = 0; k < dirs; ++k) {
            path += "/" + e.parts[k];
            struct stat st {};
            // lstat does not follow a link, so a link at this place is refused like a file. An
            // existing folder is accepted, since many entries share their parents. The chmod after
            // mkdir undoes the effect of the file-creation mask.
            if (::lstat(path.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) {
                    why = "The update archive has an entry inside a file: " + path;
                    refused = true;
                    return false;
                }
            } else if (::mkdir(path.c_str(), 0755) != 0 || ::chmod(path.c_str(), 0755) != 0) {
                why = "Cannot create " + path + ": " + std::strerror(errno);
                return false;
            }
        }
        if (e.folder) continue;
        path += "/" + e.parts.back();
        zip_stat_t zs;
        zip_stat_init(&zs);
        if (zip_stat_index(zip, e.index, 0, &zs) != 0 || !(zs.valid & ZIP_STAT_SIZE)) {
            why = "Cannot read the update archive entry " + path;
            return false;
        }
        zip_file_t* file = zip_fopen_index(zip, e.index, 0);
        if (!file) {
            why = std::string("Cannot read the update archive: ") + zip_strerror(zip);
            return false;
        }
        std::string data;
        char buffer[65536];
        zip_int64_t n = 0;
        while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
            // Stops as soon as an entry yields more than its declared size, so memory use stays
            // within one buffer of the amount checked in the first pass. The size comparison below
            // then rejects the entry, as it does one that ends too early.
            if (data.size() > zs.size) break;
        }
        bool readOk = n >= 0 && data.size() == zs.size;
        std::string fileError = n < 0 ? zip_file_strerror(file) : "";
        zip_fclose(file);
        if (!readOk) {
            why = "Cannot read the update archive entry " + e.parts.back() +
                  (fileError.empty() ? std::string() : ": " + fileError);
            return false;
        }
        if (!WriteNewFile(path, data.data(), data.size(), 0755, why)) {
            refused = errno == EEXIST;  // the same name twice
            return false;
        }
        // Counted per finished file, so one large entry moves the percentage in a single jump.
        if (progress) progress->written += data.size();
    }
    return true;
}

bool GetUpdate(const std::string& url, const std::string& filename, int32_t filesize,
               std::string& filepath, const GetUpdateOptions& options) {
    try {
        const std::string base = options.temporaryDirectory.empty()
                                     ? platform::TemporaryDirectory()
                                     : options.temporaryDirectory;
        PostStatus("Downloading update...", true, true);
        if (!IsPlainName(filename)) {
            PostStatus(kUpdateNotDownloaded, true, true);
            return false;
        }

        HttpGetOptions http;
        http.connectTimeout = options.connectTimeout;
        http.readTimeout = options.readTimeout;
        http.verifyDepth = 2;
        // One byte more than expected already means the size is wrong.
        http.maxBytes = filesize > 0 ? static_cast<std::size_t>(filesize) : 0;
        if (IDownloadProgress* progress = options.progress) {
            http.onWork = [progress](const TransferInfo& info, int64_t received) {
                progress->Work(info, received);
            };
            http.onWorkEnd = [progress] { progress->WorkEnd(); };
        }
        HttpGetResult reply = UpdateHttpGet(url, http);
        if (!reply.ok && reply.failure == HttpFailure::hfTooLarge) {
            PostStatus(kUpdateNotDownloaded, true, true);
            return false;
        }
        if (!reply.ok) {
            PostError(reply.message, true, false, true, true);
            return false;
        }
        // The limit above stops a reply that is too long; this catches one that is too short. The
        // negative case is tested separately because the cast would otherwise turn it into a huge
        // number.
        if (reply.body.size() != static_cast<std::size_t>(filesize < 0 ? 0 : filesize) ||
            filesize < 0) {
            PostStatus(kUpdateNotDownloaded, true, true);
            return false;
        }
        if (reply.body.empty()) return false;

        std::string why;
        const std::string folder = MakePrivateFolder(base, why);
        if (folder.empty()) {
            PostError(why, true, false, true, true);
            return false;
        }
        filepath = folder + "/" + filename;
        const std::string key =
            options.publicKeyHex.empty() ? ReleasePublicKey() : options.publicKeyHex;
        const std::string running =
            options.runningVersion.empty() ? ProgramVersion() : options.runningVersion;
        // A download of 5,000,000 bytes may unpack to at most 80,000,000. `filesize` is known to
        // be positive here, since the body matched it and was not empty.
        const uint64_t maxTotal = static_cast<uint64_t>(filesize) * kUnpackedSizeFactor;

        // Unpacking and checking the signature take a while for a whole program: a worker does
        // them while this thread keeps the progress window drawn.
        struct Outcome {
            bool ok = false;
            bool refused = false;
            bool notInstallable = false;  // unpacked, but not a release to install
            std::string why;
            std::string version;
        } outcome;
        TUnpackProgress unpacked;
        std::atomic<bool> done{false};
        const bool zip = UrlExtension(url) == ".zip";
        // The worker uses this function's locals by reference, so it has to end before they go out
        // of scope. Exceptions are turned into an outcome here because one that escaped a thread's
        // function would terminate the program.
        auto work = [&] {
            try {
                if (zip)
                    outcome.ok = ExtractZip(reply.body, folder, outcome.why, outcome.refused,
                                            maxTotal, &unpacked);
                else
                    outcome.ok = WriteNewFile(filepath, reply.body.data(), reply.body.size(), 0644,
                                              outcome.why);
                // For a ZIP, `filepath` is not written by name here: the archive itself has to
                // bring an entry called `filename` at its top for the check to find.
                if (outcome.ok &&
                    !CheckReleaseItem(filepath, key, running, outcome.version, outcome.why)) {
                    outcome.ok = false;
                    outcome.notInstallable = true;
                }
            } catch (const std::exception& e) {
                outcome.ok = false;
                outcome.why = e.what();
            } catch (...) {
                outcome.ok = false;
                outcome.why = "The update could not be unpacked.";
            }
            // Set after the try block, so it is reached on failure too and the polling loop below
            // cannot wait forever.
            done = true;
        };
        std::thread worker(work);
        // Joined on every way out, a failing progress window included.
        struct Joiner {
            std::thread& thread;
            ~Joiner() {
                if (thread.joinable()) thread.join();
            }
        } joiner{worker};
        if (IDownloadProgress* progress = options.progress) {
            while (!done) {
                // `total` stays 0 until the archive's first pass is over, and for a file that is
                // not a ZIP, so 0 percent is shown then. Later, 30 of 40 MB written shows 75. The
                // signature check comes after the last file and runs while 100 is shown.
                const uint64_t total = unpacked.total.load(), w = unpacked.written.load();
                progress->Unpacking(
                    total ? static_cast<int>(std::min<uint64_t>(w * 100 / total, 100)) : 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // This is a second WorkEnd for the same update: the HTTP transfer has already reported
            // its own end through onWorkEnd.
            progress->WorkEnd();
        }
        // Only after this join may `outcome` be read, as its fields are plain and unlocked.
        worker.join();

        if (!outcome.ok) {
            RemoveQuietly(folder);
            // Three kinds of failure are told apart: an item that was stored but did not pass the
            // release check, an archive refused for its contents, and a plain read or write error.
            if (outcome.notInstallable) {
                PostError("The update was not installed. " + outcome.why, true, false, true, true);
                PostStatus("Update aborted.", true, true);
            } else if (outcome.refused) {
                PostError(outcome.why, false, false, false, true);
                PostStatus(kUpdateNotDownloaded, true, true);
            } else {
                PostError(outcome.why, true, false, true, true);
            }
            return false;
        }
        PostStatus("Download complete.", true, true);
        PostStatus(
            "The update to version " + outcome.version + " carries a valid release signature.",
            true, true);
        return true;
    } catch (const std::exception& e) {
        PostError(e.what(), true, false, true, true);
    } catch (...) {
        PostError("The update could not be downloaded.", true, false, true, true);
    }
    return false;
}

std::string InstallFolder() {
    std::error_code ec;
    // The link /proc/self/exe names the running executable itself, independent of the working
    // directory and of how the program was started. An empty result means it could not be read.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

bool RunUpdate(const std::string& filepath, const std::string& installFolder, long pid) {
    try {
        const std::string relaunch = installFolder + "/" + kRelaunchName;
        // The helper reads its arguments by position, so their order and the final "go" must stay
        // as they are. An exception from the launcher is swallowed, so the result does not tell
        // whether the helper started.
        platform::Launcher().startProgram(
            relaunch, {installFolder, std::to_string(pid), filepath, installFolder, "go"});
    } catch (...) {
    }
    return true;
}

bool RunUpdate(const std::string& filepath) {
    // Passes this process's own identifier, because the helper waits for that process to end
    // before it replaces the program.
    return RunUpdate(filepath, InstallFolder(), static_cast<long>(::getpid()));
}

}  // namespace keyvio
