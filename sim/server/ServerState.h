// The inside of the simulated server, shared by its three parts: SimServer.cpp (listeners,
// request entry, inspection), Checks.cpp (what a real server refuses, one check per endpoint)
// and Routes.cpp (the replies, one handler per endpoint). Not part of the server's interface.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/CardProfile.h"
#include "server/Forms.h"
#include "server/Scenario.h"
#include "server/SimServer.h"
#include "server/TestCertificates.h"

namespace sim::server {

// The state kept per card session, and per session of an outside authentication server.
struct CryptoState {
    int zone = -1;  // user zone told by "/sc/setuserzone"
    int key = -1;   // key index of the last authentication
    Bytes s, e;     // session and encryption keys of the last authentication
};

// The transaction handed out last to a card session and not yet reported on: what the
// session's put-file, card-dump, raw-command and upload requests may refer to.
struct RunningTransaction {
    std::string id;                                 // the identifier of its last record
    std::vector<std::vector<std::string>> records;  // fields of each record, code first
    int rawResults = 0;                             // raw-command results received so far

    int Count(const std::string& code) const;
};

struct CardSession {
    std::string sid, cardSN, issuerHex, cmcHex, port, version, time;
    bool replaced = false;  // a later session of the same card took its place
    CryptoState crypto;
    std::string fatHex, fatPageSize;
    std::optional<RunningTransaction> running;
};

struct OutsideSession {
    std::string server, sid, cardSN, issuerHex, cmcHex, externalID, assocID;
    std::vector<std::string> statuses;
    CryptoState crypto;
};

struct Listener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = -1;
    bool tls = false;
};

// This server as the request addressed it: addresses handed out in replies ({{origin}}) use the
// host name the client used, so that a client checking the certificate's name keeps working.
struct Origin {
    std::string host;    // from the Host header, without the port; 127.0.0.1 when absent
    std::string origin;  // scheme://host:port
};

// What one request is answered with.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
};

// One request as the checks and the handlers see it.
struct Call {
    const httplib::Request& http;
    const Fields& query;
    const Fields& form;
    Origin origin;
    bool tls = false;
    std::string endpoint;  // path after the base path ("/sc/putfile"), or after "/ext/<name>"
    std::string outside;   // the outside server's name for "/ext/<name>/..."; empty otherwise
    std::string sid;       // the query's SID
};

// How a session identifier stands with the server.
enum class SessionStanding { Usable, Unknown, Replaced, Invalidated };

// Helpers shared by the parts.
std::string DayNumber(bool local);
std::string RawQuery(const httplib::Request& req);
bool ParseInt(const std::string& s, long long& out);
std::string Sha1HexLower(const std::string& data);
std::string RandomHex(std::size_t bytes);

inline const std::string kErrSession = "ERROR: Invalid session ID";

struct SimServer::Impl {
    ServerOptions opt;
    std::optional<TestCertificates> certs;
    std::vector<std::unique_ptr<Listener>> listeners;

    mutable std::mutex mu;  // guards everything below
    // Scheme and port of each bound listener, for the addresses a reply hands out.
    std::vector<std::pair<bool, int>> listening;
    std::condition_variable stopCv;
    bool stopping = false;  // forced delays end early when the server stops
    Scenario scenario;
    nlohmann::json scenarioJson = nlohmann::json::object();
    std::deque<Transaction> queue;
    std::vector<int> forcedUsed;
    std::map<std::string, CardSession> sessions;
    std::map<std::string, OutsideSession> outside;
    nlohmann::json records = nlohmann::json::array();
    long long seq = 0;
    nlohmann::json handedOut = nlohmann::json::array(),
                   transactionRequests = nlohmann::json::array();
    nlohmann::json completed = nlohmann::json::array(), failed = nlohmann::json::array();
    nlohmann::json uploads = nlohmann::json::array(), cardDumps = nlohmann::json::array(),
                   rawResults = nlohmann::json::array();
    nlohmann::json statusLogs = nlohmann::json::array(), raisedErrors = nlohmann::json::array(),
                   arKeys = nlohmann::json::array();
    nlohmann::json autoRenewRequests = nlohmann::json::array(),
                   fatUploads = nlohmann::json::array();
    nlohmann::json refusals = nlohmann::json::array(), keyIndexRequests = nlohmann::json::array();
    std::set<std::string> knownTransactionIDs;  // identifiers in replies handed out

    explicit Impl(ServerOptions o);

    // SimServer.cpp: the card profile, forced replies, request entry, inspection, listeners.
    bool LoadProfile(CardProfile& p, std::string& error);
    int KeyIndexFor(const CardProfile& p, int zone);
    std::optional<ForcedReply> TakeForced(const std::string& method, const std::string& path);
    void Handle(const httplib::Request& req, httplib::Response& res, const Listener& lis);
    void HandleInner(const httplib::Request& req, httplib::Response& res, const Listener& lis);
    // A request with a body: read whole, up to the path's limit, then answered by Handle.
    void HandleWithBody(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader, const Listener& lis);
    std::size_t BodyLimit(const std::string& path) const;
    // Records a refusal (in the requests and in the state's refusals).
    void RecordRefusal(const httplib::Request& req, int status, const std::string& why) noexcept;
    void LibraryReply(const httplib::Request& req, const httplib::Response& res);
    Call MakeCall(const httplib::Request& req, const Fields& query, const Fields& form,
                  const Listener& lis) const;
    std::vector<std::pair<std::string, std::string>> Vars(const Origin& lis,
                                                          const std::string& sid = "");
    SessionStanding Standing(const std::string& sid) const;                // called with mu held
    const AuthServerEntry* FindAuthServer(const std::string& name) const;  // mu held
    void Inspect(const httplib::Request& req, httplib::Response& res);
    void SetScenario(const nlohmann::json& j, const std::string& baseFolder);
    nlohmann::json RequestsJson() const;
    void ClearRequests();
    void ClearState();
    nlohmann::json StateJson() const;
    bool AddListener(int port, bool tls, std::string& error);
    void StartListeners();

    // Checks.cpp: empty when the request passes, else the reason of the refusal.
    bool Lenient();
    std::string StrictCheck(const Call& call);
    std::string CheckFailOverList(const Call& c);
    std::string CheckSidOnly(const Call& c);
    std::string CheckRaiseError(const Call& c);
    std::string CheckStatusLog(const Call& c);
    std::string CheckStartSession(const Call& c);
    std::string CheckAuthInfo(const Call& c);
    std::string CheckKeyIndex(const Call& c);
    std::string CheckFullAuth(const Call& c);
    std::string CheckSetUserZone(const Call& c);
    std::string CheckDecrypt(const Call& c);
    std::string CheckEncrypt(const Call& c);
    std::string CheckUploadFat(const Call& c);
    std::string CheckCardTransaction(const Call& c);
    std::string CheckPutFile(const Call& c);
    std::string CheckCardDump(const Call& c);
    std::string CheckRawCommand(const Call& c);
    std::string CheckArKey(const Call& c);
    std::string CheckAutoRenew(const Call& c);
    std::string CheckUpload(const Call& c);
    std::string CheckOutsideStartSession(const Call& c);
    std::string CheckOutsideAuthStatus(const Call& c);
    std::string CheckOutsideFullAuth(const Call& c);
    // The transaction `id` names, as far as the session's requests may refer to it: empty when
    // it is the session's running transaction with at least one record of `code` (or a
    // scenario's unbacked identifier, `unbacked` then set), else the reason.
    std::string RunningRecord(const std::string& sid, const std::string& id,
                              const std::string& code, bool& unbacked);
    std::string KnownTransaction(const std::string& id);

    // Routes.cpp: the replies.
    Reply Route(const Call& call);
    Reply RouteFailOverList(const Call& c);
    Reply RouteStartSession(const Call& c);
    Reply RouteCardInfo(const Call& c);
    Reply RouteCheckSession(const Call& c);
    Reply RouteRaiseError(const Call& c);
    Reply RouteStatusLog(const Call& c);
    Reply RouteAuthInfo(const Call& c);
    Reply RouteKeyIndex(const Call& c);
    Reply RouteAutoRenew(const Call& c);
    Reply RouteArKey(const Call& c);
    Reply RouteUploadFat(const Call& c);
    Reply RoutePutFile(const Call& c);
    Reply RouteCardDump(const Call& c);
    Reply RouteRawCommand(const Call& c);
    Reply RouteSetUserZone(const Call& c);
    Reply RouteFullAuth(const Call& c);
    Reply RouteEncrypt(const Call& c);
    Reply RouteDecrypt(const Call& c);
    Reply RouteCardTransaction(const Call& c);
    Reply RoutePage(const Call& c);
    Reply RouteUpload(const Call& c);
    Reply RouteOutsideStartSession(const Call& c);
    Reply RouteOutsideAuthStatus(const Call& c);
    Reply RouteOutsideFullAuth(const Call& c);
    std::optional<Reply> CryptoContext(const std::string& sid, const Fields& form, CryptoState& cs,
                                       bool& bigPage);
};

}  // namespace sim::server
