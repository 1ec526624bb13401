// The replies of the simulated server: one handler per endpoint, found through a table that
// also says which method the endpoint takes and which session it needs.
#include <algorithm>
#include <cstdio>
#include <map>

#include "common/CardFiles.h"
#include "common/SimCrypto.h"
#include "server/CardManagerPage.h"
#include "server/ServerState.h"

namespace sim::server {

using nlohmann::json;

namespace {

using Handler = Reply (SimServer::Impl::*)(const Call&);

// What an endpoint needs before its handler runs.
enum class Needs {
    Nothing,      // answered without a session (or checks its own)
    CardSession,  // a usable card session
    AnySession,   // a usable card session or an outside server's session
};

// A table row that gives just method and handler keeps the defaults, so Route runs its handler
// without a session check.
struct RouteEntry {
    const char* method;
    Handler handler;
    Needs needs = Needs::Nothing;
    const char* sessionError = nullptr;  // the reply without the session; kErrSession when null
};

using Impl = SimServer::Impl;

const std::map<std::string, RouteEntry>& CardServerRoutes() {
    // Built once on the first call and then shared. Route compares iterators with end(), which
    // works because each call returns this same map.
    static const std::map<std::string, RouteEntry> routes{
        {"/index/", {"GET", &Impl::RoutePage}},
        {"/index", {"GET", &Impl::RoutePage}},
        {"/sc/failoverlist", {"GET", &Impl::RouteFailOverList}},
        {"/sc/startsession", {"POST", &Impl::RouteStartSession}},
        {"/sc/cardinfo",
         {"GET", &Impl::RouteCardInfo, Needs::CardSession, "ServerError: Invalid session"}},
        {"/sc/checksession", {"GET", &Impl::RouteCheckSession}},
        // Errors may be raised before any card session exists: always accepted.
        {"/sc/raiseerror", {"GET", &Impl::RouteRaiseError}},
        // The status log is sent without a session.
        {"/sc/diag/", {"POST", &Impl::RouteStatusLog}},
        {"/sc/diag", {"POST", &Impl::RouteStatusLog}},
        {"/sc/authinfo", {"POST", &Impl::RouteAuthInfo, Needs::CardSession}},
        {"/sc/keyindex", {"POST", &Impl::RouteKeyIndex, Needs::AnySession}},
        {"/sc/autorenew", {"POST", &Impl::RouteAutoRenew, Needs::CardSession}},
        {"/sc/arkey", {"POST", &Impl::RouteArKey, Needs::CardSession}},
        {"/sc/uploadfat", {"POST", &Impl::RouteUploadFat, Needs::CardSession}},
        {"/sc/putfile", {"POST", &Impl::RoutePutFile, Needs::CardSession}},
        {"/sc/carddump", {"POST", &Impl::RouteCardDump, Needs::CardSession}},
        {"/sc/rawcommand", {"POST", &Impl::RouteRawCommand, Needs::CardSession}},
        {"/sc/setuserzone", {"POST", &Impl::RouteSetUserZone, Needs::CardSession}},
        {"/sc/fullauth", {"POST", &Impl::RouteFullAuth, Needs::CardSession}},
        {"/sc/encryptstring", {"POST", &Impl::RouteEncrypt, Needs::CardSession}},
        {"/sc/decryptstring", {"POST", &Impl::RouteDecrypt, Needs::CardSession}},
        {"/sc/cardtransaction", {"POST", &Impl::RouteCardTransaction, Needs::CardSession}},
        {"/sc/getfile", {"POST", &Impl::RouteUpload}},
    };
    return routes;
}

// The endpoints of an outside authentication server, under "/ext/<name>".
const std::map<std::string, RouteEntry>& OutsideRoutes() {
    // These rows name no session need, because Route does not check one for outside servers: the
    // handlers that need a session look it up in `outside` themselves.
    static const std::map<std::string, RouteEntry> routes{
        {"/scStartSession", {"POST", &Impl::RouteOutsideStartSession}},
        {"/cauCardAuth", {"POST", &Impl::RouteOutsideAuthStatus}},
        {"/sc/fullauth", {"POST", &Impl::RouteOutsideFullAuth}},
    };
    return routes;
}

Reply MethodNotAllowed(const std::string& method, const char* wanted) {
    return Reply{405, "method " + method + " not allowed here, use " + wanted};
}

// The fields of the records of a transaction reply ("OK", then one record per card operation).
std::vector<std::vector<std::string>> RecordsOf(const std::string& body) {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> recs = Split(body, kRS);
    // Starts at 1 to leave out the leading "OK" record. An empty record splits into no fields, so
    // callers must check the size before they index one.
    for (std::size_t i = 1; i < recs.size(); ++i) out.push_back(Split(recs[i], kUS));
    return out;
}

}  // namespace

// Tries the outside servers first, then the scenario's update document and files, then the
// endpoint table, and last the upload handler. A path that fits several of these is answered by
// the earliest.
Reply SimServer::Impl::Route(const Call& c) {
    const httplib::Request& req = c.http;
    const std::string& m = req.method;

    // rfind with position 0 can match at the start alone, so this is a prefix test.
    if (req.path.rfind("/ext/", 0) == 0) {
        auto it = OutsideRoutes().find(c.endpoint);
        if (c.outside.empty() || it == OutsideRoutes().end()) return Reply{404, "Not Found"};
        if (m != it->second.method) return MethodNotAllowed(m, it->second.method);
        return (this->*(it->second.handler))(c);
    }

    {
        // The handlers lock mu themselves and std::mutex is not recursive, so this block must
        // release it before one of them is called.
        std::lock_guard<std::mutex> l(mu);
        if (m == "GET" && req.path == scenario.updateDocumentPath) {
            if (!scenario.updateDocument) return Reply{404, "Not Found"};
            return Reply{200, Substitute(*scenario.updateDocument, Vars(c.origin)),
                         "application/xml"};
        }
        // Looked up by the full request path, before the base path is considered, so a scenario
        // can place a file anywhere on this server outside "/ext/".
        auto it = scenario.updateFiles.find(req.path);
        if (m == "GET" && it != scenario.updateFiles.end())
            return Reply{200, it->second.content,
                         it->second.chunked ? "chunked" : "application/octet-stream"};
    }

    // Card files go to "/sc/getfile" or to a record's own upload address, which may be any path
    // of this server: every other POST carrying "LBUploadFiles" is one.
    const bool underBase = req.path.rfind(opt.basePath + "/", 0) == 0;
    // A path outside the base path skips the table even if its endpoint text would match a row.
    auto it = underBase ? CardServerRoutes().find(c.endpoint) : CardServerRoutes().end();
    // RouteUpload also produces the 404 for requests that are neither a known endpoint nor an
    // upload.
    if (it == CardServerRoutes().end()) return RouteUpload(c);
    const RouteEntry& route = it->second;
    if (m != route.method) return MethodNotAllowed(m, route.method);
    if (route.needs != Needs::Nothing) {
        // The lock covers the session check alone and ends with this block; the handler called
        // below takes it again.
        std::lock_guard<std::mutex> l(mu);
        bool usable = Standing(c.sid) == SessionStanding::Usable;
        // An outside server's session is accepted just for rows marked AnySession, and is looked
        // up only when the card session is not usable.
        if (!usable && route.needs == Needs::AnySession) usable = outside.count(c.sid) > 0;
        // Session errors travel as text in a 200 reply, not as an HTTP error status.
        if (!usable) return Reply{200, route.sessionError ? route.sessionError : kErrSession};
    }
    return (this->*(route.handler))(c);
}

// Stores the card files of one POST. It is reached through the table and as Route's fallback,
// neither of which checks the session, so it does that itself after deciding that the request is
// an upload.
Reply SimServer::Impl::RouteUpload(const Call& c) {
    const std::string& method = c.http.method;
    if (method != "POST" || !HasField(c.form, "LBUploadFiles")) {
        if (c.http.path == opt.basePath + "/sc/getfile" && method != "POST")
            return MethodNotAllowed(method, "POST");
        return Reply{404, "Not Found"};
    }
    std::lock_guard<std::mutex> l(mu);
    if (Standing(c.sid) != SessionStanding::Usable) return Reply{200, kErrSession};
    json entries = json::array();
    // The field holds one entry per file, parted by record separators. An empty field gives no
    // entries and is recorded as an upload without files.
    for (const std::string& entry : Split(FieldValue(c.form, "LBUploadFiles"), kRS)) {
        std::size_t us = entry.find(kUS);
        Bytes data;
        // An entry is one type character, a unit separator and hex data, so the separator must be
        // at index 1. That also guarantees two characters, which substr(2) needs. A type character
        // 0x04 with "0A0B" is stored as type 4 and hex "0A0B".
        if (us != 1 || !FromHex(entry.substr(2), data))
            return Reply{200, "ERROR: invalid card file upload entry"};
        // The step through unsigned char keeps type bytes above 127 positive: 0xFF becomes 255,
        // not -1.
        entries.push_back({{"type", static_cast<int>(static_cast<unsigned char>(entry[0]))},
                           {"hex", entry.substr(2)}});
    }
    // Reached only when every entry was valid, so one bad entry leaves nothing of the upload
    // recorded.
    uploads.push_back({{"sid", c.sid}, {"path", c.http.path}, {"files", entries}});
    return Reply{200, "OK"};
}

Reply SimServer::Impl::RoutePage(const Call& c) {
    std::lock_guard<std::mutex> l(mu);
    // Checked here and not through the table, because a browser page needs an HTML answer with
    // status 404 instead of the plain session error.
    if (Standing(c.sid) != SessionStanding::Usable)
        return Reply{404, "<html><body>Unknown card session</body></html>", "text/html"};
    long long port = 0;
    // RouteStartSession stores the port as the text it was sent, so its format and the range 1 to
    // 65535 are first checked here.
    if (!ParseInt(sessions[c.sid].port, port) || port <= 0 || port > 65535)
        return Reply{400, "<html><body>The card session has no local port</body></html>",
                     "text/html"};
    return Reply{200, CardManagerPage(c.sid, static_cast<int>(port)), "text/html; charset=utf-8"};
}

Reply SimServer::Impl::RouteFailOverList(const Call& c) {
    std::lock_guard<std::mutex> l(mu);
    // Works on a copy, so the placeholders in the scenario's own list remain for the next request.
    // Without a list, the reply names this server's own address.
    std::vector<std::string> list = scenario.failOverList
                                        ? *scenario.failOverList
                                        : std::vector<std::string>{c.origin.origin + opt.basePath};
    for (auto& u : list) u = Substitute(u, Vars(c.origin));
    return Reply{200, Join(list, kRS)};
}

// Opens a card session. The refusal and the missing serial number are both answered before the
// session table is touched, so a failed start leaves earlier sessions as they were.
Reply SimServer::Impl::RouteStartSession(const Call& c) {
    const Fields& form = c.form;
    std::lock_guard<std::mutex> l(mu);
    if (!scenario.sessionAccept) return Reply{200, scenario.sessionError};
    CardSession s;
    // A session ID fixed by the scenario is used for each start, so a later start overwrites the
    // entry of the one before.
    s.sid = scenario.sessionID.empty() ? RandomHex(16) : scenario.sessionID;
    s.cardSN = FieldValue(form, "CardSN");
    s.issuerHex = FieldValue(form, "CardIssuerCode");
    s.cmcHex = FieldValue(form, "CardCMCCode");
    s.port = FieldValue(form, "CardUtil3HTTPPort");
    s.version = FieldValue(form, "CardUtilVersion");
    s.time = FieldValue(form, "Time");
    if (s.cardSN.empty()) return Reply{200, "Error: missing card serial number"};
    // A card has one session at a time: a new one replaces the card's earlier ones.
    for (auto& [sid, other] : sessions)
        if (other.cardSN == s.cardSN && sid != s.sid) other.replaced = true;
    // Stores a fresh record, so a reused session ID loses the authentication state, card directory
    // and running transaction of its predecessor.
    sessions[s.sid] = s;
    std::vector<std::string> fields{s.sid, DayNumber(false), DayNumber(true), scenario.serverName,
                                    scenario.newSession};
    // The reply has either six fields or four: without a reuseSocket value the newSession field is
    // dropped as well.
    if (scenario.reuseSocket)
        fields.push_back(*scenario.reuseSocket);
    else
        fields.resize(4);
    return Reply{200, Join(fields, kUS)};
}

Reply SimServer::Impl::RouteCardInfo(const Call& c) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> fields = scenario.cardInfo;
    // The variables depend on the caller's address and session, so the copied fields are filled in
    // anew for each request.
    for (auto& f : fields) f = Substitute(f, Vars(c.origin, c.sid));
    return Reply{200, Join(fields, kUS)};
}

Reply SimServer::Impl::RouteCheckSession(const Call& c) {
    std::lock_guard<std::mutex> l(mu);
    // The result of the check is itself the answer, so the table must not ask for a session: an
    // unusable one has to get "Invalid" and not the session error.
    return Reply{200, Standing(c.sid) == SessionStanding::Usable ? "Valid" : "Invalid"};
}

Reply SimServer::Impl::RouteRaiseError(const Call& c) {
    std::lock_guard<std::mutex> l(mu);
    // Keeps the raw query beside the decoded error code, so other parameters of the report are not
    // lost.
    raisedErrors.push_back({{"sid", c.sid},
                            {"errorCode", FieldValue(c.query, "ErrorCode")},
                            {"query", RawQuery(c.http)}});
    return Reply{200, "OK"};
}

Reply SimServer::Impl::RouteStatusLog(const Call& c) {
    std::lock_guard<std::mutex> l(mu);
    statusLogs.push_back({{"sid", c.sid}, {"log", FieldValue(c.form, "Log")}});
    return Reply{200, "Success"};
}

Reply SimServer::Impl::RouteAuthInfo(const Call& c) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> recs;
    // One record per outside server: address, external ID, association ID and removal notice,
    // parted by unit separators. Only the address has placeholders filled in.
    for (const auto& a : scenario.authServers)
        recs.push_back(Join(
            {Substitute(a.url, Vars(c.origin, c.sid)), a.externalID, a.assocID, a.removalNotify},
            kUS));
    // A reply without any server record: the client finds no outside server.
    return Reply{200, recs.empty() ? "OK" : Join(recs, kRS)};
}

Reply SimServer::Impl::RouteKeyIndex(const Call& c) {
    const Fields& form = c.form;
    {
        std::lock_guard<std::mutex> l(mu);
        // Recorded before the fields are checked, so requests answered with an error appear in the
        // list too.
        keyIndexRequests.push_back({{"sid", c.sid},
                                    {"kind", sessions.count(c.sid) ? "card" : "outside"},
                                    {"zone", FieldValue(form, "Zone")},
                                    {"accessMode", FieldValue(form, "AccessMode")}});
    }
    long long zone = -1, mode = -1;
    // The access mode must be 0 or 1 but has no influence on the index; the zone alone selects it.
    if (!ParseInt(FieldValue(form, "Zone"), zone) ||
        !ParseInt(FieldValue(form, "AccessMode"), mode) || (mode != 0 && mode != 1))
        return Reply{200, "ERROR: invalid zone or access mode"};
    CardProfile p;
    std::string error;
    if (!LoadProfile(p, error)) return Reply{200, "ERROR: " + error};
    int k = KeyIndexFor(p, static_cast<int>(zone));
    // KeyIndexFor reports a zone without a key by a negative result, which is why the zone's range
    // is not checked above.
    if (k < 0) return Reply{200, "ERROR: invalid zone"};
    return Reply{200, std::to_string(k)};
}

Reply SimServer::Impl::RouteAutoRenew(const Call& c) {
    std::lock_guard<std::mutex> l(mu);
    std::string key = FieldValue(c.form, "ARKey");
    // Recorded before the key is compared, so refused renewals can be seen as well.
    autoRenewRequests.push_back({{"sid", c.sid}, {"ARKey", key}});
    // A server that holds a secret of its own (the scenario's) answers a key made from another
    // one as refused; without one, the strict check has held the key against the card's file.
    if (!scenario.autoRenewSecretHex.empty()) {
        Bytes secret;
        if (!FromHex(scenario.autoRenewSecretHex, secret))
            return Reply{200, "ERROR: scenario secret is not hexadecimal"};
        // The expected key is the lower-case hex SHA-1 of the secret's raw bytes followed by the
        // session ID text. The comparison is exact, so the same digest in upper case is refused.
        if (key != Sha1HexLower(secret + c.sid))
            return Reply{200, "ERROR" + std::string(1, kUS) + "Invalid ARKey"};
    }
    return Reply{200, "OK" + std::string(1, kUS) + scenario.autoRenewTransactionID};
}

Reply SimServer::Impl::RouteArKey(const Call& c) {
    std::lock_guard<std::mutex> l(mu);
    // Both keys are stored as sent and not checked; a missing field is recorded as empty text.
    arKeys.push_back({{"sid", c.sid},
                      {"HKey", FieldValue(c.form, "HKey")},
                      {"SKey", FieldValue(c.form, "SKey")}});
    return Reply{200, "OK"};
}

Reply SimServer::Impl::RouteUploadFat(const Call& c) {
    const Fields& form = c.form;
    long long pageSize = 0;
    Bytes fat;
    // Both fields are checked before the lock is taken, so a bad upload changes neither the
    // session nor the list.
    if (!ParseInt(FieldValue(form, "PageSize"), pageSize) || pageSize <= 0)
        return Reply{200, "ERROR: invalid page size"};
    if (!FromHex(FieldValue(form, "FAT"), fat) || fat.empty())
        return Reply{200, "ERROR: invalid card file directory"};
    std::lock_guard<std::mutex> l(mu);
    // The session keeps the latest directory and page size as text, replacing earlier ones, while
    // fatUploads below gathers one entry per upload.
    sessions[c.sid].fatHex = FieldValue(form, "FAT");
    sessions[c.sid].fatPageSize = FieldValue(form, "PageSize");
    fatUploads.push_back(
        {{"sid", c.sid}, {"pageSize", pageSize}, {"fat", FieldValue(form, "FAT")}});
    return Reply{200, "OK"};
}

Reply SimServer::Impl::RoutePutFile(const Call& c) {
    std::string tid = FieldValue(c.form, "TransactionID");
    std::lock_guard<std::mutex> l(mu);
    auto it = scenario.putFiles.find(tid);
    // An entry for the exact transaction ID wins, and "*" serves the other IDs. With neither, the
    // reply is a bare "OK" without files.
    if (it == scenario.putFiles.end()) it = scenario.putFiles.find("*");
    std::vector<std::string> recs{"OK"};
    if (it != scenario.putFiles.end())
        for (const auto& f : it->second)
            recs.push_back(Join({f.type, f.fatIndex, f.statusMessage, f.dataHex}, kUS));
    return Reply{200, Join(recs, kRS)};
}

Reply SimServer::Impl::RouteCardDump(const Call& c) {
    Bytes b;
    // Decoding serves only as a format check: b is overwritten by the second call and then
    // dropped, and the texts are stored as they were sent.
    if (!FromHex(FieldValue(c.form, "Config"), b) || !FromHex(FieldValue(c.form, "FAT"), b))
        return Reply{200, "ERROR: card dump is not hexadecimal"};
    std::lock_guard<std::mutex> l(mu);
    cardDumps.push_back({{"sid", c.sid},
                         {"config", FieldValue(c.form, "Config")},
                         {"fat", FieldValue(c.form, "FAT")},
                         {"transactionID", FieldValue(c.form, "TransactionID")}});
    return Reply{200, "OK"};
}

Reply SimServer::Impl::RouteRawCommand(const Call& c) {
    Bytes b;
    if (!FromHex(FieldValue(c.form, "APDUResult"), b))
        return Reply{200, "ERROR: APDU result is not hexadecimal"};
    std::lock_guard<std::mutex> l(mu);
    auto& running = sessions[c.sid].running;
    // Only a result that names the running transaction raises its count. Results for another ID
    // are still recorded below and answered with "OK".
    if (running && running->id == FieldValue(c.form, "TransactionID")) ++running->rawResults;
    rawResults.push_back({{"sid", c.sid},
                          {"apduResult", FieldValue(c.form, "APDUResult")},
                          {"transactionID", FieldValue(c.form, "TransactionID")}});
    return Reply{200, "OK"};
}

Reply SimServer::Impl::RouteSetUserZone(const Call& c) {
    long long z = -1;
    if (!ParseInt(FieldValue(c.form, "UserZone"), z) || z < 0 || z > 15)
        return Reply{200, "ERROR: invalid user zone"};
    std::lock_guard<std::mutex> l(mu);
    // Changes the zone alone and leaves the keys in place, so the zone can be switched without a
    // new authentication.
    sessions[c.sid].crypto.zone = static_cast<int>(z);
    return Reply{200, "SetUserZoneOK"};
}

Reply SimServer::Impl::RouteOutsideFullAuth(const Call& c) {
    {
        // The session must belong to the very server addressed, so an ID issued by another outside
        // server is refused. The block ends before RouteFullAuth is called, which locks mu again.
        std::lock_guard<std::mutex> l(mu);
        auto it = outside.find(c.sid);
        if (it == outside.end() || it->second.server != c.outside) return Reply{200, kErrSession};
    }
    return RouteFullAuth(c);
}

// Both the card server's and an outside server's full authentication; the session is known
// to be usable when this runs.
Reply SimServer::Impl::RouteFullAuth(const Call& c) {
    // Checks the fields, derives both challenge stages and the keys from the card profile, and
    // then stores the new state in the session. The lock is needed just for that last step.
    const Fields& form = c.form;
    long long zone = -1, index = -1;
    Bytes ci;
    if (!ParseInt(FieldValue(form, "Zone"), zone) || zone < 0 || zone > 15)
        return Reply{200, "ERROR: invalid zone"};
    if (FieldValue(form, "AccessMode") != "1") return Reply{200, "ERROR: invalid access mode"};
    if (!ParseInt(FieldValue(form, "Index"), index) || index < 0 || index > 3)
        return Reply{200, "ERROR: invalid key index"};
    if (!FromHex(FieldValue(form, "Ci"), ci) || ci.size() != 8)
        return Reply{200, "ERROR: invalid Ci"};
    CardProfile p;
    std::string error;
    if (!LoadProfile(p, error)) return Reply{200, "ERROR: " + error};
    // The index sent must be the one the profile gives for this zone. With the range check above,
    // this settles which key is used below.
    if (KeyIndexFor(p, static_cast<int>(zone)) != index)
        return Reply{200, "ERROR: key index does not guard this zone"};
    const Bytes& g = p.keys[static_cast<std::size_t>(index)];
    // Of the eight bytes in Ci, the first is passed on as the counter and the other seven as ci7;
    // the size check above makes both reads valid.
    uint8_t counter = static_cast<uint8_t>(ci[0]);
    Bytes ci7 = ci.substr(1);
    // The steps build on each other: q gives the first challenge and, with the key and the next
    // Ci, the session key s. Then s and q2 give the second challenge and the encryption key, so s
    // must exist before either.
    Bytes q = RandomBytes(8), q2 = RandomBytes(8);
    Bytes ch = Stage1Challenge(g, counter, ci7, q);
    Bytes s = SessionKey(g, NextCi(g, ci7, q), q);
    Bytes ch2 = Stage2Challenge(s, q2);
    CryptoState cs;
    cs.key = static_cast<int>(index);
    cs.s = s;
    cs.e = EncryptionKey(s, q2);
    {
        std::lock_guard<std::mutex> l(mu);
        // An outside server's sessions are kept in a table of their own, so the addressed server
        // decides where the state goes.
        CryptoState& target = c.outside.empty() ? sessions[c.sid].crypto : outside[c.sid].crypto;
        // The assignment replaces the whole state, so the zone set earlier through
        // RouteSetUserZone is carried over; without this line each authentication would lose it.
        cs.zone = target.zone;
        target = cs;
    }
    // Two records, one per stage, each holding the random value and its challenge: q and ch, then
    // q2 and ch2.
    return Reply{200, Join({ToHex(q), ToHex(ch)}, kUS) + kRS + Join({ToHex(q2), ToHex(ch2)}, kUS)};
}

// The session's encryption key and zone, with the page-size check shared by both directions:
// the client must say BigPage=True exactly for cards of 1024 or 2048 bytes.
std::optional<Reply> SimServer::Impl::CryptoContext(const std::string& sid, const Fields& form,
                                                    CryptoState& cs, bool& bigPage) {
    {
        // Copies the state, so the caller can encrypt or decrypt without the lock and a later
        // authentication does not change the keys halfway through.
        std::lock_guard<std::mutex> l(mu);
        cs = sessions[sid].crypto;
    }
    // Enforces the order of calls: RouteFullAuth fills the encryption key and RouteSetUserZone the
    // zone, and both must be there before data is handled.
    if (cs.e.empty()) return Reply{200, "ERROR: card not authenticated"};
    if (cs.zone < 0) return Reply{200, "ERROR: no user zone set"};
    std::string bp = FieldValue(form, "BigPage");
    if (bp != "True" && bp != "False") return Reply{200, "ERROR: invalid BigPage"};
    bigPage = bp == "True";
    CardProfile p;
    std::string error;
    if (!LoadProfile(p, error)) return Reply{200, "ERROR: " + error};
    // The two must agree in both directions: a page size of 256 demands False and one of 512
    // demands True.
    if (bigPage != (p.pageSize >= 257))
        return Reply{200, "ERROR: BigPage does not match the card's page size"};
    // No value means success, with cs and bigPage filled in; otherwise the caller returns the
    // reply as it is.
    return std::nullopt;
}

Reply SimServer::Impl::RouteDecrypt(const Call& c) {
    const Fields& form = c.form;
    CryptoState cs;
    bool bigPage = false;
    if (auto e = CryptoContext(c.sid, form, cs, bigPage)) return *e;
    long long lo = -1, hi = -1;
    // Each half of the address is one byte, so the combined address stays within 0 to 65535.
    if (!ParseInt(FieldValue(form, "LowerAddress"), lo) ||
        !ParseInt(FieldValue(form, "UpperAddress"), hi) || lo < 0 || lo > 255 || hi < 0 || hi > 255)
        return Reply{200, "ERROR: invalid address"};
    Bytes data;
    if (!FromHex(FieldValue(form, "Data"), data) || data.empty())
        return Reply{200, "ERROR: invalid data"};
    // The upper byte counts 256 each: an upper address of 1 and a lower one of 16 give 1 * 256 +
    // 16 = 272.
    unsigned address = static_cast<unsigned>(hi * 256 + lo);
    // The data is handled in one run from this address, without the split into pages that
    // RouteEncrypt makes.
    return Reply{200,
                 ToHex(ApplyKeystream(cs.e, "rd", static_cast<unsigned>(cs.zone), address, data))};
}

Reply SimServer::Impl::RouteEncrypt(const Call& c) {
    const Fields& form = c.form;
    CryptoState cs;
    bool bigPage = false;
    if (auto e = CryptoContext(c.sid, form, cs, bigPage)) return *e;
    std::string at = FieldValue(form, "AntiTearing");
    // The value must be one of the two words but does not change the reply.
    if (at != "True" && at != "False") return Reply{200, "ERROR: invalid AntiTearing"};
    if (FieldValue(form, "NeedChkSum") != "True") return Reply{200, "ERROR: invalid NeedChkSum"};
    long long start = -1;
    if (!ParseInt(FieldValue(form, "PageAddress"), start) || start < 0 || start > 0xFFFF)
        return Reply{200, "ERROR: invalid page address"};
    Bytes data;
    if (!FromHex(FieldValue(form, "Data"), data) || data.empty())
        return Reply{200, "ERROR: invalid data"};
    // The length of one write, which is not the profile's page size: pieces are cut at multiples
    // of 64 or 16 bytes.
    const std::size_t page = bigPage ? 64 : 16;
    std::vector<std::string> recs;
    std::size_t addr = static_cast<std::size_t>(start), pos = 0;
    while (pos < data.size()) {
        // A piece ends at the next page boundary or with the data. With 16-byte pages, 20 bytes
        // from address 10 give 6 bytes at 000A and then min(16, 14) = 14 bytes at 0010.
        std::size_t n = std::min(page - addr % page, data.size() - pos);
        Bytes plain = data.substr(pos, n);
        unsigned a = static_cast<unsigned>(addr), z = static_cast<unsigned>(cs.zone);
        char addrHex[8];
        std::snprintf(addrHex, sizeof addrHex, "%04X", a);
        // Each record holds the address, the encrypted bytes and the checksum. The checksum is
        // made from the plain bytes, not from the encrypted ones.
        recs.push_back(Join({addrHex, ToHex(ApplyKeystream(cs.e, "wr", z, a, plain)),
                             ToHex(WriteChecksum(cs.e, z, a, plain))},
                            kUS));
        pos += n;
        addr += n;
    }
    return Reply{200, Join(recs, kRS)};
}

Reply SimServer::Impl::RouteOutsideStartSession(const Call& c) {
    const Fields& form = c.form;
    std::lock_guard<std::mutex> l(mu);
    // The entry is found by the outside server's name in the address; its settings decide whether
    // the session is accepted and which ID it gets.
    const AuthServerEntry* a = FindAuthServer(c.outside);
    if (!a) return Reply{404, "Not Found"};
    if (!a->acceptSession) return Reply{200, "REFUSED" + std::string(1, kUS) + "refused"};
    OutsideSession s;
    s.server = c.outside;
    s.sid = a->sessionID.empty() ? RandomHex(16) : a->sessionID;
    s.cardSN = FieldValue(form, "CardSN");
    s.issuerHex = FieldValue(form, "CardIssuerCode");
    s.cmcHex = FieldValue(form, "CardCMCCode");
    s.externalID = FieldValue(form, "ExternalID");
    s.assocID = FieldValue(form, "AssocID");
    // Kept apart from the card sessions. This is the table that Route consults for AnySession
    // endpoints and RouteOutsideFullAuth for its own check.
    outside[s.sid] = s;
    return Reply{200, "OK" + std::string(1, kUS) + s.sid};
}

Reply SimServer::Impl::RouteOutsideAuthStatus(const Call& c) {
    std::lock_guard<std::mutex> l(mu);
    const AuthServerEntry* a = FindAuthServer(c.outside);
    if (!a) return Reply{404, "Not Found"};
    auto it = outside.find(c.sid);
    // Besides existing, the session must have been opened at this same outside server.
    if (it == outside.end() || it->second.server != c.outside) return Reply{200, kErrSession};
    // Statuses are appended, so their order is kept. The reply comes from the scenario and does
    // not depend on the status sent.
    it->second.statuses.push_back(FieldValue(c.form, "AuthStatus"));
    return Reply{200, a->authStatusReply};
}

Reply SimServer::Impl::RouteCardTransaction(const Call& c) {
    // Checks the request, records it together with the outcomes it reports, ends the running
    // transaction and then hands out the next fitting one from the queue. Requests that fail a
    // check return before anything is recorded.
    const Fields& form = c.form;
    std::string completedID = FieldValue(form, "CompletedTransactionID");
    std::string failedID = FieldValue(form, "FailedTransactionID");
    std::string requested = FieldValue(form, "TransactionID");
    bool newTrans = FieldValue(form, "NewTrans") == "true";
    bool noFat = FieldValue(form, "NoFAT") == "true";
    bool hasFat = HasField(form, "FAT");
    long long pageSize = 0;
    if (!ParseInt(FieldValue(form, "PageSize"), pageSize) || pageSize <= 0)
        return Reply{200, "ERROR: invalid page size"};
    // Equal flags mean that both or neither were sent: the directory must come with the request,
    // or NoFAT must say that it does not.
    if (hasFat == noFat) return Reply{200, "ERROR: expected exactly one of FAT and NoFAT"};
    Bytes fat;
    if (hasFat && !FromHex(FieldValue(form, "FAT"), fat))
        return Reply{200, "ERROR: card file directory is not hexadecimal"};
    // NewTrans must be true when the three identifiers are empty and false when at least one is
    // given. A request with CompletedTransactionID "7" and NewTrans "true" is refused.
    if (newTrans != (completedID.empty() && failedID.empty() && requested.empty()))
        return Reply{200, "ERROR: NewTrans must be sent exactly when no identifier is"};

    std::lock_guard<std::mutex> l(mu);
    transactionRequests.push_back({{"sid", c.sid},
                                   {"pageSize", pageSize},
                                   {"fat", hasFat},
                                   {"completed", completedID},
                                   {"failed", failedID},
                                   {"requested", requested},
                                   {"newTrans", newTrans}});
    // Leaves out empty IDs and ones already listed, so an outcome reported twice appears once and
    // the lists keep the order of the first reports.
    auto remember = [](json& list, const std::string& id) {
        if (id.empty()) return;
        for (const auto& x : list)
            if (x == id) return;
        list.push_back(id);
    };
    remember(completed, completedID);
    remember(failed, failedID);
    // Asking again ends the transaction handed out before: its outcome is in this request.
    CardSession& session = sessions[c.sid];
    // Done before the queue is searched, so the session has no running transaction when the reply
    // is a bare "OK".
    session.running.reset();

    auto it = queue.begin();
    // Without an ID, the first transaction not reserved for requests by name is taken; with one,
    // the first whose ID matches, reserved or not. If A is reserved and B follows it, a plain
    // request gets B and a request for A gets A.
    for (; it != queue.end(); ++it)
        if (requested.empty() ? !it->onRequestOnly : it->id == requested) break;
    if (it == queue.end()) return Reply{200, "OK"};
    // Copied first, because erasing destroys the queue's element. Once erased, the same entry
    // cannot be handed out again.
    Transaction t = *it;
    queue.erase(it);
    handedOut.push_back(t.id);
    auto vars = Vars(c.origin, c.sid);
    std::string body;
    if (t.raw) {
        // A raw body replaces the whole reply, and placeholders are filled in throughout it. In
        // the other branch they are filled in the records' further fields only, not in codes or
        // IDs.
        body = Substitute(*t.raw, vars);
    } else {
        std::vector<std::string> recs{"OK"};
        for (const auto& r : t.records) {
            // A record may carry an ID of its own; otherwise it takes the transaction's.
            std::vector<std::string> fields{r.code, r.id ? *r.id : t.id};
            for (const auto& f : r.fields) fields.push_back(Substitute(f, vars));
            recs.push_back(Join(fields, kUS));
        }
        body = Join(recs, kRS);
    }
    // What the session's later requests may refer to: the identifiers handed out (for the
    // outcomes) and the records of this one (for its uploads, files, dumps and raw results).
    RunningTransaction running;
    // Reads the records back from the finished text, so raw and assembled bodies are treated alike
    // and the stored fields are those the client receives.
    running.records = RecordsOf(body);
    // The ID is a record's second field, so records with fewer than two fields are passed over.
    for (const auto& r : running.records)
        if (r.size() > 1) knownTransactionIDs.insert(r[1]);
    // The last record's ID stands for the whole transaction, and RouteRawCommand compares against
    // it. Records with the IDs 7, 7 and 8 make 7 and 8 known and give the running ID 8.
    if (!running.records.empty() && running.records.back().size() > 1)
        running.id = running.records.back()[1];
    // The reference to the session is still good here, because the lock has been held since it was
    // taken and no session was added or removed in between.
    session.running = std::move(running);
    return Reply{200, body};
}

}  // namespace sim::server
