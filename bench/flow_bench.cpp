// Insertion to page launch: the program (keyvio-utility, as shipped) against the bare client, on
// the same private pcscd, vpcd reader, simulated card and simulated HTTPS server, in one run.
//
//   bench_flow RUNS DELAY_MS PROGRAM BARE_CLIENT BROWSER_STAMP
//
// Per run the card is put into the reader through its control socket (the start of the run) and
// the run ends when the program starts its browser (bench_browser_stamp, chosen as the manual
// browser override, notes the time) or when the bare client has its last answer. The card's
// APDU trace and the server's request log of every run are counted against the minimum the flow
// needs. The bare client replays the program's first run: the same command APDUs and the same
// requests (method, target, body, user agent, and a new connection wherever the program opened
// one), in the order the card and server saw them. DELAY_MS > 0 makes the card wait that long
// before each answer and the server before each reply.
//
// Output: one line per run, then "summary" lines (see bench/README.md).
#include <httplib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/PcscdFixture.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace ts = testsupport;

constexpr uint16_t kReaderPort = 21860;
constexpr int kPageSize = 128;
const char* kSessionID = "5F1C0A7E92B44D03A1C8E6F0B7D2931A";

long long NowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct Stats {
    double median, min, max, p25, p75;
};
Stats StatsOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        const double pos = q * static_cast<double>(v.size() - 1);
        const auto lo = static_cast<std::size_t>(std::floor(pos));
        const auto hi = static_cast<std::size_t>(std::ceil(pos));
        return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
    };
    return {at(0.5), v.front(), v.back(), at(0.25), at(0.75)};
}

class Sim {
public:
    bool Start(const std::string& folder, const std::string& profile, const std::string& scenario) {
        log_ = folder + "/server.log";
        if (!process_.Start(
                {KEYVIO_SIM_EXE, "server", "--port", "0", "--tls-port", "0", "--tls-dir", folder,
                 "--profile", profile, "--scenario", scenario, "--threads", "8"},
                log_))
            return false;
        return ts::WaitUntil([&] {
            const std::string text = ts::ReadFile(log_);
            const auto plain = text.find("listening on ");
            const auto tls = text.find("listening tls on ");
            if (plain == std::string::npos || tls == std::string::npos) return false;
            port_ = std::atoi(text.c_str() + plain + 13);
            tlsPort_ = std::atoi(text.c_str() + tls + 17);
            return port_ > 0 && tlsPort_ > 0;
        });
    }
    void Stop() { process_.Stop(); }
    int TlsPort() const { return tlsPort_; }
    json Requests() {
        httplib::Client c("127.0.0.1", port_);
        auto res = c.Get("/_sim/requests");
        if (!res) return json::array();
        json all = json::parse(res->body, nullptr, false);
        if (all.is_object() && all.contains("requests")) all = all["requests"];
        return all.is_array() ? all : json::array();
    }
    void ClearRequests() {
        httplib::Client c("127.0.0.1", port_);
        c.Delete("/_sim/requests");
    }

private:
    ts::ChildProcess process_;
    std::string log_;
    int port_ = 0, tlsPort_ = 0;
};

// What one run left on the card and the server.
struct RunRecord {
    double insertToEndMs = 0;        // from the insertion to the launch (or the bare client's end)
    double firstCommandToEndMs = 0;  // from the card's first command to the same end
    double insertToReportMs = 0;     // from the insertion until the PC/SC service reports it
    double reportToFirstCommandMs = 0;  // from that report to the card's first command
    int commands = 0, requests = 0;
    json trace, requestLog;
};

// The wall-clock time (ns) at which the PC/SC service reports a card in `reader`, asked on a
// context of its own; 0 when it does not within the time.
long long CardReportedAt(const std::string& reader, std::chrono::milliseconds timeout) {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return 0;
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    long long at = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (SCardGetStatusChange(ctx, 1000, &rs, 1) == SCARD_S_SUCCESS) {
            rs.dwCurrentState = rs.dwEventState & ~SCARD_STATE_CHANGED;
            if (rs.dwEventState & SCARD_STATE_PRESENT) {
                at = NowNs();
                break;
            }
        }
    }
    SCardReleaseContext(ctx);
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_flow RUNS DELAY_MS PROGRAM BARE_CLIENT BROWSER_STAMP\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    const int delayMs = std::max(0, std::atoi(argv[2]));
    const std::string program = argv[3], bare = argv[4], stamp = argv[5];
    if (auto why = ts::PcscdFixture::CannotRunReason(); !why.empty()) {
        std::fprintf(stderr, "bench_flow: cannot run: %s\n", why.c_str());
        return 1;
    }
    ts::PcscdFixture pcscd({{"Keyvio Bench", kReaderPort}});
    bool started = pcscd.Start();
    for (int attempt = 0; !started && attempt < 5; ++attempt) {
        std::this_thread::sleep_for(2s);
        started = pcscd.Start();
    }
    if (!started) {
        std::fprintf(stderr, "bench_flow: pcscd: %s\n", pcscd.Error().c_str());
        return 1;
    }
    const std::string folder = pcscd.Folder(), reader = pcscd.ReaderName(0, 0);
    const std::string profile = folder + "/card.json", control = folder + "/card.sock";
    // A small card: 128-byte pages, the empty directory of the standard geometry.
    std::ofstream(profile) << json{{"pageSize", kPageSize}}.dump();
    std::ofstream(folder + "/scenario.json")
        << json{{"session", {{"sessionID", kSessionID}}}, {"requestDelayMs", delayMs}}.dump();
    Sim server;
    if (!server.Start(folder, profile, folder + "/scenario.json")) {
        std::fprintf(stderr, "bench_flow: server did not start\n");
        return 1;
    }
    const std::string origin = "https://127.0.0.1:" + std::to_string(server.TlsPort());
    const std::string ca = folder + "/ca.pem";

    std::vector<std::string> cardArgs =
        ts::SimCardCommand(kReaderPort, profile, {"--control", control});
    if (delayMs > 0) {
        cardArgs.push_back("--delay-ms");
        cardArgs.push_back(std::to_string(delayMs));
    }
    ts::CardProcess card;
    if (!card.Insert(cardArgs, kReaderPort, folder + "/card.log")) {
        std::fprintf(stderr, "bench_flow: card: %s\n", card.Error().c_str());
        return 1;
    }
    const auto ctl = [&](const std::string& line) { return ts::CardControl(control, line); };
    ctl("remove");
    if (!ts::WaitUntil([&] { return !ts::ServiceReportsCard(reader); })) {
        std::fprintf(stderr, "bench_flow: the card did not leave the reader\n");
        return 1;
    }

    unsigned long seed = 12345;
    const auto jitter = [&seed] { return (seed = seed * 6364136223846793005ULL + 1) >> 33; };
    // One insertion: clears the records, inserts, waits for `ended` to give the end time, then
    // collects what the card and the server saw and pulls the card.
    const auto runOnce = [&](const std::function<long long()>& ended, RunRecord& r) {
        ctl("trace clear");
        server.ClearRequests();
        // Watches the reader the way both clients do; started (and waiting) before the insertion.
        std::promise<void> watching;
        auto reported = std::async(std::launch::async, [&] {
            watching.set_value();
            return CardReportedAt(reader, 60s);
        });
        watching.get_future().wait();
        // A pause of its own before each insertion, so that the runs meet the reader driver's
        // polling (and the program's timers) at every phase instead of always the same one.
        std::this_thread::sleep_for(100ms + std::chrono::milliseconds(jitter() % 500));
        const long long t0 = NowNs();
        if (ctl("insert") != "ok") return false;
        long long end = 0;
        if (!ts::WaitUntil([&] { return (end = ended()) != 0; }, 60s)) return false;
        // The program may still be sending: its records are read once it has gone quiet.
        std::this_thread::sleep_for(300ms + std::chrono::milliseconds(4 * delayMs));
        r.trace = json::parse(ctl("trace"), nullptr, false);
        r.requestLog = server.Requests();
        r.commands = r.trace.is_array() ? static_cast<int>(r.trace.size()) : -1;
        r.requests = static_cast<int>(r.requestLog.size());
        r.insertToEndMs = static_cast<double>(end - t0) / 1e6;
        const long long reportedAt = reported.get();
        r.insertToReportMs = static_cast<double>(reportedAt - t0) / 1e6;
        if (r.commands > 0) {
            const double first = r.trace[0].value("ms", 0.0);
            r.firstCommandToEndMs = static_cast<double>(end) / 1e6 - first;
            r.reportToFirstCommandMs = first - static_cast<double>(reportedAt) / 1e6;
        }
        ctl("remove");
        return ts::WaitUntil([&] { return !ts::ServiceReportsCard(reader); });
    };

    // ---- the program ----
    const std::string home = folder + "/home";
    const std::string stampFile = folder + "/launches.txt";
    std::filesystem::create_directories(home + "/CardUtility");
    {
        std::ofstream ini(home + "/CardUtility/CardUtility.ini");
        ini << "[Settings]\nServerURL=" << origin << "/lbs\nSelectedReader=" << reader
            << "\nManualBrowserOverride=" << stamp << "\nManualBrowserOverrideName=bench stamp\n"
            << "UpdateURL=https://127.0.0.1:9/updates.xml\n";
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    ::setenv("KEYVIO_BENCH_STAMP", stampFile.c_str(), 1);
    ::chmod(home.c_str(), 0700);
    const std::string programLog = folder + "/program.log";
    ts::ChildProcess app;
    if (!app.Start({program}, programLog)) {
        std::fprintf(stderr, "bench_flow: %s\n", app.Error().c_str());
        return 1;
    }
    // Ready once it has connected to the reader (first attempt after 2 s); the update check
    // (after 3 s, to a closed port) is over a second later.
    if (!ts::WaitUntil([&] { return CountOf(ts::ReadFile(programLog), "Connected to: ") > 0; },
                       30s)) {
        std::fprintf(stderr, "bench_flow: the program did not get ready:\n%s\n",
                     ts::ReadFile(programLog).c_str());
        return 1;
    }
    std::this_thread::sleep_for(4s);
    std::vector<RunRecord> prog(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const std::size_t launched = Lines(ts::ReadFile(stampFile)).size();
        const bool ok = runOnce(
            [&]() -> long long {
                const auto lines = Lines(ts::ReadFile(stampFile));
                return lines.size() > launched ? std::atoll(lines.back().c_str()) : 0;
            },
            prog[static_cast<std::size_t>(i)]);
        if (!ok) {
            std::fprintf(stderr, "bench_flow: program run %d did not launch:\n%s\n", i,
                         ts::ReadFile(programLog).c_str());
            return 1;
        }
        std::this_thread::sleep_for(300ms);
    }
    app.Stop();

    seed = 12345;  // the bare client's runs get the same pauses
    // ---- the bare client: the program's first run replayed ----
    json ops = json::array();
    {
        struct Op {
            long long ms;
            int order;
            json op;
        };
        std::vector<Op> merged;
        int order = 0;
        for (const auto& t : prog[0].trace)
            merged.push_back({t.value("ms", 0LL), order++, {{"apdu", t.value("command", "")}}});
        long long lastRemote = -1;
        for (const auto& r : prog[0].requestLog) {
            const std::string query = r.value("query", "");
            const json headers = r.value("headers", json::object());
            const long long remote = r.value("remotePort", 0LL);
            merged.push_back({r.value("ms", 0LL),
                              order++,
                              {{"method", r.value("method", "GET")},
                               {"target", r.value("path", "") + (query.empty() ? "" : "?" + query)},
                               {"body", r.value("body", "")},
                               {"contentType", headers.value("Content-Type", "")},
                               {"userAgent", headers.value("User-Agent", "")},
                               {"newConnection", remote != lastRemote}}});
            lastRemote = remote;
        }
        std::stable_sort(merged.begin(), merged.end(),
                         [](const Op& a, const Op& b) { return a.ms < b.ms; });
        for (auto& m : merged) ops.push_back(m.op);
    }
    const std::string script = folder + "/bare.json";
    std::ofstream(script) << json{
        {"reader", reader},
        {"runs", runs},
        {"ca", ca},
        {"origin", origin},
        {"ops", ops}}.dump();
    const std::string bareLog = folder + "/bare.log";
    ts::ChildProcess client;
    if (!client.Start({bare, script}, bareLog)) {
        std::fprintf(stderr, "bench_flow: %s\n", client.Error().c_str());
        return 1;
    }
    std::vector<RunRecord> base(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        if (!ts::WaitUntil([&] { return CountOf(ts::ReadFile(bareLog), "waiting") > i; })) {
            std::fprintf(stderr, "bench_flow: bare client not waiting:\n%s\n",
                         ts::ReadFile(bareLog).c_str());
            return 1;
        }
        const bool ok = runOnce(
            [&]() -> long long {
                const std::string text = ts::ReadFile(bareLog);
                if (CountOf(text, "fail ") > 0) return -1;
                std::vector<std::string> done;
                for (const auto& l : Lines(text))
                    if (l.rfind("done ", 0) == 0) done.push_back(l);
                return static_cast<int>(done.size()) > i ? std::atoll(done.back().c_str() + 5) : 0;
            },
            base[static_cast<std::size_t>(i)]);
        if (!ok || base[static_cast<std::size_t>(i)].insertToEndMs < 0) {
            std::fprintf(stderr, "bench_flow: bare run %d failed:\n%s\n", i,
                         ts::ReadFile(bareLog).c_str());
            return 1;
        }
        std::this_thread::sleep_for(300ms);
    }
    client.Stop();
    card.Remove();
    server.Stop();

    // ---- figures ----
    // The minimum of the flow on this card (see bench/README.md): five configuration reads
    // (serial number, issuer code, CMC code, page size, attempt counter), the selection of zone 0,
    // the directory's 4-byte header and then its E + 1 bytes in reads of at most 128 bytes, the
    // termination mark, the clearing of the encryption; and the requests fail-over list, card
    // session, card information, the zone selection told to the server, directory upload.
    const int dirBytes = 0x7F + 1;  // E of the empty directory of a 128-byte-page card
    const int minCommands = 5 + 1 + 1 + (dirBytes + 127) / 128 + 1 + 1;
    const int minRequests = 5;
    std::printf(
        "ms per run: insert>end = insert>reported (PC/SC service) + reported>first "
        "command + first command>end; end = launch (program) or last answer (bare)\n");
    std::printf(
        "run  program: insert>end  >reported  >1st-cmd  1st-cmd>end cmds reqs | bare: "
        "insert>end  >reported  >1st-cmd  1st-cmd>end cmds reqs\n");
    std::vector<double> pw, pf, bw, bf, pr, br, pc, bc;
    for (int i = 0; i < runs; ++i) {
        const auto& p = prog[static_cast<std::size_t>(i)];
        const auto& b = base[static_cast<std::size_t>(i)];
        std::printf(
            "%3d  %19.1f %10.1f %9.1f %12.1f %4d %4d | %16.1f %10.1f %9.1f %12.1f %4d %4d\n", i,
            p.insertToEndMs, p.insertToReportMs, p.reportToFirstCommandMs, p.firstCommandToEndMs,
            p.commands, p.requests, b.insertToEndMs, b.insertToReportMs, b.reportToFirstCommandMs,
            b.firstCommandToEndMs, b.commands, b.requests);
        pw.push_back(p.insertToEndMs);
        pf.push_back(p.firstCommandToEndMs);
        bw.push_back(b.insertToEndMs);
        bf.push_back(b.firstCommandToEndMs);
        pr.push_back(p.insertToReportMs);
        br.push_back(b.insertToReportMs);
        pc.push_back(p.reportToFirstCommandMs);
        bc.push_back(b.reportToFirstCommandMs);
    }
    const auto show = [](const char* what, const std::vector<double>& v) {
        const Stats s = StatsOf(v);
        std::printf("summary %-32s median %7.1f ms  quartiles %7.1f-%7.1f  range %7.1f-%7.1f\n",
                    what, s.median, s.p25, s.p75, s.min, s.max);
        return s.median;
    };
    const double pm = show("program insert>launch", pw);
    const double bm = show("bare insert>end", bw);
    show("program insert>reported", pr);
    show("bare insert>reported", br);
    const double pcm = show("program reported>first-command", pc);
    const double bcm = show("bare reported>first-command", bc);
    const double pfm = show("program first-command>launch", pf);
    const double bfm = show("bare first-command>end", bf);
    const auto& p0 = prog[0];
    std::printf("program's first run, in order:");
    for (const auto& op : ops)
        std::printf(" %s", op.contains("apdu")
                               ? op["apdu"].get<std::string>().c_str()
                               : (op["method"].get<std::string>() + " " +
                                  op["target"].get<std::string>().substr(
                                      0, op["target"].get<std::string>().find('?')) +
                                  (op["newConnection"].get<bool>() ? " (new connection)" : ""))
                                     .c_str());
    std::printf("\n");
    std::printf(
        "summary commands %d (minimum %d, ratio %.2f)  requests %d (minimum %d, ratio %.2f)\n",
        p0.commands, minCommands, double(p0.commands) / minCommands, p0.requests, minRequests,
        double(p0.requests) / minRequests);
    std::printf(
        "summary wall ratio at the median: insert>launch %.3fx  reported>launch %.3fx  "
        "first-command>launch %.3fx\n",
        pm / bm, (pcm + pfm) / (bcm + bfm), pfm / bfm);
    if (delayMs > 0) {
        const double bound = 1.10 * (p0.requests * delayMs + p0.commands * delayMs);
        const double undelayed = std::getenv("BENCH_BARE_UNDELAYED_MS")
                                     ? std::atof(std::getenv("BENCH_BARE_UNDELAYED_MS"))
                                     : 0.0;
        std::printf(
            "summary delay %d ms: program median %.1f ms, limit 1.10 x (%d + %d) x %d + "
            "bare %.1f = %.1f ms: %s\n",
            delayMs, pm, p0.requests, p0.commands, delayMs, undelayed, bound + undelayed,
            pm <= bound + undelayed ? "within" : "OVER");
    }
    std::printf("summary-bare-median %.1f\n", bm);
    return 0;
}
