// keyvio-sim server: command line of the simulated card server.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "server/SimServer.h"

// The text is passed to printf as the format itself, so a percent sign added to it must be
// doubled. The defaults it names, such as /lbs and 24 threads, are typed in here and set again in
// ServerOptions, so changing one means changing both.
void SimServerUsage() {
    std::printf(
        "usage: keyvio-sim server [options]\n"
        "\n"
        "A simulated card server (base path /lbs), outside authentication servers (under\n"
        "/ext/<name>), the card-manager page and the update site, on loopback ports.\n"
        "\n"
        "options:\n"
        "  --port N           primary port (default 0 = any free port); prints \"listening on N\"\n"
        "  --tls              the primary port speaks HTTPS\n"
        "  --tls-port N       an additional HTTPS port (0 = any); prints \"listening tls on N\"\n"
        "  --base PATH        base path of the card-server endpoints (default /lbs)\n"
        "  --profile FILE     card profile JSON shared with 'keyvio-sim card' (read fresh on\n"
        "                     every use; a scenario's \"profile\" takes precedence)\n"
        "  --scenario FILE    scenario JSON (see below; replaceable at run time)\n"
        "  --tls-dir DIR      write the generated ca.pem, server.pem and server-key.pem there\n"
        "                     (point SSL_CERT_FILE at DIR/ca.pem to trust the test CA)\n"
        "  --cert FILE --key FILE   use this certificate and key instead of generating them\n"
        "  --cert-cn NAME     common name of the generated server certificate (default\n"
        "                     127.0.0.1); may be a wildcard such as *.example.org; an empty\n"
        "                     name leaves the CN out\n"
        "  --wildcard DOMAIN  shorthand for --cert-cn '*.DOMAIN'\n"
        "  --cert-subject S   whole subject in one-line form, e.g. /C=US/CN=host/OU=web\n"
        "                     (overrides --cert-cn)\n"
        "  --cert-san LIST    subject alternative names, e.g. DNS:localhost,IP:127.0.0.1, or\n"
        "                     'none' (default: localhost, 127.0.0.1 and the common name)\n"
        "  --threads N        worker threads per port (default 24)\n"
        "  --time SECONDS     the server's clock starts at this time (seconds since 1970, UTC)\n"
        "                     and runs on from there; the session's Time is checked against it\n"
        "  --program-version V  the version the program must send when it opens a session\n"
        "                     (default: any version text of three decimal numbers)\n"
        "  --lenient          accept what a real server refuses (field order, letter case of\n"
        "                     hex, values that do not match the card): by default every such\n"
        "                     request is answered \"ERROR: \" + the reason and recorded\n"
        "  --help             this text\n"
        "\n"
        "Stops on SIGINT or SIGTERM.\n"
        "\n"
        "Inspection (on every port, not recorded):\n"
        "  GET /_sim/requests      every request received, in order, as JSON (method, path,\n"
        "                          query, queryFields and form fields in order, body, headers\n"
        "                          User-Agent/Connection/Content-Type/Cookie/Host, time, ports,\n"
        "                          reply status, forced reply kind); DELETE clears it\n"
        "  GET /_sim/state         sessions, outside sessions and the statuses sent to them,\n"
        "                          transactions handed out and the outcomes reported, uploads,\n"
        "                          card dumps, raw command results, status logs, raised errors,\n"
        "                          AR keys; DELETE clears it and restarts the scenario\n"
        "  PUT /_sim/scenario      replace the scenario (body: application/json); GET returns it\n"
        "  GET /_sim/ca.pem        the generated test CA\n"
        "\n"
        "Scenario (JSON object, every key optional; full description in sim/server/SCENARIO.md):\n"
        "  profile           card profile path\n"
        "  failOverList      [urls]  (default: this server's base URL)\n"
        "  session           {accept, error, sessionID, serverName, newSession, reuseSocket\n"
        "                     (null = 4-field reply), valid}\n"
        "  cardInfo          {status, agentID, userName, cardType, clearCard, mlsLogin,\n"
        "                     mlsLoginURL, forcedUniqueID, uploadFileTypes [..], html, auth,\n"
        "                     emailAddress, lockboxImageType, terminationMessage} or [14 texts]\n"
        "  authServers       [{name, url, externalID, assocID, removalNotify, acceptSession,\n"
        "                      sessionID, authStatusReply}]  served at <origin>/ext/<name>\n"
        "  keyIndex          {\"zone\": index}  overrides of the profile's key index\n"
        "  autoRenew         {secretHex, transactionID}\n"
        "  transactions      [{id, records: [[code, field...] | {code, id, fields}],\n"
        "                      raw, onRequestOnly}]  handed out in order by /sc/cardtransaction\n"
        "  putFiles          {\"<transaction id>\" | \"*\": [{type, fatIndex, statusMessage,\n"
        "                     dataHex}]}\n"
        "  force             [{path, method, kind: text|garbage|empty|status|delay|close|\n"
        "                      redirect, text, status, location, delayMs, times (0 = always),\n"
        "                      garbageBytes}]\n"
        "  lenient           true: as --lenient\n"
        "  update            {documentPath, document, platform, entries: [{target, mandatory,\n"
        "                     version, url, filename, filesize}], files: {path: {file|hex|\n"
        "                     base64|text, chunked}}}\n"
        "Texts may hold {{origin}}, {{base}}, {{httpOrigin}}, {{httpsOrigin}} and {{sid}}.\n");
}

namespace {

std::vector<std::string> SplitList(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes s.size() because a trailing comma puts start there. For "a," the second
    // pass has start 2, where substr still gives an empty text instead of throwing, and finding no
    // further comma ends the loop.
    while (start <= s.size()) {
        std::size_t c = s.find(',', start);
        std::string piece = s.substr(start, c == std::string::npos ? std::string::npos : c - start);
        if (!piece.empty()) out.push_back(piece);
        if (c == std::string::npos) break;
        start = c + 1;
    }
    return out;
}

// Writes out only when the whole text is a decimal number from 0 to 65535, so a refused value
// leaves the caller's variable as it was. --threads is read with it too and shares that upper
// bound.
bool ParsePort(const char* text, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // An empty text would otherwise pass as 0, because strtol stops at once with end on the
    // terminator. *end catches left-over characters, as in "80x", and a number too large for long
    // comes back as LONG_MAX and fails the range check.
    if (!*text || *end || v < 0 || v > 65535) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// Gathers the options in opt, completes those that depend on each other once all are read, loads
// the scenario, starts the server and then sleeps until a signal ends it. argv[0] is skipped. The
// exit status is 0 after --help or an orderly stop, 1 when the server cannot start, and 2 for a
// bad option or scenario.
int SimServerMain(int argc, char** argv) {
    using sim::server::ServerOptions;
    ServerOptions opt;
    std::string scenarioFile, san;
    bool sanGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the option's value, so that the loop's own ++i then passes over it; i is
        // captured by reference for this. At the end of argv it only prints the reason, and the
        // caller picks the exit status.
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "keyvio-sim server: %s needs a value\n", a.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--help" || a == "-h") {
            // Ends the run before any later argument is looked at, so a mistake after --help goes
            // unreported.
            SimServerUsage();
            return 0;
        } else if (a == "--tls") {
            opt.tls = true;
        } else if (a == "--lenient") {
            opt.lenient = true;
        } else if (a == "--port" || a == "--tls-port" || a == "--threads") {
            int n = 0;
            // value() has to come first: v is still null until it succeeds, and ParsePort reads
            // through the pointer.
            if (!value(v) || !ParsePort(v, n)) {
                std::fprintf(stderr, "keyvio-sim server: bad value for %s\n", a.c_str());
                return 2;
            }
            if (a == "--port") opt.port = n;
            if (a == "--tls-port") opt.tlsPort = n;
            // 0 is raised to 1 so that a listener has a worker, whereas for the two ports 0 is
            // kept and means any free port.
            if (a == "--threads") opt.threads = n > 0 ? n : 1;
        } else if (a == "--time") {
            if (!value(v)) return 2;
            char* end = nullptr;
            long long start = std::strtoll(v, &end, 10);
            // The same test for empty text and left-over characters as in ParsePort, but without a
            // range, so a negative number of seconds is accepted.
            if (!*v || *end) {
                std::fprintf(stderr, "keyvio-sim server: bad value for %s\n", a.c_str());
                return 2;
            }
            // The clock is set through a free function and not through opt, so it is already in
            // place when the server is built.
            sim::server::SetClockStart(static_cast<std::time_t>(start));
        } else if (a == "--base" || a == "--profile" || a == "--scenario" || a == "--tls-dir" ||
                   a == "--cert" || a == "--key" || a == "--cert-cn" || a == "--wildcard" ||
                   a == "--cert-subject" || a == "--cert-san" || a == "--program-version") {
            // The next argument is taken as it stands, even when it begins with dashes. When an
            // option is repeated, its last value counts.
            if (!value(v)) return 2;
            if (a == "--base") opt.basePath = v;
            if (a == "--profile") opt.profilePath = v;
            if (a == "--scenario") scenarioFile = v;
            if (a == "--tls-dir") opt.tlsDir = v;
            if (a == "--cert") opt.certFile = v;
            if (a == "--key") opt.keyFile = v;
            if (a == "--cert-cn") opt.certRequest.commonName = v;
            if (a == "--program-version") opt.programVersion = v;
            // Fills the same field as --cert-cn, so the later of the two wins: "--wildcard
            // example.org" gives "*.example.org".
            if (a == "--wildcard") opt.certRequest.commonName = std::string("*.") + v;
            if (a == "--cert-subject") opt.certRequest.subject = v;
            if (a == "--cert-san") {
                // Only remembered here, because the default names depend on the common name, which
                // a later option may still change.
                san = v;
                sanGiven = true;
            }
        } else {
            std::fprintf(stderr, "keyvio-sim server: unknown option '%s'\n", a.c_str());
            SimServerUsage();
            return 2;
        }
    }
    // Cuts one trailing slash and then adds a missing leading one: "lbs/" becomes "lbs" and then
    // "/lbs", while "/" becomes empty and stays so. The empty() tests are needed because back()
    // and front() are undefined on an empty string.
    if (!opt.basePath.empty() && opt.basePath.back() == '/') opt.basePath.pop_back();
    if (!opt.basePath.empty() && opt.basePath.front() != '/') opt.basePath = "/" + opt.basePath;
    // Tests sanGiven and not san itself, since an empty --cert-san is a choice too: like "none",
    // it gives no alternative names instead of the default ones.
    if (sanGiven)
        opt.certRequest.altNames = san == "none" ? std::vector<std::string>{} : SplitList(san);
    else
        opt.certRequest.altNames = sim::server::DefaultAltNames(opt.certRequest.commonName);

    // Signals are taken by sigwait below; block them before any thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // New threads inherit this mask, so none of them lets a signal's default action end the
    // process before stop() has run. A signal that arrives during start-up stays pending and is
    // picked up by sigwait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a connection that the client has closed then fails with an error instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);

    sim::server::SimServer server(opt);
    if (!scenarioFile.empty()) {
        // An unreadable file, malformed JSON and a scenario that setScenario refuses all arrive as
        // exceptions in the one handler below.
        try {
            std::ifstream in(scenarioFile);
            if (!in) throw std::runtime_error("cannot read " + scenarioFile);
            nlohmann::json j = nlohmann::json::parse(in);
            // Done before start(), so that the very first request meets the scenario. The file's
            // folder goes along as the base folder: "tests/a.json" gives "tests", a bare "a.json"
            // an empty text.
            server.setScenario(j, std::filesystem::path(scenarioFile).parent_path().string());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "keyvio-sim server: scenario: %s\n", e.what());
            return 2;
        }
    }
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "keyvio-sim server: %s\n", error.c_str());
        return 1;
    }
    // Asks the server for the number because opt.port may be 0. The line appears only after
    // start() has succeeded, so a caller that reads it can connect at once.
    std::printf("listening on %d\n", server.port());
    if (server.tlsPort() >= 0) std::printf("listening tls on %d\n", server.tlsPort());
    // On a pipe the lines would otherwise stay in the buffer while this thread blocks in sigwait,
    // leaving a caller that waits for the port number stuck.
    std::fflush(stdout);

    int sig = 0;
    // Any of the three blocked signals ends the wait, and which one it was makes no difference to
    // the stop.
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
