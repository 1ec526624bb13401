/*
 * Simulates a card server over HTTP and HTTPS, with replies steered by a scenario that can be
 * replaced while it runs. A listener passes its requests to Impl::Handle, which records them,
 * applies delays and forced replies, checks their form unless lenient, and routes them to the
 * method that builds the Reply. Requests below /_sim/ branch off first and read or reset what was
 * recorded. Worker threads share one Impl, whose mutex guards scenario, sessions and logs.
 * SimServer wraps it: start() binds and runs the listeners, stop() wakes delayed requests and
 * joins the threads.
 */
#include "server/SimServer.h"

#include <httplib.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/CardFiles.h"
#include "common/CardProfile.h"
#include "common/SimCrypto.h"
#include "server/CardManagerPage.h"
#include "server/Forms.h"

namespace sim::server {

using nlohmann::json;

namespace {

// The state kept per card session, and per session of an outside authentication server.
struct CryptoState {
    // Stays -1 until a zone is set, and CryptoContext refuses to encrypt or decrypt while it is
    // negative. FullAuth carries it over when it replaces the other members.
    int zone = -1;  // user zone told by "/sc/setuserzone"
    // Has a meaning once e is filled; StateJson reports -1 as long as e is empty.
    int key = -1;   // key index of the last authentication
    // An empty e is the mark for "not authenticated"; FullAuth fills s and e together.
    Bytes s, e;     // session and encryption keys of the last authentication
};

// The form values of /sc/startsession, kept as the text received, plus what later requests of the
// session add. The values are not converted here, so a user such as Page has to parse and
// range-check them itself.
struct CardSession {
    std::string sid, cardSN, issuerHex, cmcHex, port, version, time;
    CryptoState crypto;
    // Filled by UploadFat with the text sent. The directory that comes with a card transaction is
    // not stored here.
    std::string fatHex, fatPageSize;
};

// A session opened at an outside server. The member server holds the name from the path
// /ext/<name>/, and FullAuth and OutsideAuthStatus compare it, so an identifier issued under one
// name is refused under another.
struct OutsideSession {
    std::string server, sid, cardSN, issuerHex, cmcHex, externalID, assocID;
    // The AuthStatus values in order of arrival, repeated ones included.
    std::vector<std::string> statuses;
    CryptoState crypto;
};

// One port with its server and the thread that runs its accept loop. The thread has to be joined
// before the object is destroyed, because destroying a joinable std::thread ends the process;
// SimServer::stop does this.
struct Listener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // The port really bound, which differs from the requested one when that was 0. It is set
    // before the thread starts, since request handlers read it.
    int port = -1;
    bool tls = false;
};

// This server as the request addressed it: addresses handed out in replies ({{origin}}) use the
// host name the client used, so that a client checking the certificate's name keeps working.
struct Origin {
    std::string host;    // from the Host header, without the port; 127.0.0.1 when absent
    std::string origin;  // scheme://host:port
};

Origin OriginOf(const httplib::Request& req, const Listener& lis) {
    Origin o;
    o.host = "127.0.0.1";
    std::string h = req.get_header_value("Host");
    // The part after the last colon is cut off when it holds nothing but digits. An empty rest
    // passes the test too, so "sim.local:" becomes "sim.local".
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

// What one request is answered with.
struct Reply {
    // Refusals within the card protocol also go out with 200 and an error text, so the status
    // alone does not tell success from failure. The handlers use 400, 404 and 405 for page, path
    // and method problems.
    int status = 200;
    std::string body;
    // The value "chunked" is no media type but a mark: HandleInner then streams the body in pieces
    // instead of sending it with a length.
    std::string contentType = "text/plain";
};

// Gives UTC text with milliseconds and, through msOut, the same instant as a number, so the two
// times in a request record agree. An ms of 1250 ends in "00:00:01.250Z".
std::string Now(long long* msOut = nullptr) {
    auto now = std::chrono::system_clock::now();
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (msOut) *msOut = ms;
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // The reentrant form writes to a local tm. Several worker threads come through here at once,
    // and gmtime would have them share one static buffer.
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

// Day number (days since 30 December 1899, fraction = time of day), "." as decimal separator.
std::string DayNumber(bool local) {
    std::time_t t = std::time(nullptr);
    double secs = static_cast<double>(t);
    // tm_gmtoff is the local offset east of UTC in seconds, with daylight saving included. Two
    // hours ahead adds 7200 seconds, and the day number grows by 0.08333333.
    if (local) {
        std::tm tm{};
        localtime_r(&t, &tm);
        secs += static_cast<double>(tm.tm_gmtoff);
    }
    char buf[64];
    // 25569 is the number of days from 30 December 1899 to the Unix epoch, so secs = 43200 gives
    // 25569.50000000. Eight decimals resolve about a millisecond.
    std::snprintf(buf, sizeof buf, "%.8f", secs / 86400.0 + 25569.0);
    return buf;
}

// The text after the first "?" of the request target, or an empty text without one. It is logged
// as it was sent, and the query fields are parsed from it.
std::string RawQuery(const httplib::Request& req) {
    auto q = req.target.find('?');
    return q == std::string::npos ? "" : req.target.substr(q + 1);
}

// Two digits per byte, so the 16 bytes asked for by the session handlers give an identifier of 32
// digits.
std::string RandomHex(std::size_t bytes) {
    return ToHex(RandomBytes(bytes));
}

// Takes an optional minus and up to 16 digits, and leaves out untouched on failure. The limit on
// the length keeps stoll within the range of long long. "+5", " 5", "-" and the empty text are
// refused; "007" gives 7. Since negative numbers pass, callers test the lower bound themselves.
bool ParseInt(const std::string& s, long long& out) {
    if (s.empty()) return false;
    std::size_t i = 0;
    if (s[0] == '-') i = 1;
    if (i == s.size()) return false;
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9' || k - i > 15) return false;
    out = std::stoll(s);
    return true;
}

// The result is compared as text with ARKey, which StrictCheck requires in lower case, hence the
// conversion after ToHex. SHA-1 yields 20 bytes, so the text has 40 digits.
std::string Sha1HexLower(const std::string& data) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    std::string hex = ToHex(Bytes(reinterpret_cast<const char*>(d), sizeof d));
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// Builds a list of [name, value] pairs and not an object, because an object would lose the order
// and all but one of several fields with the same name. The fields a=1 and a=2 become
// [["a","1"],["a","2"]].
json FieldsJson(const Fields& f) {
    json a = json::array();
    for (const auto& [k, v] : f) a.push_back(json::array({k, v}));
    return a;
}

// JSON text that survives bytes that are not UTF-8 (they are replaced).
std::string Dump(const json& j) {
    // Request bodies are recorded as they came and may hold arbitrary bytes. The default error
    // handler of dump would throw on them, and the log could then not be read.
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

// Shared by the handlers that need a session. /sc/cardinfo, /sc/checksession and the card-manager
// page answer an unknown session with texts of their own.
const std::string kErrSession = "ERROR: Invalid session ID";

}  // namespace

// All state of the server. The mutex mu is not recursive: LoadProfile, KeyIndexFor, TakeForced,
// Lenient, KnownTransaction and UploadForm lock it themselves and must not be called with it held,
// whereas FindAuthServer and RememberHandedOut need the caller to hold it.
struct SimServer::Impl {
    // Nothing below changes the options after construction, so they are read without the lock.
    ServerOptions opt;
    // Filled by start() when TLS is wanted and no certificate file is given. While it is empty,
    // /_sim/ca.pem answers 404.
    std::optional<TestCertificates> certs;
    // The first entry is the main port and the second, when present, the additional TLS port.
    // SimServer::port and tlsPort rely on this order.
    std::vector<std::unique_ptr<Listener>> listeners;

    mutable std::mutex mu;  // guards everything below
    std::condition_variable stopCv;
    bool stopping = false;  // forced delays end early when the server stops
    Scenario scenario;
    // The scenario as it was given, kept beside the parsed form so that GET /_sim/scenario returns
    // the same document without defaults filled in.
    json scenarioJson = json::object();
    // Transactions still to be handed out, in scenario order. CardTransaction takes entries out;
    // SetScenario and ClearState refill it.
    std::deque<TransactionSpec> queue;
    // Uses so far of the entry with the same index in scenario.forced. Both must have the same
    // length, because TakeForced reads them with one index.
    std::vector<int> forcedUsed;
    // Keyed by sid. Indexing with [] would create a missing session, so the handlers that do so
    // rely on the test Route makes before calling them.
    std::map<std::string, CardSession> sessions;
    std::map<std::string, OutsideSession> outside;
    // One object per request outside /_sim/. It is added early and completed later through the
    // note function in HandleInner.
    json records = json::array();
    // Counts on when the logs are cleared, so a number does not come up twice during the life of
    // this object and a refusal can be matched with its request.
    long long seq = 0;
    // The logs from here on are what StateJson reports. A new one has to be added to the list in
    // ClearState as well, or it will survive a reset.
    json handedOut = json::array(), transactionRequests = json::array();
    json completed = json::array(), failed = json::array();
    json uploads = json::array(), cardDumps = json::array(), rawResults = json::array();
    json statusLogs = json::array(), raisedErrors = json::array(), arKeys = json::array();
    json autoRenewRequests = json::array(), fatUploads = json::array();
    json refusals = json::array(), keyIndexRequests = json::array();
    std::set<std::string> knownTransactionIDs;            // identifiers in replies handed out
    std::map<std::string, std::string> announcedUploads;  // upload path -> its own query

    // A default-built scenario is in force until SetScenario replaces it. The card fields are set
    // here so that /sc/cardinfo has something to send in that time.
    explicit Impl(ServerOptions o) : opt(std::move(o)) { scenario.cardInfo = DefaultCardInfo(); }

    // ----- card profile ------------------------------------------------------------------

    // Read fresh each time: the card process writes the file back after every change.
    bool LoadProfile(CardProfile& p, std::string& error) {
        std::string path;
        {
            // The lock covers just the choice of the path. The file is read without it, so a slow
            // disk does not hold up other requests.
            std::lock_guard<std::mutex> l(mu);
            // A path in the scenario wins over the one from the start options.
            path = scenario.profilePath.empty() ? opt.profilePath : scenario.profilePath;
        }
        // No path, or a path at which no file exists, means the default card and is not an error.
        if (path.empty() || !std::filesystem::exists(path)) {
            p = DefaultCardProfile();
            return true;
        }
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        // A file that exists but cannot be parsed is an error, unlike a missing one. The path is
        // put in front because the text reaches the client as the reason of the refusal.
        if (!ParseCardProfile(ss.str(), p, error)) {
            error = path + ": " + error;
            return false;
        }
        return true;
    }

    // An entry in the scenario wins over the card's own table, and it is looked up before the
    // range test, so it works even for a zone the card does not have. -1 stands for "no key
    // index", and KeyIndex treats any negative result as an invalid zone.
    int KeyIndexFor(const CardProfile& p, int zone) {
        std::lock_guard<std::mutex> l(mu);
        auto it = scenario.keyIndex.find(zone);
        if (it != scenario.keyIndex.end()) return it->second;
        if (zone < 0 || zone >= CardProfile::kZones) return -1;
        return p.keyIndex[static_cast<std::size_t>(zone)];
    }

    // ----- forced replies ----------------------------------------------------------------

    std::optional<ForcedReply> TakeForced(const std::string& method, const std::string& path) {
        // Takes the first entry that matches and still has uses left. Taking it counts as a use,
        // so this has to be called once per request. With two entries for one path, the first with
        // times 2 and the second with times 0, the first answers two requests and the second those
        // after them.
        std::lock_guard<std::mutex> l(mu);
        for (std::size_t i = 0; i < scenario.forced.size(); ++i) {
            const ForcedReply& f = scenario.forced[i];
            // The path in a scenario may be written in full or relative to basePath. With a
            // basePath of "/card", "/sc/diag/" matches a request for "/card/sc/diag/".
            bool match = f.path == path || opt.basePath + f.path == path;
            if (!match || (!f.method.empty() && f.method != method)) continue;
            // A times of 0 or less sets no limit.
            if (f.times > 0 && forcedUsed[i] >= f.times) continue;
            ++forcedUsed[i];
            // The caller gets a copy, since the scenario may be replaced while the request waits
            // out its delay.
            return f;
        }
        return std::nullopt;
    }

    // ----- request entry -----------------------------------------------------------------

    void Handle(const httplib::Request& req, httplib::Response& res, const Listener& lis) {
        // Whatever is thrown while a request is handled becomes a 500 with the reason as text.
        // This keeps a failure of the simulator apart from a refusal, which is sent with 200.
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

    void HandleInner(const httplib::Request& req, httplib::Response& res, const Listener& lis) {
        // The fields come from the raw target and not from httplib's own parameter map, which
        // sorts by name: the strict checks need the order in which the client sent them.
        std::string query = RawQuery(req);
        Fields queryFields = ParseUrlEncoded(query, true);
        Fields form;
        // The prefix test lets a charset parameter follow. With another content type form stays
        // empty, so the form fields of such a request count as missing.
        std::string ctype = req.get_header_value("Content-Type");
        if (ctype.rfind("application/x-www-form-urlencoded", 0) == 0)
            form = ParseUrlEncoded(req.body, true);

        // Inspection leaves before recording, delays and forced replies. Reading the log therefore
        // does not change it, and a scenario cannot slow down or replace the answers to the test
        // program.
        if (req.path.rfind("/_sim/", 0) == 0) {
            Inspect(req, res);
            return;
        }

        long long ms = 0;
        std::string when = Now(&ms);
        // The record is written before any delay or check, so that delayed, forced and refused
        // requests appear in the log too.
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
        // A header that is absent gets no key at all, which keeps it distinct from one sent empty.
        for (const char* h : {"User-Agent", "Connection", "Content-Type", "Cookie", "Host"})
            if (req.has_header(h)) headers[h] = req.get_header_value(h);
        rec["headers"] = headers;
        std::size_t index;
        {
            std::lock_guard<std::mutex> l(mu);
            // Number and position are assigned under one lock, so both rise together. The local
            // rec keeps the number for the refusal entry further down.
            rec["seq"] = ++seq;
            records.push_back(rec);
            index = records.size() - 1;
        }
        // Adds a key to this request's record afterwards. It locks mu for each call and so must
        // not be used while mu is held. The bounds test covers an index that lies past the end
        // after the log was cleared.
        auto note = [&](const char* key, const json& value) {
            std::lock_guard<std::mutex> l(mu);
            if (index < records.size()) records[index][key] = value;
        };

        {
            // The scenario's delay for every request: a slow network or server.
            std::unique_lock<std::mutex> l(mu);
            // wait_for gives up mu while it waits, so a delayed request does not block the others.
            // stop() sets stopping and notifies, which ends the wait early.
            const int delayMs = scenario.requestDelayMs;
            if (delayMs > 0)
                stopCv.wait_for(l, std::chrono::milliseconds(delayMs), [&] { return stopping; });
        }

        // Forced replies come before the strict check and the routing. They work for requests that
        // would be refused, and apart from the log and the use count they leave the state as it
        // was.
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
                // A text stands here where other records have a number, because no complete reply
                // was sent.
                note("status", "closed");
                return;
            }
            // The kind "delay" goes on to normal handling once its time is over, while the others
            // are answered here. A kind that fits none of the tests below gives an empty reply
            // with status 200.
            if (f->kind != "delay") {
                Reply r;
                if (f->kind == "text") r.body = f->text;
                // A garbageBytes of 0 or less is raised to 1, so the reply has at least one byte.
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

        // In lenient mode this stage is skipped, and the tests inside the handlers are the ones
        // that remain.
        if (!Lenient()) {
            std::string why = StrictCheck(req, queryFields, form);
            if (!why.empty()) {
                note("refused", why);
                {
                    std::lock_guard<std::mutex> l(mu);
                    refusals.push_back({{"seq", rec["seq"]}, {"path", req.path}, {"reason", why}});
                }
                // The reason travels in the body of a 200 reply, in the same "ERROR: " form the
                // handlers use. The request has not reached Route, so it changes no session.
                res.status = 200;
                res.set_content("ERROR: " + why, "text/plain");
                note("status", 200);
                return;
            }
        }

        Reply r = Route(req, queryFields, form, OriginOf(req, lis));
        res.status = r.status;
        if (r.status == 200 && r.contentType == "chunked") {
            // httplib calls the provider after this function has returned and r is gone, so the
            // body has to live in an object that the lambda shares.
            auto body = std::make_shared<std::string>(r.body);
            res.set_chunked_content_provider(
                "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                    // offset counts the bytes already sent. A body of 2500 bytes goes out in
                    // pieces of 1024, 1024 and 452, and the call with offset 2500 ends the stream.
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    std::size_t n = std::min<std::size_t>(1024, body->size() - offset);
                    sink.write(body->data() + offset, n);
                    return true;
                });
        } else {
            res.set_content(r.body, r.contentType);
        }
        // Since the status is noted last, a record without one belongs to a request still in
        // progress or to one that ended in an exception.
        note("status", r.status);
    }

    std::vector<std::pair<std::string, std::string>> Vars(const Origin& lis,
                                                          const std::string& sid = "") {
        std::string http, https;
        for (const auto& l : listeners)
            (l->tls ? https : http) = std::string(l->tls ? "https://" : "http://") + lis.host +
                                      ":" + std::to_string(l->port);
        return {{"{{origin}}", lis.origin},
                {"{{base}}", lis.origin + opt.basePath},
                {"{{httpOrigin}}", http},
                {"{{httpsOrigin}}", https},
                {"{{sid}}", sid}};
    }

    // ----- what a real server refuses -----------------------------------------------------

    bool Lenient() {
        // Either switch is enough to turn the strict checks off; a scenario cannot turn them on
        // again when the start option has disabled them.
        std::lock_guard<std::mutex> l(mu);
        return opt.lenient || scenario.lenient;
    }

    // The session identifier must be the only query field (the client appends it to a URL of
    // its own without a query).
    static std::string SidOnly(const Fields& query) {
        // An empty result means "passed", as in the other check functions. "SID=AB" passes; an
        // empty query, "SID=" and "SID=AB&x=1" do not.
        if (query.size() == 1 && query[0].first == "SID" && !query[0].second.empty()) return {};
        return "expected the query SID alone, got " + FieldNames(query);
    }

    static std::string NoQuery(const Fields& query) {
        return query.empty() ? std::string() : "expected no query, got " + FieldNames(query);
    }

    // Checks the form of a request as the real card server does; empty when it passes, else the
    // reason of the refusal. A request with the wrong method is left to the routing (405).
    std::string StrictCheck(const httplib::Request& req, const Fields& query, const Fields& form) {
        // Works through the outside servers, then the paths without a session, then those that
        // carry a SID, and returns at the first mismatch. It alters no shared state, so it can
        // refuse a request at any point without undoing anything.
        const std::string& path = req.path;
        const bool post = req.method == "POST";
        if (post && !form.empty() &&
            req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
            return "a form must be sent as application/x-www-form-urlencoded";

        CardProfile card;
        std::string error;
        // The card is loaded on demand by the checks that compare with it, so that other requests
        // do not depend on a readable profile file. error holds the reason when loading fails.
        auto profile = [&]() -> bool { return LoadProfile(card, error); };

        if (path.rfind("/ext/", 0) == 0) {
            // Position 5 lies just behind "/ext/". The path "/ext/bank/sc/fullauth" gives the name
            // "bank" and the rest "/sc/fullauth".
            std::size_t slash = path.find('/', 5);
            // Left to Route, which answers 404 when nothing follows the name and 405 for a wrong
            // method.
            if (slash == std::string::npos || !post) return {};
            std::string name = path.substr(5, slash - 5), rest = path.substr(slash);
            AuthServerEntry server;
            {
                // The entry is copied under the lock because the pointer leads into scenario,
                // which SetScenario may replace as soon as the lock is released. An unknown name
                // passes here and gets its 404 from the handler.
                std::lock_guard<std::mutex> l(mu);
                const AuthServerEntry* a = FindAuthServer(name);
                if (!a) return {};
                server = *a;
            }
            if (!profile()) return error;
            if (rest == "/scStartSession") {
                if (auto w = NoQuery(query); !w.empty()) return w;
                if (auto w = FieldOrderProblem(
                        form, {"CardSN", "CardIssuerCode", "CardCMCCode", "ExternalID", "AssocID"});
                    !w.empty())
                    return w;
                if (auto w = CardIdentity(form, card); !w.empty()) return w;
                if (FieldValue(form, "ExternalID") != server.externalID ||
                    FieldValue(form, "AssocID") != server.assocID)
                    return "ExternalID and AssocID must be those listed for this server";
                return {};
            }
            if (rest == "/cauCardAuth") {
                if (auto w = SidOnly(query); !w.empty()) return w;
                if (auto w = FieldOrderProblem(form, {"CardSN", "AuthStatus"}); !w.empty())
                    return w;
                if (FieldValue(form, "CardSN") != SerialAsRead(card))
                    return "CardSN must be the inserted card's serial number " + SerialAsRead(card);
                std::string st = FieldValue(form, "AuthStatus");
                if (st != "0" && st != "1" && st != "2") return "AuthStatus must be 0, 1 or 2";
                return {};
            }
            if (rest == "/sc/fullauth") return FullAuthForm(query, form, card, error);
            return {};
        }

        const std::string& base = opt.basePath;
        // A transaction record may name an upload address outside basePath, so a POST with
        // LBUploadFiles is checked as a card file upload there too. Other requests are left to
        // Route.
        if (path.rfind(base + "/", 0) != 0) {
            if (post && HasField(form, "LBUploadFiles")) return UploadForm(path, query, form);
            return {};
        }
        // From here on p is relative to the base: with "/card" as basePath, "/card/sc/diag/"
        // becomes "/sc/diag/".
        std::string p = path.substr(base.size());
        auto get = req.method == "GET";

        // For a wrong method the result is empty, so that Route can answer with 405 instead of a
        // complaint about the query.
        if (p == "/sc/failoverlist") return get ? NoQuery(query) : "";
        if (p == "/sc/cardinfo" || p == "/sc/checksession") return get ? SidOnly(query) : "";
        if (p == "/sc/raiseerror") {
            if (!get) return {};
            // Other fields may stand between the two. A query with a single field fails one of the
            // two tests, since it cannot be both ErrorCode and SID.
            if (query.empty() || query.front().first != "ErrorCode")
                return "the query must start with ErrorCode";
            if (query.back().first != "SID" || query.back().second.empty())
                return "the query must end with the SID";
            return {};
        }
        // Route accepts both spellings, so the missing slash makes a difference just while the
        // strict checks are on.
        if (p == "/sc/diag") return "the status log goes to /sc/diag/ (with its slash)";
        // The checks that follow look at form fields, so a request with another method is passed
        // on to Route here.
        if (!post) return {};
        if (p == "/sc/diag/") {
            if (auto w = NoQuery(query); !w.empty()) return "the status log is sent without SID";
            return FieldOrderProblem(form, {"Log"});
        }
        if (p == "/sc/startsession") {
            if (!query.empty()) return "a session is opened without SID";
            if (auto w = FieldOrderProblem(form, {"CardSN", "CardIssuerCode", "CardCMCCode",
                                                  "CardUtil3HTTPPort", "CardUtilVersion", "Time"});
                !w.empty())
                return w;
            if (!profile()) return error;
            if (auto w = CardIdentity(form, card); !w.empty()) return w;
            std::string port = FieldValue(form, "CardUtil3HTTPPort");
            // The test for plain decimal comes first in the condition, so stol is not reached for
            // other text.
            if (!IsPlainDecimal(port) || std::stol(port) < 1 || std::stol(port) > 65535)
                return "CardUtil3HTTPPort must be a port number in decimal";
            if (auto w = VersionProblem(FieldValue(form, "CardUtilVersion")); !w.empty()) return w;
            return DayNumberProblem(FieldValue(form, "Time"));
        }

        // Everything below belongs to a card session and carries its SID.
        std::string sidProblem = p == "/sc/getfile" ? "" : SidOnly(query);
        if (p == "/sc/getfile") return UploadForm(path, query, form);
        // A path that is missing from this list is looked at as a possible upload address and
        // otherwise passed on unchecked. A new session command has to be entered here as well as
        // in Route.
        static const char* kSession[] = {
            "/sc/authinfo",       "/sc/keyindex",      "/sc/fullauth",  "/sc/setuserzone",
            "/sc/decryptstring",  "/sc/encryptstring", "/sc/uploadfat", "/sc/putfile",
            "/sc/carddump",       "/sc/rawcommand",    "/sc/arkey",     "/sc/autorenew",
            "/sc/cardtransaction"};
        bool known = false;
        for (const char* e : kSession) known = known || p == e;
        if (!known) {
            if (HasField(form, "LBUploadFiles")) return UploadForm(path, query, form);
            return {};
        }
        // Reported after the search in the list, so that an unknown path gets the routing's 404
        // and not a complaint about its query.
        if (!sidProblem.empty()) return sidProblem;
        // SidOnly has passed by now, so there is exactly one field and it is a SID that is not
        // empty.
        std::string sid = query.front().second;

        if (p == "/sc/authinfo") {
            if (auto w = FieldOrderProblem(form, {"CardSN"}); !w.empty()) return w;
            if (!profile()) return error;
            if (FieldValue(form, "CardSN") != SerialAsRead(card))
                return "CardSN must be the inserted card's serial number " + SerialAsRead(card);
            return {};
        }
        if (p == "/sc/keyindex") {
            if (auto w = FieldOrderProblem(form, {"Zone", "AccessMode"}); !w.empty()) return w;
            std::string zone = FieldValue(form, "Zone"), mode = FieldValue(form, "AccessMode");
            if (!IsPlainDecimal(zone) || std::stol(zone) > 15) return "Zone must be 0 to 15";
            if (mode != "0" && mode != "1") return "AccessMode must be 0 or 1";
            std::lock_guard<std::mutex> l(mu);
            // An identifier found in both maps counts as a card session, as it does in KeyIndex.
            // An unknown one passes here and is refused by KeyIndex.
            if (!sessions.count(sid) && outside.count(sid) && zone != "0")
                return "an outside session authenticates zone 0 only";
            return {};
        }
        if (p == "/sc/fullauth") {
            if (!profile()) return error;
            return FullAuthForm(query, form, card, error);
        }
        if (p == "/sc/setuserzone") {
            if (auto w = FieldOrderProblem(form, {"UserZone"}); !w.empty()) return w;
            std::string z = FieldValue(form, "UserZone");
            if (!IsPlainDecimal(z) || std::stol(z) > 15) return "UserZone must be 0 to 15";
            return {};
        }
        if (p == "/sc/decryptstring") {
            if (auto w =
                    FieldOrderProblem(form, {"LowerAddress", "UpperAddress", "BigPage", "Data"});
                !w.empty())
                return w;
            // The two halves of one card address, each sent as a decimal number of its own;
            // Decrypt joins them as upper * 256 + lower.
            for (const char* f : {"LowerAddress", "UpperAddress"}) {
                std::string v = FieldValue(form, f);
                if (!IsPlainDecimal(v) || std::stol(v) > 255)
                    return std::string(f) + " must be 0 to 255 in decimal";
            }
            // The size is counted in digits, two for a byte, so 256 stands for 128 bytes.
            if (!IsUpperHex(FieldValue(form, "Data")) || FieldValue(form, "Data").size() > 256)
                return "Data must be upper-case hex of at most 128 bytes";
            return {};
        }
        if (p == "/sc/encryptstring") {
            if (auto w = FieldOrderProblem(
                    form, {"AntiTearing", "Data", "BigPage", "NeedChkSum", "PageAddress"});
                !w.empty())
                return w;
            // The values of AntiTearing, BigPage and NeedChkSum are not judged here; Encrypt and
            // CryptoContext do that, in lenient mode too.
            if (!IsUpperHex(FieldValue(form, "Data"))) return "Data must be upper-case hex";
            if (!IsPlainDecimal(FieldValue(form, "PageAddress")))
                return "PageAddress must be decimal";
            return {};
        }
        if (p == "/sc/uploadfat") {
            if (auto w = FieldOrderProblem(form, {"PageSize", "FAT"}); !w.empty()) return w;
            if (!profile()) return error;
            return PageSizeAndFat(form, card);
        }
        if (p == "/sc/cardtransaction") {
            if (!profile()) return error;
            return TransactionForm(form, card);
        }
        if (p == "/sc/putfile") {
            if (auto w = FieldOrderProblem(form, {"TransactionID"}); !w.empty()) return w;
            return KnownTransaction(FieldValue(form, "TransactionID"));
        }
        if (p == "/sc/carddump") {
            if (auto w = FieldOrderProblem(form, {"Config", "FAT", "TransactionID"}); !w.empty())
                return w;
            // The dump keeps the card's whole answer to the configuration read: the 240 bytes,
            // and the status word 90 00 after them when the client sends the answer as it came.
            const std::string config = FieldValue(form, "Config");
            const bool withStatus = config.size() == 2 * 242 && config.substr(2 * 240) == "9000";
            // The status word is cut off before the length is tested, so 480 digits pass, and 484
            // pass when the last four are 9000.
            if (!IsUpperHex(withStatus ? config.substr(0, 2 * 240) : config, 240))
                return "Config must be the 240 configuration bytes in upper-case hex";
            if (!IsUpperHex(FieldValue(form, "FAT")) || FieldValue(form, "FAT").empty())
                return "FAT must be upper-case hex";
            return KnownTransaction(FieldValue(form, "TransactionID"));
        }
        if (p == "/sc/rawcommand") {
            if (auto w = FieldOrderProblem(form, {"APDUResult", "TransactionID"}); !w.empty())
                return w;
            if (!IsUpperHex(FieldValue(form, "APDUResult")))
                return "APDUResult must be upper-case hex";
            return KnownTransaction(FieldValue(form, "TransactionID"));
        }
        if (p == "/sc/arkey") {
            if (auto w = FieldOrderProblem(form, {"HKey", "SKey"}); !w.empty()) return w;
            // The count passed to IsLowerHex is in bytes: 20 bytes, the size of a SHA-1 result,
            // are 40 digits.
            if (!IsLowerHex(FieldValue(form, "HKey"), 20))
                return "HKey must be 40 lower-case hex digits";
            if (!IsLowerHex(FieldValue(form, "SKey")) || FieldValue(form, "SKey").empty())
                return "SKey must be lower-case hex";
            return {};
        }
        if (p == "/sc/autorenew") {
            if (auto w = FieldOrderProblem(form, {"ARKey"}); !w.empty()) return w;
            std::string key = FieldValue(form, "ARKey");
            if (!IsLowerHex(key, 20)) return "ARKey must be 40 lower-case hex digits";
            if (!profile()) return error;
            std::optional<Bytes> file = ReadCardFile(card, 73);
            // Fewer than 16 bytes are refused here, because substr would quietly return the
            // shorter text and the digest would be taken over too little.
            if (!file || file->size() < 16) return "the card holds no renewal file";
            // The digest covers the first 16 bytes of the card's file followed by the SID as text,
            // so a key computed for one session does not fit another.
            if (key != Sha1HexLower(file->substr(0, 16) + sid))
                return "ARKey does not match the card's renewal file";
            return {};
        }
        return {};
    }

    // CardSN, CardIssuerCode and CardCMCCode as the inserted card gives them.
    static std::string CardIdentity(const Fields& form, const CardProfile& card) {
        // Serial number, issuer bytes and CMC bytes are compared in this order, and the first
        // difference is reported. The comparison is one of texts, so hex digits in lower case
        // count as a difference.
        std::string sn = SerialAsRead(card);
        if (FieldValue(form, "CardSN") != sn)
            return "CardSN must be the inserted card's serial number " + sn + " (got " +
                   FieldValue(form, "CardSN") + ")";
        if (FieldValue(form, "CardIssuerCode") != ToHex(card.issuer))
            return "CardIssuerCode must be the card's 16 issuer bytes in upper-case hex";
        if (FieldValue(form, "CardCMCCode") != ToHex(card.cmc))
            return "CardCMCCode must be the card's 2 CMC bytes in upper-case hex";
        return {};
    }

    // The program's version: the one given at start, or else three decimal numbers.
    std::string VersionProblem(const std::string& v) const {
        // A version given at start must match character by character, so "1.2.3" and "1.2.03"
        // differ. The general form below is not tested then.
        if (!opt.programVersion.empty())
            return v == opt.programVersion ? "" : "CardUtilVersion must be " + opt.programVersion;
        int parts = 1;
        // Excluding a dot at either end makes v[i - 1] valid at each dot in the loop and leaves
        // two neighbouring dots as the remaining way to an empty part.
        bool fine = !v.empty() && v.front() != '.' && v.back() != '.';
        for (std::size_t i = 0; fine && i < v.size(); ++i) {
            if (v[i] == '.')
                fine = v[i - 1] != '.' && ++parts <= 3;
            else
                fine = v[i] >= '0' && v[i] <= '9';
        }
        return fine && parts == 3 ? "" : "CardUtilVersion must be three decimal numbers, as 1.2.3";
    }

    // A day number (days since 30 December 1899) with "." as separator, close to now.
    static std::string DayNumberProblem(const std::string& t) {
        // Without a dot substr takes the whole text, so "100" and "100.5" are both well formed,
        // while "100." and ".5" are not. A second dot ends up in frac and fails the digit test.
        std::size_t dot = t.find('.');
        std::string whole = t.substr(0, dot),
                    frac = dot == std::string::npos ? "" : t.substr(dot + 1);
        bool digits = !whole.empty() && (dot == std::string::npos || !frac.empty());
        for (char c : whole + frac) digits = digits && c >= '0' && c <= '9';
        if (!digits) return "Time must be a day number with \".\" as decimal separator";
        // The comparison is with local time. Two days are allowed either way, which is more than
        // any time zone offset, so a client that sends UTC passes too.
        double now = std::stod(DayNumber(true));
        if (std::abs(std::stod(t) - now) > 2) return "Time is not the current day number";
        return {};
    }

    // Shared by /sc/uploadfat and /sc/cardtransaction. FAT is tested when present, since a
    // transaction may send NoFAT in its place. The expected directory is built from the profile as
    // just read, so it includes changes the card process has saved.
    static std::string PageSizeAndFat(const Fields& form, const CardProfile& card) {
        if (FieldValue(form, "PageSize") != std::to_string(card.pageSize))
            return "PageSize must be the card's page size " + std::to_string(card.pageSize);
        if (HasField(form, "FAT")) {
            std::string fat = FieldValue(form, "FAT");
            if (!IsUpperHex(fat)) return "FAT must be upper-case hex";
            if (fat != ToHex(DirectoryImage(card.zones[0])))
                return "FAT must be the card's current directory image";
        }
        return {};
    }

    // PageSize, FAT or NoFAT=true, the outcome identifiers when there are any, NewTrans=true
    // when there are none; in this order.
    std::string TransactionForm(const Fields& form, const CardProfile& card) {
        // want becomes the exact list of fields this request has to carry. A request that reports
        // a completed transaction without a directory must have PageSize, NoFAT and
        // CompletedTransactionID, in that order.
        std::vector<std::string> want{"PageSize", HasField(form, "FAT") ? "FAT" : "NoFAT"};
        bool any = false;
        for (const char* f : {"CompletedTransactionID", "FailedTransactionID", "TransactionID"})
            if (HasField(form, f)) {
                want.push_back(f);
                any = true;
            }
        if (!any) want.push_back("NewTrans");
        if (auto w = FieldOrderProblem(form, want); !w.empty()) return w;
        if (HasField(form, "NoFAT") && FieldValue(form, "NoFAT") != "true")
            return "NoFAT must be true";
        if (!any && FieldValue(form, "NewTrans") != "true") return "NewTrans must be true";
        // These two report on earlier replies and so must be known. TransactionID is left out
        // because it asks for a transaction, which need not have been handed out yet.
        for (const char* f : {"CompletedTransactionID", "FailedTransactionID"})
            if (HasField(form, f)) {
                if (auto w = KnownTransaction(FieldValue(form, f)); !w.empty())
                    return std::string(f) + ": " + w;
            }
        if (HasField(form, "TransactionID") && FieldValue(form, "TransactionID").empty())
            return "TransactionID is empty";
        return PageSizeAndFat(form, card);
    }

    // Searches the identifiers RememberHandedOut collected from transaction replies. They stay
    // known after the transaction has left the queue and after a new scenario has been set;
    // ClearState drops them.
    std::string KnownTransaction(const std::string& id) {
        std::lock_guard<std::mutex> l(mu);
        if (id.empty() || !knownTransactionIDs.count(id))
            return "no transaction " + (id.empty() ? std::string("(empty)") : id) +
                   " was handed out";
        return {};
    }

    // The callers load the card first and pass the reason of a failure in error, because a static
    // function cannot load it itself. Used for card sessions and outside sessions alike.
    static std::string FullAuthForm(const Fields& query, const Fields& form,
                                    const CardProfile& card, const std::string& error) {
        if (!error.empty()) return error;
        if (auto w = SidOnly(query); !w.empty()) return w;
        if (auto w = FieldOrderProblem(form, {"Zone", "AccessMode", "Index", "Ci"}); !w.empty())
            return w;
        std::string ci = FieldValue(form, "Ci"), index = FieldValue(form, "Index");
        if (!IsUpperHex(ci, 8)) return "Ci must be 16 upper-case hex digits";
        // The index is limited to 3 before it serves as a subscript for counters and ci.
        if (!IsPlainDecimal(index) || std::stol(index) > 3) return "Index must be 0 to 3";
        std::size_t k = static_cast<std::size_t>(std::stol(index));
        // The counter makes up the first byte and the cryptogram the other seven, which is the
        // same split FullAuth makes when it takes Ci apart.
        if (ci != ToHex(Bytes(1, static_cast<char>(card.counters[k])) + card.ci[k]))
            return "Ci must be the card's current counter and cryptogram of key " + index;
        return {};
    }

    // Card files go to "/sc/getfile" or to the address a handed-out record named.
    std::string UploadForm(const std::string& path, const Fields& query, const Fields& form) {
        // For /sc/getfile this stays empty, so the SID has to be the sole field. For an announced
        // address "/up?job=7" the map returns "job=7", and the request must have two fields with
        // the SID last.
        std::string ownQuery;
        if (path != opt.basePath + "/sc/getfile") {
            std::lock_guard<std::mutex> l(mu);
            auto it = announcedUploads.find(path);
            if (it == announcedUploads.end())
                return "card files are uploaded to /sc/getfile or to a record's upload address";
            ownQuery = it->second;
        }
        std::size_t own = ParseUrlEncoded(ownQuery, true).size();
        if (query.size() != own + 1 || query.back().first != "SID" || query.back().second.empty())
            return "expected the upload address's own query and then the SID, got " +
                   FieldNames(query);
        if (auto w = FieldOrderProblem(form, {"LBUploadFiles"}); !w.empty()) return w;
        CardProfile card;
        std::string error;
        if (!LoadProfile(card, error)) return error;
        // The serial number is converted as text, character by character: one that begins with
        // "12" gives hex that begins with "3132".
        std::string serialHex = ToHex(SerialAsRead(card));
        // Entries are separated by kRS. An entry is one type character, kUS and the file's bytes
        // in hex, so the digits begin at position 2.
        for (const std::string& entry : Split(FieldValue(form, "LBUploadFiles"), kRS)) {
            if (entry.size() < 2 || entry[1] != kUS) return "an entry must start with its type";
            std::string hex = entry.substr(2);
            if (!IsUpperHex(hex)) return "file bytes must be upper-case hex";
            if (entry[0] == 'C' && hex.rfind(serialHex, 0) != 0)
                return "a card log must start with the hex of the card's serial number";
        }
        return {};
    }

    // ----- routing -----------------------------------------------------------------------

    Reply Route(const httplib::Request& req, const Fields& query, const Fields& form,
                const Origin& lis) {
        // Looks at the outside servers first, then at the scenario's update document and files,
        // then at the paths below basePath; the rest goes to Upload. A GET for an update file
        // therefore wins over a protocol path of the same name. The handlers validate their own
        // input again, since the strict check may be off.
        const std::string& path = req.path;
        const std::string& m = req.method;
        std::string sid = FieldValue(query, "SID");
        auto bad = [](int status, const std::string& text) { return Reply{status, text}; };
        // Returns the 405 reply for a wrong method and nothing for the right one, so a branch can
        // begin by returning whatever comes back.
        auto need = [&](const char* method) -> std::optional<Reply> {
            if (m != method)
                return bad(405, std::string("method ") + m + " not allowed here, use " + method);
            return std::nullopt;
        };

        // Outside authentication servers: /ext/<name>/...
        if (path.rfind("/ext/", 0) == 0) {
            std::size_t slash = path.find('/', 5);
            if (slash != std::string::npos) {
                std::string name = path.substr(5, slash - 5), rest = path.substr(slash);
                // Tested before rest is compared, so a GET gets 405 here even when the path behind
                // the name is unknown.
                if (auto e = need("POST")) return *e;
                if (rest == "/scStartSession") return OutsideStartSession(name, form);
                if (rest == "/cauCardAuth") return OutsideAuthStatus(name, sid, form);
                if (rest == "/sc/fullauth") return FullAuth(sid, form, name);
            }
            return bad(404, "Not Found");
        }

        std::string docPath;
        {
            // Held while the reply is built, because the texts belong to the scenario. The reply
            // gets its own copy.
            std::lock_guard<std::mutex> l(mu);
            docPath = scenario.updateDocumentPath;
            if (m == "GET" && path == docPath) {
                // The path can be set while the document is not; the client then gets a 404.
                if (!scenario.updateDocument) return bad(404, "Not Found");
                return Reply{200, Substitute(*scenario.updateDocument, Vars(lis)),
                             "application/xml"};
            }
            // Unlike the document, a file is sent byte for byte without replacing placeholders.
            auto it = scenario.updateFiles.find(path);
            if (m == "GET" && it != scenario.updateFiles.end())
                return Reply{200, it->second.content,
                             it->second.chunked ? "chunked" : "application/octet-stream"};
        }

        const std::string& base = opt.basePath;
        if (path.rfind(base + "/", 0) != 0) return Upload(m, path, sid, form, true);
        std::string p = path.substr(base.size());

        if (p == "/index/" || p == "/index") {
            if (auto e = need("GET")) return *e;
            return Page(sid);
        }
        if (p == "/sc/failoverlist") {
            if (auto e = need("GET")) return *e;
            std::lock_guard<std::mutex> l(mu);
            // Without a list in the scenario the server names itself, under the address the client
            // used. A list that is given is taken even when it is empty.
            std::vector<std::string> list = scenario.failOverList
                                                ? *scenario.failOverList
                                                : std::vector<std::string>{lis.origin + base};
            for (auto& u : list) u = Substitute(u, Vars(lis));
            return Reply{200, Join(list, kRS)};
        }
        if (p == "/sc/startsession") {
            if (auto e = need("POST")) return *e;
            return StartSession(form);
        }
        if (p == "/sc/cardinfo") {
            if (auto e = need("GET")) return *e;
            std::lock_guard<std::mutex> l(mu);
            if (!sessions.count(sid)) return Reply{200, "ServerError: Invalid session"};
            // Works on a copy, because the scenario's own fields must keep their placeholders for
            // the next session.
            std::vector<std::string> fields = scenario.cardInfo;
            for (auto& f : fields) f = Substitute(f, Vars(lis, sid));
            return Reply{200, Join(fields, kUS)};
        }
        if (p == "/sc/checksession") {
            if (auto e = need("GET")) return *e;
            std::lock_guard<std::mutex> l(mu);
            // sessionValid can make a known session invalid but not an unknown one valid. It
            // affects this answer alone; other requests of the session are still served.
            return Reply{200, sessions.count(sid) && scenario.sessionValid ? "Valid" : "Invalid"};
        }
        if (p == "/sc/raiseerror") {
            if (auto e = need("GET")) return *e;
            // Errors may be raised before any card session exists: always accepted.
            std::lock_guard<std::mutex> l(mu);
            // The raw query is kept because it may hold more fields than the two picked out here.
            raisedErrors.push_back({{"sid", sid},
                                    {"errorCode", FieldValue(query, "ErrorCode")},
                                    {"query", RawQuery(req)}});
            return Reply{200, "OK"};
        }
        // Handled ahead of the session test below, since outside sessions ask for a key index too
        // and are not found in sessions.
        if (p == "/sc/keyindex") {
            if (auto e = need("POST")) return *e;
            return KeyIndex(sid, form);
        }
        // A path in this list answers 405 to another method. One that is missing goes to Upload
        // and ends in 404, even if it has a branch further down.
        static const char* kPostOnly[] = {"/sc/diag/",         "/sc/diag",
                                          "/sc/authinfo",      "/sc/autorenew",
                                          "/sc/arkey",         "/sc/uploadfat",
                                          "/sc/putfile",       "/sc/carddump",
                                          "/sc/rawcommand",    "/sc/setuserzone",
                                          "/sc/fullauth",      "/sc/encryptstring",
                                          "/sc/decryptstring", "/sc/cardtransaction",
                                          "/sc/getfile"};
        bool postOnly = false;
        for (const char* e : kPostOnly) postOnly = postOnly || p == e;
        if (!postOnly) return Upload(m, path, sid, form, false);
        if (auto e = need("POST")) return *e;

        {
            // The one session test for the branches below; those that index sessions[sid] count on
            // it. The lock is released before the handlers are called, because they take it
            // themselves.
            std::lock_guard<std::mutex> l(mu);
            if (!sessions.count(sid)) {
                if (p == "/sc/diag/" || p == "/sc/diag") {
                    // The status log is sent without a session.
                } else {
                    return Reply{200, kErrSession};
                }
            }
        }
        if (p == "/sc/diag/" || p == "/sc/diag") {
            std::lock_guard<std::mutex> l(mu);
            statusLogs.push_back({{"sid", sid}, {"log", FieldValue(form, "Log")}});
            return Reply{200, "Success"};
        }
        if (p == "/sc/authinfo") return AuthInfo(form, lis, sid);
        if (p == "/sc/autorenew") return AutoRenew(sid, form);
        if (p == "/sc/arkey") {
            std::lock_guard<std::mutex> l(mu);
            // Logged as sent; AutoRenew does not look at these values.
            arKeys.push_back({{"sid", sid},
                              {"HKey", FieldValue(form, "HKey")},
                              {"SKey", FieldValue(form, "SKey")}});
            return Reply{200, "OK"};
        }
        if (p == "/sc/uploadfat") return UploadFat(sid, form);
        if (p == "/sc/putfile") return PutFile(form);
        if (p == "/sc/carddump") {
            // The converted bytes are thrown away: the conversion tests that both texts are hex,
            // and the texts themselves are logged.
            Bytes b;
            if (!FromHex(FieldValue(form, "Config"), b) || !FromHex(FieldValue(form, "FAT"), b))
                return Reply{200, "ERROR: card dump is not hexadecimal"};
            std::lock_guard<std::mutex> l(mu);
            cardDumps.push_back({{"sid", sid},
                                 {"config", FieldValue(form, "Config")},
                                 {"fat", FieldValue(form, "FAT")},
                                 {"transactionID", FieldValue(form, "TransactionID")}});
            return Reply{200, "OK"};
        }
        if (p == "/sc/rawcommand") {
            Bytes b;
            if (!FromHex(FieldValue(form, "APDUResult"), b))
                return Reply{200, "ERROR: APDU result is not hexadecimal"};
            std::lock_guard<std::mutex> l(mu);
            rawResults.push_back({{"sid", sid},
                                  {"apduResult", FieldValue(form, "APDUResult")},
                                  {"transactionID", FieldValue(form, "TransactionID")}});
            return Reply{200, "OK"};
        }
        if (p == "/sc/setuserzone") {
            long long z = -1;
            if (!ParseInt(FieldValue(form, "UserZone"), z) || z < 0 || z > 15)
                return Reply{200, "ERROR: invalid user zone"};
            std::lock_guard<std::mutex> l(mu);
            // Stays in force until it is set again. FullAuth leaves it alone, so zone and
            // authentication may come in either order.
            sessions[sid].crypto.zone = static_cast<int>(z);
            return Reply{200, "SetUserZoneOK"};
        }
        if (p == "/sc/fullauth") return FullAuth(sid, form, "");
        if (p == "/sc/encryptstring") return Encrypt(sid, form);
        if (p == "/sc/decryptstring") return Decrypt(sid, form);
        if (p == "/sc/cardtransaction") return CardTransaction(sid, form, lis);
        // Of the paths in kPostOnly, /sc/getfile is the one left here.
        return Upload(m, path, sid, form, false);
    }

    // Card files arrive at "/sc/getfile" or at a transaction record's own upload address,
    // which may be any path of this server: every POST carrying "LBUploadFiles" is one.
    Reply Upload(const std::string& method, const std::string& path, const std::string& sid,
                 const Fields& form, bool outsideBase) {
        (void)outsideBase;
        // Unknown paths end here as well, which is why a request that is no upload gets a 404.
        if (method != "POST" || !HasField(form, "LBUploadFiles")) {
            if (path == opt.basePath + "/sc/getfile" && method != "POST")
                return Reply{405, "method " + method + " not allowed here, use POST"};
            return Reply{404, "Not Found"};
        }
        std::lock_guard<std::mutex> l(mu);
        if (!sessions.count(sid)) return Reply{200, kErrSession};
        // Collected apart from uploads and added after the loop, so one bad entry refuses the
        // whole request and leaves nothing in the log.
        json entries = json::array();
        for (const std::string& entry : Split(FieldValue(form, "LBUploadFiles"), kRS)) {
            std::size_t us = entry.find(kUS);
            Bytes data;
            // The separator must be the second character. An entry without one gives npos, which
            // fails the first test, so substr is not reached.
            if (us != 1 || !FromHex(entry.substr(2), data))
                return Reply{200, "ERROR: invalid card file upload entry"};
            // The type is logged as a number: 'C' appears as 67.
            entries.push_back({{"type", static_cast<int>(static_cast<unsigned char>(entry[0]))},
                               {"hex", entry.substr(2)}});
        }
        uploads.push_back({{"sid", sid}, {"path", path}, {"files", entries}});
        return Reply{200, "OK"};
    }

    // Opens a card session and answers with fields separated by kUS: identifier, day number in
    // UTC, day number in local time and server name, then two more on request of the scenario.
    Reply StartSession(const Fields& form) {
        std::lock_guard<std::mutex> l(mu);
        if (!scenario.sessionAccept) return Reply{200, scenario.sessionError};
        CardSession s;
        s.sid = scenario.sessionID.empty() ? RandomHex(16) : scenario.sessionID;
        s.cardSN = FieldValue(form, "CardSN");
        s.issuerHex = FieldValue(form, "CardIssuerCode");
        s.cmcHex = FieldValue(form, "CardCMCCode");
        s.port = FieldValue(form, "CardUtil3HTTPPort");
        s.version = FieldValue(form, "CardUtilVersion");
        s.time = FieldValue(form, "Time");
        // Tested before the session is stored, so a refused start leaves no entry. In lenient mode
        // this is the one value that has to be present.
        if (s.cardSN.empty()) return Reply{200, "Error: missing card serial number"};
        // With a fixed sessionID in the scenario a second start replaces the entry, and the zone,
        // the keys and the uploaded directory of the first are gone.
        sessions[s.sid] = s;
        std::vector<std::string> fields{s.sid, DayNumber(false), DayNumber(true),
                                        scenario.serverName, scenario.newSession};
        // newSession is in the list already and is cut off again by resize when there is no
        // reuseSocket. The reply thus has six fields or four, and newSession goes out just
        // together with reuseSocket.
        if (scenario.reuseSocket)
            fields.push_back(*scenario.reuseSocket);
        else
            fields.resize(4);
        return Reply{200, Join(fields, kUS)};
    }

    Reply AuthInfo(const Fields& form, const Origin& lis, const std::string& sid) {
        (void)form;
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> recs;
        // The url may hold placeholders. externalID and assocID are sent as they stand, because
        // StrictCheck expects the client to return exactly the scenario's text.
        for (const auto& a : scenario.authServers)
            recs.push_back(
                Join({Substitute(a.url, Vars(lis, sid)), a.externalID, a.assocID, a.removalNotify},
                     kUS));
        // A reply without any server record: the client finds no outside server.
        return Reply{200, recs.empty() ? "OK" : Join(recs, kRS)};
    }

    // Serves card sessions and outside sessions. The request is logged before its values are
    // tested, so a refused one shows up too. The lock ends before LoadProfile and KeyIndexFor are
    // called, as both take it.
    Reply KeyIndex(const std::string& sid, const Fields& form) {
        {
            std::lock_guard<std::mutex> l(mu);
            bool known = sessions.count(sid) || outside.count(sid);
            if (!known) return Reply{200, kErrSession};
            keyIndexRequests.push_back({{"sid", sid},
                                        {"kind", sessions.count(sid) ? "card" : "outside"},
                                        {"zone", FieldValue(form, "Zone")},
                                        {"accessMode", FieldValue(form, "AccessMode")}});
        }
        long long zone = -1, mode = -1;
        if (!ParseInt(FieldValue(form, "Zone"), zone) ||
            !ParseInt(FieldValue(form, "AccessMode"), mode) || (mode != 0 && mode != 1))
            return Reply{200, "ERROR: invalid zone or access mode"};
        CardProfile p;
        std::string error;
        if (!LoadProfile(p, error)) return Reply{200, "ERROR: " + error};
        int k = KeyIndexFor(p, static_cast<int>(zone));
        if (k < 0) return Reply{200, "ERROR: invalid zone"};
        return Reply{200, std::to_string(k)};
    }

    // Logs the key and answers OK with the scenario's autoRenewTransactionID. That identifier
    // becomes a known one later, when CardTransaction hands out its records. In lenient mode
    // without a secret in the scenario the key is not compared with anything.
    Reply AutoRenew(const std::string& sid, const Fields& form) {
        std::lock_guard<std::mutex> l(mu);
        std::string key = FieldValue(form, "ARKey");
        autoRenewRequests.push_back({{"sid", sid}, {"ARKey", key}});
        // A strict server has checked the key against the card's own renewal file already.
        if ((opt.lenient || scenario.lenient) && !scenario.autoRenewSecretHex.empty()) {
            // In lenient mode the secret comes from the scenario as hex instead of from the card.
            // The digest is formed in the same way, secret first and then the SID as text.
            Bytes secret;
            if (!FromHex(scenario.autoRenewSecretHex, secret))
                return Reply{200, "ERROR: scenario secret is not hexadecimal"};
            if (key != Sha1HexLower(secret + sid))
                return Reply{200, "ERROR" + std::string(1, kUS) + "Invalid ARKey"};
        }
        return Reply{200, "OK" + std::string(1, kUS) + scenario.autoRenewTransactionID};
    }

    // Stores directory and page size as the text sent once both have proved readable. A later
    // upload replaces the values in the session, while fatUploads gains an entry for each accepted
    // one.
    Reply UploadFat(const std::string& sid, const Fields& form) {
        long long pageSize = 0;
        Bytes fat;
        if (!ParseInt(FieldValue(form, "PageSize"), pageSize) || pageSize <= 0)
            return Reply{200, "ERROR: invalid page size"};
        if (!FromHex(FieldValue(form, "FAT"), fat) || fat.empty())
            return Reply{200, "ERROR: invalid card file directory"};
        std::lock_guard<std::mutex> l(mu);
        sessions[sid].fatHex = FieldValue(form, "FAT");
        sessions[sid].fatPageSize = FieldValue(form, "PageSize");
        fatUploads.push_back(
            {{"sid", sid}, {"pageSize", pageSize}, {"fat", FieldValue(form, "FAT")}});
        return Reply{200, "OK"};
    }

    Reply PutFile(const Fields& form) {
        std::string tid = FieldValue(form, "TransactionID");
        std::lock_guard<std::mutex> l(mu);
        // An entry for the exact identifier comes before the one named "*". With neither the reply
        // is a bare "OK"; otherwise one record per file follows it.
        auto it = scenario.putFiles.find(tid);
        if (it == scenario.putFiles.end()) it = scenario.putFiles.find("*");
        std::vector<std::string> recs{"OK"};
        if (it != scenario.putFiles.end())
            for (const auto& f : it->second)
                recs.push_back(Join({f.type, f.fatIndex, f.statusMessage, f.dataHex}, kUS));
        return Reply{200, Join(recs, kRS)};
    }

    // ----- authentication and encryption -------------------------------------------------

    Reply FullAuth(const std::string& sid, const Fields& form, const std::string& outsideName) {
        {
            std::lock_guard<std::mutex> l(mu);
            // An empty outsideName means the card server itself. For an outside server the session
            // must have been opened under the same name, and count comes first because
            // outside[sid] would create a missing entry.
            bool known = outsideName.empty()
                             ? sessions.count(sid) > 0
                             : outside.count(sid) > 0 && outside[sid].server == outsideName;
            if (!known) return Reply{200, kErrSession};
        }
        long long zone = -1, index = -1;
        Bytes ci;
        if (!ParseInt(FieldValue(form, "Zone"), zone) || zone < 0 || zone > 15)
            return Reply{200, "ERROR: invalid zone"};
        if (FieldValue(form, "AccessMode") != "1") return Reply{200, "ERROR: invalid access mode"};
        if (!ParseInt(FieldValue(form, "Index"), index) || index < 0 || index > 3)
            return Reply{200, "ERROR: invalid key index"};
        // One byte for the counter and seven for the rest; ci[0] and substr(1) below rely on this
        // length.
        if (!FromHex(FieldValue(form, "Ci"), ci) || ci.size() != 8)
            return Reply{200, "ERROR: invalid Ci"};
        CardProfile p;
        std::string error;
        if (!LoadProfile(p, error)) return Reply{200, "ERROR: " + error};
        // Uses the same lookup as KeyIndex, so the client passes when it sends the index it was
        // told for this zone, overrides by the scenario included.
        if (KeyIndexFor(p, static_cast<int>(zone)) != index)
            return Reply{200, "ERROR: key index does not guard this zone"};
        const Bytes& g = p.keys[static_cast<std::size_t>(index)];
        uint8_t counter = static_cast<uint8_t>(ci[0]);
        Bytes ci7 = ci.substr(1);
        // Both stages are computed in one request, so both random values are drawn at once. The
        // later steps build on the earlier ones: the session key comes from q and the result of
        // NextCi, and the second challenge and the encryption key come from the session key and
        // q2.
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
            // The zone is read under the same lock as the write, so one that was set while the
            // keys were being computed is kept. Encrypt and Decrypt work with the keys of card
            // sessions; those of an outside session show up in StateJson as authenticatedKey.
            CryptoState& target = outsideName.empty() ? sessions[sid].crypto : outside[sid].crypto;
            cs.zone = target.zone;
            target = cs;
        }
        // Two records separated by kRS, one per stage, each with the random value first and its
        // challenge second.
        return Reply{200,
                     Join({ToHex(q), ToHex(ch)}, kUS) + kRS + Join({ToHex(q2), ToHex(ch2)}, kUS)};
    }

    // The session's encryption key and zone, with the page-size check shared by both
    // directions: the client must say BigPage=True exactly for cards of 1024 or 2048 bytes.
    std::optional<Reply> CryptoContext(const std::string& sid, const Fields& form, CryptoState& cs,
                                       bool& bigPage) {
        {
            std::lock_guard<std::mutex> l(mu);
            // A copy keeps key and zone the same for the whole request, even if another one
            // authenticates the session again meanwhile.
            cs = sessions[sid].crypto;
        }
        // An authentication through FullAuth and a zone through /sc/setuserzone are both needed;
        // the missing authentication is reported first.
        if (cs.e.empty()) return Reply{200, "ERROR: card not authenticated"};
        if (cs.zone < 0) return Reply{200, "ERROR: no user zone set"};
        std::string bp = FieldValue(form, "BigPage");
        if (bp != "True" && bp != "False") return Reply{200, "ERROR: invalid BigPage"};
        bigPage = bp == "True";
        CardProfile p;
        std::string error;
        if (!LoadProfile(p, error)) return Reply{200, "ERROR: " + error};
        // Page sizes from 257 up count as big: a card with 128 needs BigPage=False, one with 1024
        // needs True.
        if (bigPage != (p.pageSize >= 257))
            return Reply{200, "ERROR: BigPage does not match the card's page size"};
        // No reply means that the checks have passed and that cs and bigPage are filled.
        return std::nullopt;
    }

    // Converts bytes read from the card, in one piece and without page borders. The direction "rd"
    // distinguishes the call from the "wr" in Encrypt.
    Reply Decrypt(const std::string& sid, const Fields& form) {
        CryptoState cs;
        bool bigPage = false;
        if (auto e = CryptoContext(sid, form, cs, bigPage)) return *e;
        long long lo = -1, hi = -1;
        if (!ParseInt(FieldValue(form, "LowerAddress"), lo) ||
            !ParseInt(FieldValue(form, "UpperAddress"), hi) || lo < 0 || lo > 255 || hi < 0 ||
            hi > 255)
            return Reply{200, "ERROR: invalid address"};
        Bytes data;
        if (!FromHex(FieldValue(form, "Data"), data) || data.empty())
            return Reply{200, "ERROR: invalid data"};
        // Both halves are within 0 to 255 by now, so the result fits 16 bits. UpperAddress 1 and
        // LowerAddress 16 give 272.
        unsigned address = static_cast<unsigned>(hi * 256 + lo);
        return Reply{
            200, ToHex(ApplyKeystream(cs.e, "rd", static_cast<unsigned>(cs.zone), address, data))};
    }

    // Cuts the data at page borders and returns one record per piece, so that a record does not
    // run over into the next page.
    Reply Encrypt(const std::string& sid, const Fields& form) {
        CryptoState cs;
        bool bigPage = false;
        if (auto e = CryptoContext(sid, form, cs, bigPage)) return *e;
        std::string at = FieldValue(form, "AntiTearing");
        if (at != "True" && at != "False") return Reply{200, "ERROR: invalid AntiTearing"};
        // Each record below carries a checksum, so a request that declines it is refused.
        if (FieldValue(form, "NeedChkSum") != "True")
            return Reply{200, "ERROR: invalid NeedChkSum"};
        long long start = -1;
        if (!ParseInt(FieldValue(form, "PageAddress"), start) || start < 0 || start > 0xFFFF)
            return Reply{200, "ERROR: invalid page address"};
        Bytes data;
        if (!FromHex(FieldValue(form, "Data"), data) || data.empty())
            return Reply{200, "ERROR: invalid data"};
        const std::size_t page = bigPage ? 64 : 16;
        std::vector<std::string> recs;
        std::size_t addr = static_cast<std::size_t>(start), pos = 0;
        while (pos < data.size()) {
            // The first piece reaches to the next border, the others are full pages or the rest.
            // With a page of 16, a start of 20 and 30 bytes the pieces are 12 bytes at 20, 16 at
            // 32 and 2 at 48. n is at least 1, so the loop ends.
            std::size_t n = std::min(page - addr % page, data.size() - pos);
            Bytes plain = data.substr(pos, n);
            unsigned a = static_cast<unsigned>(addr), z = static_cast<unsigned>(cs.zone);
            char addrHex[8];
            // Padded to four digits in upper case, so address 20 is sent as "0014".
            std::snprintf(addrHex, sizeof addrHex, "%04X", a);
            // Address, encrypted bytes and checksum. Both calls get the plain piece and its own
            // address, so the results belong to this piece alone and cannot be reused at another
            // address.
            recs.push_back(Join({addrHex, ToHex(ApplyKeystream(cs.e, "wr", z, a, plain)),
                                 ToHex(WriteChecksum(cs.e, z, a, plain))},
                                kUS));
            pos += n;
            addr += n;
        }
        return Reply{200, Join(recs, kRS)};
    }

    // ----- outside authentication servers ------------------------------------------------

    const AuthServerEntry* FindAuthServer(const std::string& name) {
        // Call with mu held and drop the pointer before releasing it, since it leads into the
        // scenario. Of two entries with the same name the first is found.
        for (const auto& a : scenario.authServers)
            if (a.name == name) return &a;
        return nullptr;
    }

    // Opens a session at an outside server. These live in a map of their own, so the same
    // identifier may exist there and among the card sessions without a clash.
    Reply OutsideStartSession(const std::string& name, const Fields& form) {
        std::lock_guard<std::mutex> l(mu);
        const AuthServerEntry* a = FindAuthServer(name);
        if (!a) return Reply{404, "Not Found"};
        // A refusal by the scenario has its own first word, which sets it apart from an unknown
        // session, and stores nothing.
        if (!a->acceptSession) return Reply{200, "REFUSED" + std::string(1, kUS) + "refused"};
        OutsideSession s;
        s.server = name;
        s.sid = a->sessionID.empty() ? RandomHex(16) : a->sessionID;
        s.cardSN = FieldValue(form, "CardSN");
        s.issuerHex = FieldValue(form, "CardIssuerCode");
        s.cmcHex = FieldValue(form, "CardCMCCode");
        s.externalID = FieldValue(form, "ExternalID");
        s.assocID = FieldValue(form, "AssocID");
        // The identifier alone is the key. When two outside servers are given the same fixed
        // sessionID, the entry belongs to the one that started last.
        outside[s.sid] = s;
        return Reply{200, "OK" + std::string(1, kUS) + s.sid};
    }

    // Appends the status and sends the scenario's reply for this server, whatever the status was.
    Reply OutsideAuthStatus(const std::string& name, const std::string& sid, const Fields& form) {
        std::lock_guard<std::mutex> l(mu);
        const AuthServerEntry* a = FindAuthServer(name);
        if (!a) return Reply{404, "Not Found"};
        auto it = outside.find(sid);
        if (it == outside.end() || it->second.server != name) return Reply{200, kErrSession};
        it->second.statuses.push_back(FieldValue(form, "AuthStatus"));
        return Reply{200, a->authStatusReply};
    }

    // ----- card transactions -------------------------------------------------------------

    Reply CardTransaction(const std::string& sid, const Fields& form, const Origin& lis) {
        // One request can both report the outcome of an earlier transaction and ask for the next.
        // The fields are validated before the lock is taken and anything is stored, so a refused
        // request uses up no transaction.
        std::string completedID = FieldValue(form, "CompletedTransactionID");
        std::string failedID = FieldValue(form, "FailedTransactionID");
        std::string requested = FieldValue(form, "TransactionID");
        bool newTrans = FieldValue(form, "NewTrans") == "true";
        bool noFat = FieldValue(form, "NoFAT") == "true";
        bool hasFat = HasField(form, "FAT");
        long long pageSize = 0;
        if (!ParseInt(FieldValue(form, "PageSize"), pageSize) || pageSize <= 0)
            return Reply{200, "ERROR: invalid page size"};
        // True when both are given and when neither is.
        if (hasFat == noFat) return Reply{200, "ERROR: expected exactly one of FAT and NoFAT"};
        Bytes fat;
        if (hasFat && !FromHex(FieldValue(form, "FAT"), fat))
            return Reply{200, "ERROR: card file directory is not hexadecimal"};
        // Both sides are bool values that have to agree. NewTrans=true beside an identifier is
        // refused, and so is a request with neither.
        if (newTrans != (completedID.empty() && failedID.empty() && requested.empty()))
            return Reply{200, "ERROR: NewTrans must be sent exactly when no identifier is"};

        std::lock_guard<std::mutex> l(mu);
        transactionRequests.push_back({{"sid", sid},
                                       {"pageSize", pageSize},
                                       {"fat", hasFat},
                                       {"completed", completedID},
                                       {"failed", failedID},
                                       {"requested", requested},
                                       {"newTrans", newTrans}});
        // Enters an identifier once, even if the client reports the same outcome again, and
        // ignores an empty one.
        auto remember = [](json& list, const std::string& id) {
            if (id.empty()) return;
            for (const auto& x : list)
                if (x == id) return;
            list.push_back(id);
        };
        remember(completed, completedID);
        remember(failed, failedID);

        // Without a requested identifier the first entry not marked onRequestOnly is taken,
        // otherwise the entry with that identifier, marked or not. With A (marked) and B in the
        // queue, a plain request gets B and a request for A gets A.
        auto it = queue.begin();
        for (; it != queue.end(); ++it)
            if (requested.empty() ? !it->onRequestOnly : it->id == requested) break;
        // A bare "OK" tells the client that there is nothing to do, and that includes a request
        // for an identifier that is not in the queue.
        if (it == queue.end()) return Reply{200, "OK"};
        // Copied first, because erase destroys the element. Removing it here makes a transaction
        // go out once, until the queue is refilled.
        TransactionSpec t = *it;
        queue.erase(it);
        handedOut.push_back(t.id);
        auto vars = Vars(lis, sid);
        std::string body;
        // A raw text stands for the whole reply, so it may have any shape; placeholders are still
        // replaced.
        if (t.raw) {
            body = Substitute(*t.raw, vars);
        } else {
            std::vector<std::string> recs{"OK"};
            for (const auto& r : t.records) {
                // A record without an identifier of its own takes that of the transaction.
                std::vector<std::string> fields{r.code, r.id ? *r.id : t.id};
                for (const auto& f : r.fields) fields.push_back(Substitute(f, vars));
                recs.push_back(Join(fields, kUS));
            }
            body = Join(recs, kRS);
        }
        // Reads the finished body and not the specification, so raw replies are covered as well
        // and addresses are remembered with their placeholders already filled in.
        RememberHandedOut(body);
        return Reply{200, body};
    }

    // What a later request may refer to: the identifiers of the records handed out and the
    // upload addresses of their file records. Called with mu held.
    void RememberHandedOut(const std::string& body) {
        std::vector<std::string> recs = Split(body, kRS);
        // Record 0 is the leading "OK", so the search begins at 1.
        for (std::size_t i = 1; i < recs.size(); ++i) {
            std::vector<std::string> f = Split(recs[i], kUS);
            // Field 1 is the identifier, in the order in which CardTransaction joins code,
            // identifier and further fields.
            if (f.size() > 1) knownTransactionIDs.insert(f[1]);
            if (f.size() > 4 && (f[0] == "GF" || f[0] == "GT") && !f[4].empty()) {
                std::string url = f[4];
                std::size_t scheme = url.find("://");
                std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
                if (slash == std::string::npos) continue;
                std::string rest = url.substr(slash);
                std::size_t q = rest.find('?');
                // Without a "?" substr takes the whole rest. A later record with the same path
                // replaces the query stored before.
                announcedUploads[rest.substr(0, q)] =
                    q == std::string::npos ? "" : rest.substr(q + 1);
            }
        }
    }

    // ----- card-manager page -------------------------------------------------------------

    Reply Page(const std::string& sid) {
        std::lock_guard<std::mutex> l(mu);
        auto it = sessions.find(sid);
        if (sid.empty() || it == sessions.end())
            return Reply{404, "<html><body>Unknown card session</body></html>", "text/html"};
        long long port = 0;
        // The port is the text the client gave when it opened the session. It is tested here
        // because lenient mode stores it unchecked.
        if (!ParseInt(it->second.port, port) || port <= 0 || port > 65535)
            return Reply{400, "<html><body>The card session has no local port</body></html>",
                         "text/html"};
        return Reply{200, CardManagerPage(sid, static_cast<int>(port)), "text/html; charset=utf-8"};
    }

    // ----- inspection --------------------------------------------------------------------

    void Inspect(const httplib::Request& req, httplib::Response& res) {
        // The side used by the test program: recorded requests, state, scenario and CA
        // certificate. A branch answers through send and returns; what fits none of them gets a
        // 404.
        const std::string& p = req.path;
        const std::string& m = req.method;
        auto send = [&](int status, const std::string& body, const char* type) {
            res.status = status;
            res.set_content(body, type);
        };
        if (p == "/_sim/requests" && m == "GET")
            return send(200, Dump(RequestsJson()), "application/json");
        if (p == "/_sim/requests" && m == "DELETE") {
            // Empties the request log alone. Sessions, transactions and the other logs are reset
            // through /_sim/state.
            ClearRequests();
            return send(200, "OK", "text/plain");
        }
        if (p == "/_sim/state" && m == "GET")
            return send(200, Dump(StateJson()), "application/json");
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
            // Errors in the JSON text and in the scenario's content both arrive as exceptions and
            // are answered with 400. The scenario in force stays as it was.
            try {
                SetScenario(json::parse(req.body), "");
            } catch (const std::exception& e) {
                return send(400, std::string("bad scenario: ") + e.what(), "text/plain");
            }
            return send(200, "OK", "text/plain");
        }
        if (p == "/_sim/ca.pem" && m == "GET" && certs)
            return send(200, CertificateToPem(certs->caCert.get()), "application/x-pem-file");
        send(404, "Not Found", "text/plain");
    }

    // Parses without the lock, so an exception changes nothing and running requests are not held
    // up. Transactions and forced replies start afresh, whereas sessions, logs and known
    // identifiers are kept; ClearState removes those.
    void SetScenario(const json& j, const std::string& baseFolder) {
        Scenario s = ParseScenario(j, baseFolder);
        std::lock_guard<std::mutex> l(mu);
        scenario = std::move(s);
        scenarioJson = j;
        queue.assign(scenario.transactions.begin(), scenario.transactions.end());
        forcedUsed.assign(scenario.forced.size(), 0);
    }

    // Returns a copy made under the lock, so the caller can read it while further requests arrive.
    json RequestsJson() const {
        std::lock_guard<std::mutex> l(mu);
        return records;
    }
    void ClearRequests() {
        std::lock_guard<std::mutex> l(mu);
        records = json::array();
    }
    // Goes back to the start of the current scenario: sessions and logs are emptied, transactions
    // can be handed out again and forced replies regain their full count. The request log is left
    // alone.
    void ClearState() {
        std::lock_guard<std::mutex> l(mu);
        sessions.clear();
        outside.clear();
        for (json* j : {&handedOut, &transactionRequests, &completed, &failed, &uploads, &cardDumps,
                        &rawResults, &statusLogs, &raisedErrors, &arKeys, &autoRenewRequests,
                        &fatUploads, &refusals, &keyIndexRequests})
            *j = json::array();
        knownTransactionIDs.clear();
        announcedUploads.clear();
        queue.assign(scenario.transactions.begin(), scenario.transactions.end());
        forcedUsed.assign(scenario.forced.size(), 0);
    }

    // Takes one snapshot under the lock, so the parts fit together. The keys themselves are left
    // out; authenticatedKey gives the index once they exist, else -1.
    json StateJson() const {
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
        // Just the identifiers, in queue order, with those marked onRequestOnly among them.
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

    // ----- listeners ---------------------------------------------------------------------

    bool AddListener(int port, bool tls, std::string& error) {
        // Sets up, binds and starts one listener. It joins the list as the last step, so after a
        // failure it is destroyed on return and error holds the reason.
        auto lis = std::make_unique<Listener>();
        lis->tls = tls;
        if (tls) {
            // A given certificate file is used as it is. Otherwise start() must have filled certs
            // before this call.
            if (!opt.certFile.empty()) {
                lis->server =
                    std::make_unique<httplib::SSLServer>(opt.certFile.c_str(), opt.keyFile.c_str());
            } else {
                // The pointers still belong to certs. The OpenSSL calls in the callback take
                // references of their own, and add1 does so too where add0 would take over ours.
                // The CA certificate is added as chain, so clients receive it with the server's.
                X509* cert = certs->serverCert.get();
                X509* ca = certs->caCert.get();
                EVP_PKEY* key = certs->serverKey.get();
                lis->server = std::make_unique<httplib::SSLServer>([cert, ca, key](SSL_CTX& ctx) {
                    return SSL_CTX_use_certificate(&ctx, cert) == 1 &&
                           SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
                           SSL_CTX_add1_chain_cert(&ctx, ca) == 1;
                });
            }
        } else {
            lis->server = std::make_unique<httplib::Server>();
        }
        httplib::Server& srv = *lis->server;
        // A failed certificate setup shows up here and not as an exception, so it has to be tested
        // before binding.
        if (!srv.is_valid()) {
            error = "cannot set up the HTTPS listener (certificate or key unusable)";
            return false;
        }
        // Only SO_REUSEADDR: a busy port must fail to bind rather than be shared.
        srv.set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Copied for the lambda, which runs when listening begins; httplib then owns the pool it
        // returns. A delayed request occupies one of these threads for as long as it waits, so the
        // number also limits how many can wait at once.
        int threads = opt.threads;
        srv.new_task_queue = [threads] {
            return new httplib::ThreadPool(static_cast<size_t>(threads));
        };
        srv.set_keep_alive_timeout(opt.keepAliveSeconds);
        // A body over 64 MiB is rejected by httplib itself, so it reaches neither the handlers nor
        // the request log.
        srv.set_payload_max_length(64 * 1024 * 1024);
        // Stays valid when lis is moved into the list, since the Listener is on the heap and just
        // the owning pointer moves.
        Listener* raw = lis.get();
        auto handler = [this, raw](const httplib::Request& req, httplib::Response& res) {
            Handle(req, res, *raw);
        };
        // One handler takes all paths, because a scenario can name any of them; Route decides by
        // path and method.
        srv.Get(".*", handler);
        srv.Post(".*", handler);
        srv.Put(".*", handler);
        srv.Delete(".*", handler);
        // Port 0 asks the system for a free one, which is then kept in lis->port for
        // SimServer::port and the addresses in replies.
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
        // listen_after_bind blocks until the server is stopped, hence the thread. The catch is
        // needed because an exception that leaves a thread function ends the process.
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
};

// Opens nothing yet; ports are bound by start().
SimServer::SimServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The threads use impl_, so they must be joined before it is destroyed. After an earlier stop()
// this does nothing more.
SimServer::~SimServer() {
    stop();
}

// Opens the main port and, when tlsPort is 0 or more, a second one with TLS. It then waits up to
// about five seconds per listener for its loop to run. On failure it returns false with the reason
// in error, and a listener that was already running is stopped.
bool SimServer::start(std::string& error) {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> l(d.mu);
        // Cleared so that delays work again when a stopped server is started once more.
        d.stopping = false;
    }
    try {
        bool needTls = d.opt.tls || d.opt.tlsPort >= 0;
        // The certificates have to exist before AddListener is called, as it takes them from
        // certs.
        if (needTls && d.opt.certFile.empty()) {
            d.certs = MakeTestCertificates(d.opt.certRequest);
            if (!d.opt.tlsDir.empty()) WriteCertificates(*d.certs, d.opt.tlsDir);
        }
        if (needTls && !d.opt.certFile.empty() && d.opt.keyFile.empty()) {
            error = "a certificate file needs its key file";
            return false;
        }
        if (!d.AddListener(d.opt.port, d.opt.tls, error)) {
            stop();
            return false;
        }
        // By now the first listener is serving, so a failure of the second has to stop it again.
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
        // Callers learn of a failure through the return value, so what was thrown above is turned
        // into the error text.
        error = e.what();
        stop();
        return false;
    }
    return true;
}

// Ends the delays first and the servers second, otherwise joining would last as long as the
// longest delay. A second call finds no listeners and has no further effect.
void SimServer::stop() {
    {
        std::lock_guard<std::mutex> l(impl_->mu);
        // Set under the lock, so a request that is about to wait either sees the flag or is
        // already waiting when the notification comes.
        impl_->stopping = true;
    }
    impl_->stopCv.notify_all();
    for (auto& l : impl_->listeners) {
        // Ends the accept loop, which lets the thread finish and the join return.
        l->server->stop();
        if (l->thread.joinable()) l->thread.join();
    }
    // Done after all threads have been joined, because request handlers read the list through
    // Vars. From here port() gives -1 again.
    impl_->listeners.clear();
}

// The port really bound, which is how a caller that asked for port 0 learns its number; -1 before
// start() and after stop().
int SimServer::port() const {
    return impl_->listeners.empty() ? -1 : impl_->listeners.front()->port;
}

// Refers to the second listener. When the main one itself uses TLS and there is no second, this is
// -1 and port() names the TLS port.
int SimServer::tlsPort() const {
    return impl_->listeners.size() > 1 ? impl_->listeners[1]->port : -1;
}

// Empty when no certificate was generated, that is without TLS or with a certificate file of the
// caller's own.
std::string SimServer::caPem() const {
    return impl_->certs ? CertificateToPem(impl_->certs->caCert.get()) : "";
}

// Can be called while the server runs. Unlike the HTTP route, it lets an exception from parsing
// reach the caller.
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
