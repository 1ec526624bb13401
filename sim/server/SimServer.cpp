/*
 * Runs the simulated server's listeners and takes each request from entry to reply. A request
 * outside /_sim/ is recorded first, then held for the scenario's delay, answered by a forced reply
 * if one matches, put through StrictCheck unless the scenario is lenient, and at last handed to
 * Route; requests under /_sim/ read or change the server itself and leave no record. Handler
 * threads share the scenario, sessions and logs under one mutex, which is not recursive, so
 * helpers that lock it must be called without it held. A scenario may be set before or after
 * start(); stop() ends waiting replies before it joins the listener threads.
 */
#include "server/SimServer.h"

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/CardFiles.h"
#include "common/SimCrypto.h"
#include "server/CardManagerPage.h"
#include "server/ServerState.h"

namespace sim::server {

using nlohmann::json;

namespace {

Origin OriginOf(const httplib::Request& req, const Listener& lis) {
    Origin o;
    o.host = "127.0.0.1";
    std::string h = req.get_header_value("Host");
    std::size_t colon = h.rfind(':');
    if (colon != std::string::npos &&
        h.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        h.resize(colon);
    // Only a plain host name or IPv4 address is taken over.
    bool plain = !h.empty();
    for (char c : h)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    if (plain) o.host = h;
    o.origin =
        std::string(lis.tls ? "https://" : "http://") + o.host + ":" + std::to_string(lis.port);
    return o;
}

// Returns UTC time with milliseconds and, on request, the same instant as a number; both come from
// one clock reading, so they agree. It uses the machine's clock without the offset of
// SetClockStart, so record times are real times.
std::string Now(long long* msOut = nullptr) {
    auto now = std::chrono::system_clock::now();
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (msOut) *msOut = ms;
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

// An array of pairs instead of an object keeps the order of the fields and any repeated names.
json FieldsJson(const Fields& f) {
    json a = json::array();
    for (const auto& [k, v] : f) a.push_back(json::array({k, v}));
    return a;
}

// JSON text that survives bytes that are not UTF-8 (they are replaced).
std::string Dump(const json& j) {
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace

namespace {
// Seconds the server's clock is ahead of the machine's.
std::atomic<long long> gClockOffset{0};
}  // namespace

// Stores a difference, not a fixed time, so the simulated clock goes on running from `start`. If
// the machine reads 1000 and `start` is 4600, the offset is 3600, and ten seconds later the server
// reads 4610.
void SetClockStart(std::time_t start) {
    gClockOffset = static_cast<long long>(start) - static_cast<long long>(std::time(nullptr));
}

// Day number (days since 30 December 1899, fraction = time of day), "." as decimal separator.
std::string DayNumber(bool local) {
    std::time_t t = static_cast<std::time_t>(std::time(nullptr) + gClockOffset.load());
    double secs = static_cast<double>(t);
    if (local) {
        // The zone's offset is taken for this very time, daylight saving included, and is counted
        // in seconds east of UTC, so adding it gives local time.
        std::tm tm{};
        localtime_r(&t, &tm);
        secs += static_cast<double>(tm.tm_gmtoff);
    }
    char buf[64];
    // 25569 is the number of days from 30 December 1899 to 1 January 1970. Noon on 2 January 1970
    // is 129600 seconds, so 1.5 + 25569 gives "25570.50000000".
    std::snprintf(buf, sizeof buf, "%.8f", secs / 86400.0 + 25569.0);
    return buf;
}

// Cuts the query from the undecoded request target, so the record shows the escapes just as the
// client sent them; without a "?" the result is empty.
std::string RawQuery(const httplib::Request& req) {
    auto q = req.target.find('?');
    return q == std::string::npos ? "" : req.target.substr(q + 1);
}

std::string RandomHex(std::size_t bytes) {
    return ToHex(RandomBytes(bytes));
}

// Accepts an optional minus sign and 1 to 16 decimal digits, nothing else: no plus sign, no
// spaces. `out` is left untouched on failure.
bool ParseInt(const std::string& s, long long& out) {
    if (s.empty()) return false;
    std::size_t i = 0;
    if (s[0] == '-') i = 1;
    if (i == s.size()) return false;
    // The seventeenth digit has k - i = 16 and is refused. Sixteen digits fit a long long, so
    // std::stoll below cannot throw for range.
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9' || k - i > 15) return false;
    out = std::stoll(s);
    return true;
}

std::string Sha1HexLower(const std::string& data) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    std::string hex = ToHex(Bytes(reinterpret_cast<const char*>(d), sizeof d));
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

int RunningTransaction::Count(const std::string& code) const {
    int n = 0;
    // The test for an empty record comes first because r[0] needs at least one field; the bool
    // then adds 0 or 1.
    for (const auto& r : records) n += !r.empty() && r[0] == code;
    return n;
}

// Gives the server usable card info before any scenario has been set; the other settings keep the
// defaults of their declarations.
SimServer::Impl::Impl(ServerOptions o) : opt(std::move(o)) {
    scenario.cardInfo = DefaultCardInfo();
}

// Reads the card profile from disk on every call, so an edited file counts from the next call on.
// Returns false, with the path put before the reason, only when the text cannot be parsed.
bool SimServer::Impl::LoadProfile(CardProfile& p, std::string& error) {
    std::string path;
    {
        // The lock covers only the copying of the path, since the scenario may be replaced
        // meanwhile; reading the file does not hold up other requests.
        std::lock_guard<std::mutex> l(mu);
        path = scenario.profilePath.empty() ? opt.profilePath : scenario.profilePath;
    }
    // A path that names no existing file is not an error: the default profile is used, just as
    // with no path at all.
    if (path.empty() || !std::filesystem::exists(path)) {
        p = DefaultCardProfile();
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!ParseCardProfile(ss.str(), p, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// The scenario's override is looked up before the range check, so it can also give an index to a
// zone the profile does not have. Otherwise a zone outside 0 to kZones - 1 gives -1.
int SimServer::Impl::KeyIndexFor(const CardProfile& p, int zone) {
    std::lock_guard<std::mutex> l(mu);
    auto it = scenario.keyIndex.find(zone);
    if (it != scenario.keyIndex.end()) return it->second;
    if (zone < 0 || zone >= CardProfile::kZones) return -1;
    return p.keyIndex[static_cast<std::size_t>(zone)];
}

// Picks the first entry that matches path and method and still has uses left, and counts the use.
// Two entries for one path can thus follow each other: with times 2 and then times 0, requests 1
// and 2 get the first entry and all later ones the second.
std::optional<ForcedReply> SimServer::Impl::TakeForced(const std::string& method,
                                                       const std::string& path) {
    std::lock_guard<std::mutex> l(mu);
    for (std::size_t i = 0; i < scenario.forced.size(); ++i) {
        const ForcedReply& f = scenario.forced[i];
        bool match = f.path == path || opt.basePath + f.path == path;
        if (!match || (!f.method.empty() && f.method != method)) continue;
        if (f.times > 0 && forcedUsed[i] >= f.times) continue;
        // forcedUsed runs parallel to scenario.forced; whoever replaces that list must resize the
        // counters under the same lock, as SetScenario does. The entry is returned as a copy, so
        // it stays valid after the lock is released.
        ++forcedUsed[i];
        return f;
    }
    return std::nullopt;
}

// Turns any exception from request handling into a status 500 reply with a text body, so that a
// test sees the reason in the reply.
void SimServer::Impl::Handle(const httplib::Request& req, httplib::Response& res,
                             const Listener& lis) {
    try {
        HandleInner(req, res, lis);
    } catch (const std::exception& e) {
        res.status = 500;
        res.set_content(std::string("simulator error: ") + e.what(), "text/plain");
    } catch (...) {
        res.status = 500;
        res.set_content("simulator error", "text/plain");
    }
}

void SimServer::Impl::HandleInner(const httplib::Request& req, httplib::Response& res,
                                  const Listener& lis) {
    std::string query = RawQuery(req);
    Fields queryFields = ParseUrlEncoded(query, true);
    Fields form;
    std::string ctype = req.get_header_value("Content-Type");
    // Matching only the start of the header lets a suffix such as "; charset=utf-8" pass. With any
    // other content type `form` stays empty and the body is still recorded whole.
    if (ctype.rfind("application/x-www-form-urlencoded", 0) == 0)
        form = ParseUrlEncoded(req.body, true);

    // Inspection branches off before recording, delays and forced replies, so a test can look at
    // or repair the server whatever the scenario says, and without adding to the records it reads.
    if (req.path.rfind("/_sim/", 0) == 0) {
        Inspect(req, res);
        return;
    }

    long long ms = 0;
    std::string when = Now(&ms);
    json rec = {{"method", req.method},
                {"path", req.path},
                {"query", query},
                {"queryFields", FieldsJson(queryFields)},
                {"form", FieldsJson(form)},
                {"body", req.body},
                {"time", when},
                {"ms", ms},
                {"scheme", lis.tls ? "https" : "http"},
                {"localPort", lis.port},
                {"remotePort", req.remote_port}};
    json headers = json::object();
    for (const char* h : {"User-Agent", "Connection", "Content-Type", "Cookie", "Host"})
        if (req.has_header(h)) headers[h] = req.get_header_value(h);
    rec["headers"] = headers;
    std::size_t index;
    {
        std::lock_guard<std::mutex> l(mu);
        // The number is put into the local copy before that is stored, because a refusal further
        // down takes it from there to point back to this request.
        rec["seq"] = ++seq;
        records.push_back(rec);
        index = records.size() - 1;
    }
    // Adds the outcome to the stored record later on. It locks the mutex itself, so it must not be
    // called with mu held. ClearRequests may have emptied the list meanwhile, hence the check of
    // the index.
    auto note = [&](const char* key, const json& value) {
        std::lock_guard<std::mutex> l(mu);
        if (index < records.size()) records[index][key] = value;
    };

    {
        // The scenario's delay for every request: a slow network or server.
        std::unique_lock<std::mutex> l(mu);
        // The wait releases the mutex, so other requests go on meanwhile. The predicate ends it
        // early on stop(), and at once if the server is already stopping.
        const int delayMs = scenario.requestDelayMs;
        if (delayMs > 0)
            stopCv.wait_for(l, std::chrono::milliseconds(delayMs), [&] { return stopping; });
    }

    // Forced replies come before the strict checks, so they also answer requests that the checks
    // would refuse.
    if (auto f = TakeForced(req.method, req.path)) {
        note("forced", f->kind);
        if (f->delayMs > 0) {
            std::unique_lock<std::mutex> l(mu);
            stopCv.wait_for(l, std::chrono::milliseconds(f->delayMs), [&] { return stopping; });
        }
        if (f->kind == "close") {
            // Headers promise a body that never comes: the client sees the connection end.
            res.set_content_provider(
                64, "text/plain",
                [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            note("status", "closed");
            return;
        }
        // The kind "delay" has done its waiting above and falls through to the normal checks and
        // reply. The other kinds end here; one that sets nothing below, such as "empty", goes out
        // as status 200 without a body.
        if (f->kind != "delay") {
            Reply r;
            if (f->kind == "text") r.body = f->text;
            if (f->kind == "garbage")
                r.body = RandomBytes(static_cast<std::size_t>(std::max(1, f->garbageBytes)));
            if (f->kind == "status" || f->kind == "redirect") {
                r.status = f->status;
                r.body = f->text;
            }
            if (f->kind == "redirect") res.set_header("Location", f->location);
            res.status = r.status;
            res.set_content(r.body, r.contentType);
            note("status", r.status);
            return;
        }
    }

    // The call keeps references to the request and to both field lists, so these must outlive it;
    // here they live until the reply is set.
    const Call call = MakeCall(req, queryFields, form, lis);
    if (!Lenient()) {
        std::string why = StrictCheck(call);
        if (!why.empty()) {
            note("refused", why);
            {
                std::lock_guard<std::mutex> l(mu);
                refusals.push_back({{"seq", rec["seq"]}, {"path", req.path}, {"reason", why}});
            }
            // A refusal is sent with status 200 and told only by the "ERROR: " text, so a client
            // has to read the body to notice it.
            res.status = 200;
            res.set_content("ERROR: " + why, "text/plain");
            note("status", 200);
            return;
        }
    }

    Reply r = Route(call);
    res.status = r.status;
    // "chunked" is a marker between Route and this function, not a real content type; the client
    // gets application/octet-stream. With any other status the body is sent in the ordinary way.
    if (r.status == 200 && r.contentType == "chunked") {
        // The library calls the provider after this function has returned, so the body is kept
        // alive through shared ownership instead of a reference to `r`.
        auto body = std::make_shared<std::string>(r.body);
        res.set_chunked_content_provider(
            "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                // Each call sends at most 1024 bytes: a body of 2500 bytes goes out as 1024, 1024
                // and 452, and the call at offset 2500 ends the reply.
                std::size_t n = std::min<std::size_t>(1024, body->size() - offset);
                sink.write(body->data() + offset, n);
                return true;
            });
    } else {
        res.set_content(r.body, r.contentType);
    }
    note("status", r.status);
}

Call SimServer::Impl::MakeCall(const httplib::Request& req, const Fields& query, const Fields& form,
                               const Listener& lis) const {
    // The values are given by position and must follow the order of the fields in Call. The
    // endpoint starts as the full path and keeps it when neither prefix below matches.
    Call c{req, query, form, OriginOf(req, lis), lis.tls, req.path, "", FieldValue(query, "SID")};
    const std::string& base = opt.basePath;
    if (req.path.rfind("/ext/", 0) == 0) {
        // The search starts after "/ext/", which is 5 characters long. "/ext/alpha/start" has its
        // next slash at 10, giving the outside name "alpha" and the endpoint "/start"; without
        // that slash the path stays whole and `outside` empty.
        std::size_t slash = req.path.find('/', 5);
        if (slash != std::string::npos) {
            c.outside = req.path.substr(5, slash - 5);
            c.endpoint = req.path.substr(slash);
        }
    } else if (req.path.rfind(base + "/", 0) == 0) {
        c.endpoint = req.path.substr(base.size());
    }
    return c;
}

// One session state for every endpoint: a session is usable while it exists, no later session
// of the same card replaced it, and the scenario does not call sessions invalid.
SessionStanding SimServer::Impl::Standing(const std::string& sid) const {
    // The caller holds mu. The order of the tests decides which reason is given: a replaced
    // session is reported as Replaced even when the scenario also calls sessions invalid.
    auto it = sessions.find(sid);
    if (sid.empty() || it == sessions.end()) return SessionStanding::Unknown;
    if (it->second.replaced) return SessionStanding::Replaced;
    if (!scenario.sessionValid) return SessionStanding::Invalidated;
    return SessionStanding::Usable;
}

// Lists the placeholders and their values for one request. A scheme without a listener gives an
// empty address, and of two listeners with the same scheme the later one counts.
std::vector<std::pair<std::string, std::string>> SimServer::Impl::Vars(const Origin& lis,
                                                                       const std::string& sid) {
    std::string http, https;
    for (const auto& l : listeners)
        (l->tls ? https : http) =
            std::string(l->tls ? "https://" : "http://") + lis.host + ":" + std::to_string(l->port);
    return {{"{{origin}}", lis.origin},
            {"{{base}}", lis.origin + opt.basePath},
            {"{{httpOrigin}}", http},
            {"{{httpsOrigin}}", https},
            {"{{sid}}", sid}};
}

// The pointer leads into the current scenario, so it is valid only while the caller holds mu;
// SetScenario replaces the whole list.
const AuthServerEntry* SimServer::Impl::FindAuthServer(const std::string& name) const {
    for (const auto& a : scenario.authServers)
        if (a.name == name) return &a;
    return nullptr;
}

void SimServer::Impl::Inspect(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    const std::string& m = req.method;
    auto send = [&](int status, const std::string& body, const char* type) {
        res.status = status;
        res.set_content(body, type);
    };
    if (p == "/_sim/requests" && m == "GET")
        return send(200, Dump(RequestsJson()), "application/json");
    if (p == "/_sim/requests" && m == "DELETE") {
        ClearRequests();
        return send(200, "OK", "text/plain");
    }
    if (p == "/_sim/state" && m == "GET") return send(200, Dump(StateJson()), "application/json");
    if (p == "/_sim/state" && m == "DELETE") {
        ClearState();
        return send(200, "OK", "text/plain");
    }
    if (p == "/_sim/scenario" && m == "GET") {
        std::lock_guard<std::mutex> l(mu);
        return send(200, Dump(scenarioJson), "application/json");
    }
    // A web page may send a cross-site POST without asking first; only a JSON body (which
    // needs the browser's preflight, never granted here) may change the scenario.
    bool json_body = req.get_header_value("Content-Type").rfind("application/json", 0) == 0;
    if (p == "/_sim/scenario" && (m == "PUT" || m == "POST") && !json_body)
        return send(415, "the scenario must be sent as application/json", "text/plain");
    if (p == "/_sim/scenario" && (m == "PUT" || m == "POST")) {
        try {
            // Bad JSON and a bad scenario both end in the catch below as a 400. The empty base
            // folder reflects that a scenario sent this way comes from no file.
            SetScenario(json::parse(req.body), "");
        } catch (const std::exception& e) {
            return send(400, std::string("bad scenario: ") + e.what(), "text/plain");
        }
        return send(200, "OK", "text/plain");
    }
    // Only certificates made by this server are offered; when it runs without them the request
    // ends in the 404 below.
    if (p == "/_sim/ca.pem" && m == "GET" && certs)
        return send(200, CertificateToPem(certs->caCert.get()), "application/x-pem-file");
    send(404, "Not Found", "text/plain");
}

void SimServer::Impl::SetScenario(const json& j, const std::string& baseFolder) {
    // Parsing comes first and outside the lock: if it throws, the old scenario, queue and counters
    // remain as they were.
    Scenario s = ParseScenario(j, baseFolder);
    std::lock_guard<std::mutex> l(mu);
    scenario = std::move(s);
    scenarioJson = j;
    // The queue is a working copy that can be used up while scenario.transactions stays complete,
    // so ClearState can fill it again. Sessions and logs are not touched by a new scenario.
    queue.assign(scenario.transactions.begin(), scenario.transactions.end());
    forcedUsed.assign(scenario.forced.size(), 0);
}

json SimServer::Impl::RequestsJson() const {
    std::lock_guard<std::mutex> l(mu);
    return records;
}

// Leaves `seq` alone, so the numbering goes on and records taken before and after the clearing
// cannot be confused.
void SimServer::Impl::ClearRequests() {
    std::lock_guard<std::mutex> l(mu);
    records = json::array();
}

// Returns the server to the start of the current scenario: sessions and logs go, the transaction
// queue is refilled and the forced replies count from zero. The scenario itself and the request
// records stay.
void SimServer::Impl::ClearState() {
    std::lock_guard<std::mutex> l(mu);
    sessions.clear();
    outside.clear();
    for (json* j : {&handedOut, &transactionRequests, &completed, &failed, &uploads, &cardDumps,
                    &rawResults, &statusLogs, &raisedErrors, &arKeys, &autoRenewRequests,
                    &fatUploads, &refusals, &keyIndexRequests})
        *j = json::array();
    knownTransactionIDs.clear();
    queue.assign(scenario.transactions.begin(), scenario.transactions.end());
    forcedUsed.assign(scenario.forced.size(), 0);
}

// Builds the whole picture under one lock, so its parts belong to the same moment. A session's
// authenticatedKey is -1 as long as it holds no encryption key, whatever key index is stored.
json SimServer::Impl::StateJson() const {
    std::lock_guard<std::mutex> l(mu);
    json ss = json::array();
    for (const auto& [sid, s] : sessions)
        ss.push_back({{"sid", sid},
                      {"cardSN", s.cardSN},
                      {"issuer", s.issuerHex},
                      {"cmc", s.cmcHex},
                      {"port", s.port},
                      {"version", s.version},
                      {"time", s.time},
                      {"replaced", s.replaced},
                      {"zone", s.crypto.zone},
                      {"authenticatedKey", s.crypto.e.empty() ? -1 : s.crypto.key},
                      {"fat", s.fatHex},
                      {"fatPageSize", s.fatPageSize}});
    json os = json::array();
    for (const auto& [sid, s] : outside)
        os.push_back({{"server", s.server},
                      {"sid", sid},
                      {"cardSN", s.cardSN},
                      {"issuer", s.issuerHex},
                      {"cmc", s.cmcHex},
                      {"externalID", s.externalID},
                      {"assocID", s.assocID},
                      {"statuses", s.statuses},
                      {"authenticatedKey", s.crypto.e.empty() ? -1 : s.crypto.key}});
    json remaining = json::array();
    for (const auto& t : queue) remaining.push_back(t.id);
    return {{"sessions", ss},
            {"outsideSessions", os},
            {"transactions",
             {{"handedOut", handedOut},
              {"remaining", remaining},
              {"requests", transactionRequests},
              {"completed", completed},
              {"failed", failed}}},
            {"uploads", uploads},
            {"fatUploads", fatUploads},
            {"cardDumps", cardDumps},
            {"rawResults", rawResults},
            {"statusLogs", statusLogs},
            {"raisedErrors", raisedErrors},
            {"arKeys", arKeys},
            {"autoRenewRequests", autoRenewRequests},
            {"keyIndexRequests", keyIndexRequests},
            {"refusals", refusals}};
}

// Sets up, binds and starts one listener. Binding happens on the calling thread so that a failure
// can be reported through `error`; until the thread starts, an early return simply drops the
// listener.
bool SimServer::Impl::AddListener(int port, bool tls, std::string& error) {
    auto lis = std::make_unique<Listener>();
    lis->tls = tls;
    if (tls) {
        if (!opt.certFile.empty()) {
            lis->server =
                std::make_unique<httplib::SSLServer>(opt.certFile.c_str(), opt.keyFile.c_str());
        } else {
            // These are borrowed pointers: start() must have made the certificates before this
            // call. The setup function runs while the SSLServer is being constructed, so it does
            // not need them later.
            X509* cert = certs->serverCert.get();
            X509* ca = certs->caCert.get();
            EVP_PKEY* key = certs->serverKey.get();
            lis->server = std::make_unique<httplib::SSLServer>([cert, ca, key](SSL_CTX& ctx) {
                // The certificate has to be set first, because the CA is attached to it as its
                // chain and sent along in the handshake.
                return SSL_CTX_use_certificate(&ctx, cert) == 1 &&
                       SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
                       SSL_CTX_add1_chain_cert(&ctx, ca) == 1;
            });
        }
    } else {
        lis->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& srv = *lis->server;
    if (!srv.is_valid()) {
        error = "cannot set up the HTTPS listener (certificate or key unusable)";
        return false;
    }
    // Only SO_REUSEADDR: a busy port must fail to bind rather than be shared.
    srv.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int threads = opt.threads;
    // The library takes ownership of the pool and deletes it. Each listener gets a pool of its
    // own, and a request held by a delay occupies one of its threads.
    srv.new_task_queue = [threads] {
        return new httplib::ThreadPool(static_cast<size_t>(threads));
    };
    srv.set_keep_alive_timeout(opt.keepAliveSeconds);
    srv.set_payload_max_length(64 * 1024 * 1024);
    // The listener lives on the heap, so this address stays good when its unique_ptr moves into
    // `listeners`; the handler and the thread both rely on that.
    Listener* raw = lis.get();
    auto handler = [this, raw](const httplib::Request& req, httplib::Response& res) {
        Handle(req, res, *raw);
    };
    srv.Get(".*", handler);
    srv.Post(".*", handler);
    srv.Put(".*", handler);
    srv.Delete(".*", handler);
    // Port 0 lets the system choose, and the port it chose is stored. Either way lis->port is set
    // before the thread starts, since handlers read it for records and addresses.
    if (port == 0) {
        lis->port = srv.bind_to_any_port(opt.host);
        if (lis->port <= 0) {
            error = "cannot bind to any port on " + opt.host;
            return false;
        }
    } else {
        if (!srv.bind_to_port(opt.host, port)) {
            error = "cannot bind to " + opt.host + ":" + std::to_string(port);
            return false;
        }
        lis->port = port;
    }
    lis->thread = std::thread([raw] {
        try {
            raw->server->listen_after_bind();
        } catch (...) {
            // Nothing can be reported from here; the listener simply ends.
        }
    });
    listeners.push_back(std::move(lis));
    return true;
}

SimServer::SimServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimServer::~SimServer() {
    stop();
}

bool SimServer::start(std::string& error) {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> l(d.mu);
        // Needed for a start after a stop(): with the flag still set, every scenario delay would
        // end at once.
        d.stopping = false;
    }
    try {
        // A tlsPort of 0 or more asks for a second, HTTPS listener, 0 meaning any free port; a
        // negative value means none. opt.tls instead makes the main listener itself HTTPS.
        bool needTls = d.opt.tls || d.opt.tlsPort >= 0;
        if (needTls && d.opt.certFile.empty()) {
            d.certs = MakeTestCertificates(d.opt.certRequest);
            if (!d.opt.tlsDir.empty()) WriteCertificates(*d.certs, d.opt.tlsDir);
        }
        if (needTls && !d.opt.certFile.empty() && d.opt.keyFile.empty()) {
            error = "a certificate file needs its key file";
            return false;
        }
        // The main listener must be added first, because port() and tlsPort() tell the two apart
        // by their place in the list. If the second one fails, stop() also takes down the first.
        if (!d.AddListener(d.opt.port, d.opt.tls, error)) {
            stop();
            return false;
        }
        if (d.opt.tlsPort >= 0 && !d.AddListener(d.opt.tlsPort, true, error)) {
            stop();
            return false;
        }
        // Listening sockets are open once bound; wait until each loop runs so that stop()
        // right after start() cannot race the loop's start.
        for (auto& l : d.listeners)
            for (int i = 0; i < 2500 && !l->server->is_running(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } catch (const std::exception& e) {
        error = e.what();
        stop();
        return false;
    }
    return true;
}

// Also serves the destructor and a failed start. With no listeners the loop does nothing, so a
// repeated call is harmless.
void SimServer::stop() {
    {
        std::lock_guard<std::mutex> l(impl_->mu);
        impl_->stopping = true;
    }
    // Delayed requests are woken before the servers are stopped; otherwise join() below would have
    // to wait until their delays ran out.
    impl_->stopCv.notify_all();
    for (auto& l : impl_->listeners) {
        l->server->stop();
        if (l->thread.joinable()) l->thread.join();
    }
    impl_->listeners.clear();
}

int SimServer::port() const {
    return impl_->listeners.empty() ? -1 : impl_->listeners.front()->port;
}

// Reports only the second listener. When opt.tls alone is set, the single HTTPS listener is found
// through port() and this returns -1.
int SimServer::tlsPort() const {
    return impl_->listeners.size() > 1 ? impl_->listeners[1]->port : -1;
}

// Empty until start() has made test certificates, and also when the server uses a certificate file
// given in the options.
std::string SimServer::caPem() const {
    return impl_->certs ? CertificateToPem(impl_->certs->caCert.get()) : "";
}

void SimServer::setScenario(const json& scenario, const std::string& baseFolder) {
    impl_->SetScenario(scenario, baseFolder);
}

json SimServer::requests() const {
    return impl_->RequestsJson();
}
void SimServer::clearRequests() {
    impl_->ClearRequests();
}
json SimServer::state() const {
    return impl_->StateJson();
}
void SimServer::clearState() {
    impl_->ClearState();
}

}  // namespace sim::server
