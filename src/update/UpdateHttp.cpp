/*
 * Makes one blocking HTTPS GET with libcurl and returns the body, or a kind of failure with a
 * message. UpdateHttpGet sets up the handle, and during curl_easy_perform libcurl calls back into
 * OnHeader, OnBody and OnProgress, which share one Transfer on the caller's stack. Those callbacks
 * can only abort, so they leave the reason in Transfer, and the code after the transfer turns it
 * into the result. The certificate check has to be installed before the transfer starts.
 */
#include "update/UpdateHttp.h"

#include <curl/curl.h>
#include <strings.h>

#include <mutex>

#include "server/PeerCheck.h"
#include "server/WebClient.h"

namespace keyvio {

namespace {

// Borrows the caller's options, so it must not outlive the UpdateHttpGet call. tooLarge and
// cancelled record why a callback stopped the transfer, which curl's own result code does not
// tell.
struct Transfer {
    const HttpGetOptions* options = nullptr;
    TransferInfo info;
    std::string body;
    std::string statusLine;
    bool tooLarge = false;
    bool cancelled = false;
};

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' ||
                          s.back() == '\t'))
        s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// curl passes one whole header line per call, without a terminating zero, hence the copy by
// length. Returning anything but n would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new reply (after an interim one): its headers start afresh.
        t->statusLine = Trim(line);
        t->info = TransferInfo{};
        return n;
    }
    std::size_t colon = line.find(':');
    // The blank line that ends the headers has no colon and passes through here.
    if (colon == std::string::npos) return n;
    std::string name = line.substr(0, colon);
    std::string value = Trim(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
        t->info.transferEncoding = value;
    } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        try {
            std::size_t used = 0;
            long long v = std::stoll(value, &used);
            // The whole value must be a number: "12abc" converts to 12 with used 2 of 5
            // characters, so the length becomes -1. Empty or overflowing text throws and also ends
            // as -1.
            t->info.contentLength = used == value.size() && v >= 0 ? v : -1;
        } catch (...) {
            t->info.contentLength = -1;
        }
    }
    return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Tested before appending, so the body stays within maxBytes: with a limit of 100 and 90 bytes
    // held, a chunk of 10 is taken and one of 11 refused.
    if (t->body.size() + n > t->options->maxBytes) {
        t->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    t->body.append(data, n);
    if (t->options->onWork) {
        try {
            t->options->onWork(t->info, static_cast<int64_t>(t->body.size()));
        } catch (...) {
            // An exception must not unwind through curl's C code, so one thrown by onWork is
            // turned into a cancellation.
            t->cancelled = true;
            return 0;
        }
    }
    return n;
}

// curl also calls this while no data arrives, so a stalled transfer can still be cancelled. A
// nonzero return aborts it.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->options->cancel && t->options->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpGetResult UpdateHttpGet(const std::string& url, const HttpGetOptions& options) {
    GlobalInit();
    HttpGetResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.failure = HttpFailure::hfOther;
        result.message = "Could not create the HTTP client";
        return result;
    }
    Transfer transfer;
    transfer.options = &options;
    TPeerCheck peer;
    peer.host = HostOfURL(url);
    peer.depth = options.verifyDepth;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed, so the host given to the certificate check stays the one
    // contacted; a 301 ends as a failure below.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, UserAgent().c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout));
    // curl counts this time in whole seconds, so it is rounded up: 1500 ms gives 2. Zero would
    // switch the stall check off, hence at least 1. It limits a stretch below 1 byte per second,
    // not the whole download.
    long readSeconds =
        options.readTimeout <= 0 ? 1L : static_cast<long>((options.readTimeout + 999) / 1000);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, readSeconds);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Bodies are taken as they are sent: no transparent decompression.
    // Without the certificate check the download is not made: nothing unchecked is fetched.
    std::string setupError;
    if (!InstallPeerCheck(curl, &peer, setupError)) {
        curl_easy_cleanup(curl);
        result.failure = HttpFailure::hfOther;
        result.message = "The server certificate check could not be set up: " + setupError;
        return result;
    }

    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        result.failure = HttpFailure::hfOther;
        // The callbacks' flags come first, since rc would only report a write error or an abort.
        if (transfer.tooLarge) {
            result.failure = HttpFailure::hfTooLarge;
            result.message = "The reply is larger than " + std::to_string(options.maxBytes) +
                             " bytes";
        } else if (transfer.cancelled) {
            result.message = "The transfer was cancelled";
        } else {
            result.message = errorBuffer[0] ? std::string(errorBuffer) : curl_easy_strerror(rc);
            if (rc == CURLE_PEER_FAILED_VERIFICATION) {
                // The certificate check refuses a certificate whose common name is not the
                // site's host (or a "*." name covering it) whatever else it has; say which rule
                // the site broke rather than TLS's words for it.
                result.message =
                    result.message.find("application verification failure") != std::string::npos
                        ? "The certificate of " + peer.host +
                              " was refused: its common name (CN) must be " + peer.host +
                              " or a *. name that covers it."
                        : "The certificate of " + peer.host + " was refused: " + result.message;
            }
            if (rc == CURLE_OPERATION_TIMEDOUT) {
                // Before the connection stood it is the connect time-out, after it the read one.
                curl_off_t connected = 0;
                // Stays 0 until the TCP connection is made, so a time-out during the TLS handshake
                // counts as a read time-out.
                curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
                result.failure =
                    connected > 0 ? HttpFailure::hfReadTimeout : HttpFailure::hfConnectTimeout;
            }
        }
    } else {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            result.failure = HttpFailure::hfOther;
            result.message = transfer.statusLine.empty() ? "HTTP status " + std::to_string(status)
                                                         : transfer.statusLine;
        } else {
            result.ok = true;
            result.body = std::move(transfer.body);
        }
    }
    curl_easy_cleanup(curl);
    // Runs after failed transfers too, but not after the early returns above, and only when onWork
    // is also set. What it throws is dropped so that the result still reaches the caller.
    if (options.onWork && options.onWorkEnd) {
        try {
            options.onWorkEnd();
        } catch (...) {
        }
    }
    return result;
}

}  // namespace keyvio
