#include "WebClient.h"

#include <curl/curl.h>

#include <cctype>
#include <exception>

#include "Bytes.h"
#include "PeerCheck.h"
#include "messages/MessageQueue.h"
#include "messages/Secrets.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"
#include "settings/Settings.h"
#include "settings/WebURL.h"

namespace keyvio {

namespace {

std::mutex urlLock;
std::string& ServerURLValue() {
    static std::string url = kDefaultServerURL;
    return url;
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The path of a URL, without its query (which may hold the session id).
std::string PathOfURL(const std::string& url) {
    std::size_t scheme = url.find("://");
    std::size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (start == std::string::npos) return "/";
    std::size_t end = url.find_first_of("?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void ReportAttempt(const std::string& text, bool popup) {
    PostError(text, popup, false, true, true);
}

std::atomic<bool> requestsEnded{false};

const char* kRequestsEnded = "The program is closing";

}  // namespace

void EndServerRequests() {
    requestsEnded = true;
}

bool ServerRequestsEnded() {
    return requestsEnded;
}

void ResumeServerRequests() {
    requestsEnded = false;
}

std::string CurrentServerURL() {
    std::lock_guard<std::mutex> guard(urlLock);
    return ServerURLValue();
}

void SetCurrentServerURL(const std::string& url) {
    std::lock_guard<std::mutex> guard(urlLock);
    ServerURLValue() = url;
}

std::recursive_mutex& ServerRequestLock() {
    static std::recursive_mutex lock;
    return lock;
}

// One libcurl handle with what its callbacks write into. Heap-allocated and never moved, so the
// pointers handed to libcurl stay valid for its whole life.
struct TWebClient::HttpClient {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    TPeerCheck peer;
    std::string body;
    std::string statusLine;
    bool tooLarge = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    HttpClient(const std::vector<std::string>& resolveEntries) {
        curl = curl_easy_init();
        headers = curl_slist_append(headers, "Connection: keep-alive");
        // Form posts are sent at once, never after a "100 Continue".
        headers = curl_slist_append(headers, "Expect:");
        for (const std::string& entry : resolveEntries)
            resolve = curl_slist_append(resolve, entry.c_str());
    }
    ~HttpClient() {
        if (curl) curl_easy_cleanup(curl);  // closes its connection
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
    }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool connectionOpen() const {
        if (!curl) return false;
        curl_socket_t socket = CURL_SOCKET_BAD;
        return curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
               socket != CURL_SOCKET_BAD;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<HttpClient*>(user);
        size_t n = size * count;
        if (self->body.size() + n > kMaxReplySize) {
            self->tooLarge = true;
            return 0;  // ends the transfer with a write error
        }
        self->body.append(data, n);
        return n;
    }

    // Called by libcurl at least once a second while a transfer runs: a request in progress
    // when the program ends stops within that time instead of waiting for a slow server.
    static int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return requestsEnded ? 1 : 0;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<HttpClient*>(user);
        size_t n = size * count;
        std::string line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
            self->statusLine = line;
        }
        return n;
    }

    // One attempt. True with the reply in `body`, or false with the failure's text in `message`;
    // `retryable` false when another attempt cannot fare better.
    bool perform(bool post, const std::string& fields, const std::string& url,
                 int32_t connectTimeout, int32_t readTimeout, std::string& message,
                 bool& retryable) {
        retryable = true;
        if (requestsEnded) {
            message = kRequestsEnded;
            retryable = false;
            return false;
        }
        if (!curl) {
            message = "Could not create the HTTP client";
            return false;
        }
        // Options back to their defaults; the handle's open connection survives this.
        curl_easy_reset(curl);
        body.clear();
        statusLine.clear();
        tooLarge = false;
        errorBuffer[0] = 0;
        peer.host = HostOfURL(url);

        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl, CURLOPT_USERAGENT, UserAgent().c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout));
        // Read time-out: give up when less than one byte a second arrives for that long.
        long readSeconds = readTimeout <= 0 ? 1L : static_cast<long>((readTimeout + 999) / 1000);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, readSeconds);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpClient::OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpClient::OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpClient::OnProgress);
        if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        // Never a request without the certificate check.
        if (std::string error; !InstallPeerCheck(curl, &peer, error)) {
            message = "The server certificate check could not be set up: " + error;
            retryable = false;
            return false;
        }
        if (post) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(fields.size()));
            curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, fields.c_str());
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }

        CURLcode rc = curl_easy_perform(curl);
        if (rc != CURLE_OK) {
            if (rc == CURLE_ABORTED_BY_CALLBACK && requestsEnded) {
                message = kRequestsEnded;
                retryable = false;
                body.clear();
                return false;
            }
            if (tooLarge)
                message = "Server reply is larger than " + std::to_string(kMaxReplySize) + " bytes";
            else
                message = errorBuffer[0] ? std::string(errorBuffer) : curl_easy_strerror(rc);
            body.clear();
            return false;
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            message = statusLine.empty() ? "HTTP status " + std::to_string(status) : statusLine;
            // The server understood the request and refused it: asking again cannot change that
            // (only a time-out or a limit of requests, 408 and 429, may pass later).
            if (status >= 400 && status <= 499 && status != 408 && status != 429) {
                retryable = false;
                message += ": the server refused " + std::string(post ? "POST " : "GET ") +
                           PathOfURL(url) + ", and trying again cannot change that";
            }
            body.clear();
            return false;
        }
        return true;
    }
};

TWebClient::TWebClient() {
    GlobalInit();
}

TWebClient::~TWebClient() = default;

std::unique_ptr<TWebClient::HttpClient> TWebClient::newClient() {
    return std::make_unique<HttpClient>(resolve_);
}

void TWebClient::setExtraResolveEntries(std::vector<std::string> entries) {
    std::lock_guard<std::recursive_mutex> guard(ServerRequestLock());
    resolve_ = std::move(entries);
    http_.reset();
}

namespace {

// The form as "name=value" pairs joined by "&", names and values percent-encoded. Needs no HTTP
// handle, so every attempt sends the whole form whatever became of an earlier handle.
std::string EncodeForm(const TPostData& postData) {
    std::string out;
    for (const std::string& line : postData) {
        if (!out.empty()) out.push_back('&');
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            out += QueryValueEncode(line);
        } else {
            out += QueryValueEncode(line.substr(0, eq));
            out.push_back('=');
            out += QueryValueEncode(line.substr(eq + 1));
        }
    }
    return out;
}

}  // namespace

std::string TWebClient::request(bool post, const TPostData* postData, const std::string& urlIn,
                                const std::string& sessionID, int32_t connectTimeout,
                                int32_t readTimeout, bool bSSL) {
    const std::string prefix =
        post ? "Failed to post to server: " : "Failed to get data from server: ";
    // A reply may quote the id back; whatever message it ends up in shows it shortened.
    RememberSecret(sessionID);
    try {
        // Held for every attempt, released for each countdown between them (below).
        struct RequestLock {
            RequestLock() { take(); }
            ~RequestLock() {
                if (held) ServerRequestLock().unlock();
            }
            void take() {
                LockServingUi(ServerRequestLock());
                held = true;
            }
            void release() {
                held = false;
                ServerRequestLock().unlock();
            }
            bool held = false;
        } lock;

        // Keep the previous connection only while the card session asks for it. This request
        // takes the client for all its attempts, so a nested request (one made while this one's
        // try-again dialog is open) gets a client of its own and cannot spoil this one.
        std::unique_ptr<HttpClient> http;
        auto session = CurrentCardSession();
        if (session && session->reuseSocket && http_ && http_->connectionOpen())
            http = std::move(http_);
        http_.reset();
        if (!http) http = newClient();

        std::string url = urlIn;
        if (post && bSSL && url.size() >= 7) {
            std::string scheme = url.substr(0, 7);
            for (char& c : scheme)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (scheme == "http://") url = "https://" + url.substr(7);
        }
        if (!sessionID.empty())
            url += (url.find('?') == std::string::npos ? "?SID=" : "&SID=") + sessionID;

        // Only plain web addresses are requested; anything else fails at once.
        if (!IsWebURL(url)) {
            ReportAttempt(prefix + "invalid URL " + PrintableText(HideSecret(url, sessionID)),
                          false);
            PostShortStatus("Error");
            http_ = std::move(http);
            return {};
        }

        std::string result;
        int retries = 3;
        for (;;) {
            std::string message;
            bool retryable = true;
            // Encoded for each attempt: the form never depends on an earlier attempt's handle.
            const std::string fields = post && postData ? EncodeForm(*postData) : std::string();
            if (http->perform(post, fields, url, connectTimeout, readTimeout, message, retryable)) {
                result = std::move(http->body);
                break;
            }
            // A failed attempt never leaves its connection for the next one.
            http = newClient();
            ReportAttempt(prefix + HideSecret(message, sessionID), false);
            PostShortStatus("Error");
            if (!retryable) {
                ReportAttempt(prefix + HideSecret(message, sessionID), false);
            } else if (retries > 0) {
                --retries;
                TryAgainResult answer;
                answer.bClickedCancel = true;  // a dialog that fails counts as closed
                // No lock is held across the countdown: it runs an event loop of its own, in
                // which the user-interface thread serves the other flows (a transaction thread
                // waiting for the server, the program's end). This request keeps its own
                // handle, so the requests made meanwhile cannot disturb its next attempt.
                lock.release();
                InvokeOnUiThread([&] {
                    try {
                        answer = Prompts().TryAgain(HideSecret(message, sessionID));
                    } catch (...) {
                        answer = TryAgainResult{false, true, false};
                    }
                });
                lock.take();
                if (answer.bClickedTryAgain || answer.bTimerRanOut) continue;
                ReportAttempt(prefix + HideSecret(message, sessionID), true);
            } else {
                ReportAttempt(prefix + HideSecret(message, sessionID), false);
            }
            break;
        }
        http_ = std::move(http);
        return result;
    } catch (const std::exception& e) {
        ReportAttempt(prefix + HideSecret(e.what(), sessionID), false);
    } catch (...) {
        ReportAttempt(prefix + "unexpected failure", false);
    }
    return {};
}

std::string TWebClient::getURL(const std::string& url, const std::string& sessionID,
                               int32_t connectTimeout, int32_t readTimeout) {
    return request(false, nullptr, url, sessionID, connectTimeout, readTimeout, false);
}

std::string TWebClient::getURL(const std::string& url, const std::string& sessionID) {
    return getURL(url, sessionID, kConnectTimeout, kReadTimeout);
}

std::string TWebClient::getURL(const std::string& url) {
    return getURL(url, std::string());
}

std::string TWebClient::postURL(const TPostData& postData, const std::string& url,
                                const std::string& sessionID, int32_t connectTimeout,
                                int32_t readTimeout, bool bSSL) {
    return request(true, &postData, url, sessionID, connectTimeout, readTimeout, bSSL);
}

std::string TWebClient::postURL(const TPostData& postData, const std::string& url,
                                const std::string& sessionID, bool bSSL) {
    return postURL(postData, url, sessionID, kConnectTimeout, kReadTimeout, bSSL);
}

std::string TWebClient::postURL(const TPostData& postData, const std::string& url,
                                const std::string& sessionID) {
    return postURL(postData, url, sessionID, false);
}

std::string TWebClient::postURL(const std::string& url, const TFormFields& fields,
                                const std::string& sessionID) {
    TPostData lines;
    lines.reserve(fields.size());
    for (const auto& [name, value] : fields) lines.push_back(name + "=" + value);
    return postURL(lines, url, sessionID);
}

bool TWebClient::getFailOverList() {
    const std::string base = CurrentServerURL();
    std::string reply = getURL(base + "/sc/failoverlist");
    if (reply.empty()) {
        PostLoggedError("Failed to get fail over list from server: " + base);
        return false;
    }
    // Only plain web addresses are taken; anything else is skipped with an error that names it.
    // An empty piece (a trailing separator) is no entry. A list without one usable address leaves
    // the list as it was.
    std::vector<std::string> servers;
    for (std::string& entry : SplitAtByte(kRecordSeparator, reply)) {
        if (IsWebURL(entry))
            servers.push_back(std::move(entry));
        else if (!entry.empty())
            PostInvalidURL(entry, "fail-over list of " + base);
    }
    if (!servers.empty()) Settings().setFailOverServers(servers);
    return true;
}

bool TWebClient::connect() {
    std::string candidate = Settings().serverURL();
    std::string source = "ServerURL setting";
    std::size_t next = 0;
    bool result = false;
    for (;;) {
        // An address that is not a plain web address is never tried, nor made the current one.
        if (!IsWebURL(candidate)) {
            PostInvalidURL(candidate, source);
        } else {
            SetCurrentServerURL(candidate);
            if (getFailOverList()) {
                PostStatus("Successfully connected to: " + CurrentServerURL(), true, true);
                result = true;
                break;
            }
            PostLoggedError("Failed to connect to: " + CurrentServerURL());
        }
        // The list as it stands now: only a successful fetch replaces it, and that ends the walk.
        std::vector<std::string> servers = Settings().failOverServers();
        if (next >= servers.size()) break;
        candidate = servers[next];
        source = "fail-over server " + std::to_string(next);
        ++next;
    }
    connected = result;
    return result;
}

bool TWebClient::browserPluginCheck() {
    return true;
}

TWebClient& WebClient() {
    static TWebClient client;
    return client;
}

}  // namespace keyvio
