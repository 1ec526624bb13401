// TWebClient: every exchange with the card server and the outside authentication servers.
// Requests are serialised program-wide by ServerRequestLock, retried with the user's help through
// the try-again dialog, and their failures are posted to the message queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ServerTypes.h"
#include "platform/BuildInfo.h"

namespace keyvio {

inline constexpr int32_t kConnectTimeout = 10000;  // milliseconds
inline constexpr int32_t kReadTimeout = 30000;     // milliseconds
// Replies larger than this are refused as a failed attempt.
inline constexpr std::size_t kMaxReplySize = 16u * 1024u * 1024u;

// Form fields of a POST, in order: each line a field name, "=" and the value.
using TPostData = std::vector<std::string>;
// The same as name/value pairs.
using TFormFields = std::vector<std::pair<std::string, std::string>>;

// Base URL to which every endpoint path is appended. Readable and writable from any thread.
std::string CurrentServerURL();
void SetCurrentServerURL(const std::string& url);

// At most one server request attempt at a time in the whole program. A request holds it for
// each attempt and releases it while its try-again countdown runs, so other requests (a nested
// one on the user-interface thread, a worker's) go through meanwhile. Re-entrant for its holder.
// On the user-interface thread take it with LockServingUi.
std::recursive_mutex& ServerRequestLock();

// Program end: every request still in progress stops within about a second, and every later one
// fails at once, without the try-again dialog.
void EndServerRequests();
bool ServerRequestsEnded();
// Requests work again (a test that ended them goes on with the next one).
void ResumeServerRequests();

class TWebClient {
public:
    TWebClient();
    ~TWebClient();
    TWebClient(const TWebClient&) = delete;
    TWebClient& operator=(const TWebClient&) = delete;

    // True after the last connect found a server that answered.
    std::atomic<bool> connected{false};

    // Finds a server that answers: the ServerURL setting first, then the fail-over servers in
    // order. CurrentServerURL is left at the server that answered, or the last one tried.
    bool connect();
    // Fetches the fail-over list from CurrentServerURL into the FailOverServers setting.
    bool getFailOverList();
    bool browserPluginCheck();

    // GET; returns the reply body, or empty text after the failure has been posted. A non-empty
    // sessionID is appended as the SID query field.
    std::string getURL(const std::string& url, const std::string& sessionID, int32_t connectTimeout,
                       int32_t readTimeout);
    std::string getURL(const std::string& url, const std::string& sessionID);
    std::string getURL(const std::string& url);

    // Form POST of postData (percent-encoded, joined by "&" in order). With bSSL an "http://" URL
    // is sent as "https://".
    std::string postURL(const TPostData& postData, const std::string& url,
                        const std::string& sessionID, int32_t connectTimeout, int32_t readTimeout,
                        bool bSSL);
    std::string postURL(const TPostData& postData, const std::string& url,
                        const std::string& sessionID, bool bSSL);
    std::string postURL(const TPostData& postData, const std::string& url,
                        const std::string& sessionID);
    // The same POST with the fields given as name/value pairs.
    std::string postURL(const std::string& url, const TFormFields& fields,
                        const std::string& sessionID);

    // Card session and card information.
    std::unique_ptr<TCardSession> getCardSession(const std::string& cardSN,
                                                 const std::string& cardIssuerCode,
                                                 const std::string& cmcCode, int32_t port);
    std::unique_ptr<TCardInfo> getCardInfo(const std::string& sessionID);
    bool checkCardSession(const std::string& sessionID);
    // The same check told apart: the server knows the session, the server answered that it does
    // not, or no answer came (the request failed; nothing is known about the session).
    enum class TSessionCheck { scValid, scInvalid, scNoAnswer };
    TSessionCheck checkCardSessionState(const std::string& sessionID);
    std::unique_ptr<TAuthInfo> getAuthInfo(const std::string& cardSN, const std::string& sessionID);

    // Outside authentication servers.
    std::string getAuthSessionID(const std::string& cardSN, const std::string& cardIssuerCode,
                                 const std::string& cmcCode, const std::string& externalID,
                                 const std::string& assocID, const std::string& authServerURL);
    bool sendAuthStatus(const std::string& cardSN, const std::string& cardStatus,
                        const std::string& authServerURL, const std::string& authSessionID);

    // Key index of a user zone for reading (accessMode 0, amRead) or writing (1, amWrite);
    // any other mode is refused. -1 on failure.
    int32_t getKeyIndex(int32_t zone, int accessMode, const std::string& sessionID);
    std::string getAutoRenewTransactionID(const std::string& sharedSecret,
                                          const std::string& sessionID);
    bool sendARKey(const std::string& hardwareKey, const std::string& secretKey,
                   const std::string& sessionID);

    // Reporting requests. sendAPDUResult: the card's answer to a raw command of a transaction.
    bool sendAPDUResult(const std::string& apduResult, const std::string& transactionID,
                        const std::string& sessionID);
    // The status log, each line followed by a line feed; no session.
    bool sendStatusLog(const std::vector<std::string>& stlStatusLog);
    // Records an error on the server (GET "/sc/raiseerror"); on success RaisedError is set to
    // it. No message on failure.
    bool raiseServerErrorMessage(const std::string& errorCode, const std::string& sessionID);

    // Extra host name resolutions ("host:port:address", as libcurl's CURLOPT_RESOLVE) used by
    // every later request; for tests and demonstrations against a local server.
    void setExtraResolveEntries(std::vector<std::string> entries);

private:
    struct HttpClient;

    std::string request(bool post, const TPostData* postData, const std::string& url,
                        const std::string& sessionID, int32_t connectTimeout, int32_t readTimeout,
                        bool bSSL);
    std::unique_ptr<HttpClient> newClient();

    // The client of the last request, kept so that its connection can be used again while the
    // card session allows it. Touched only under ServerRequestLock.
    std::unique_ptr<HttpClient> http_;
    std::vector<std::string> resolve_;  // under ServerRequestLock
};

// The server client of this process.
TWebClient& WebClient();

// The last error recorded on the server by raiseServerErrorMessage; read and cleared by the
// local command server and the card insertion flow. Any thread.
std::string RaisedError();
void SetRaisedError(const std::string& error);
// The raised error, cleared in the same step: an error raised while it is taken is either taken
// or stays raised, never lost.
std::string TakeRaisedError();

// `text` as one query value: every byte other than the unreserved characters (letters, digits,
// "-", ".", "_", "~") as "%" and two upper-case hexadecimal digits, so the value can never end
// early or add a field.
std::string QueryValueEncode(const std::string& text);

}  // namespace keyvio
