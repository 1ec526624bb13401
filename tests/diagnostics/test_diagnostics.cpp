// The diagnostics report: each fault in turn makes its own line fail with what to do, and the
// checks that need it are skipped. PC/SC through the scripted library; the server is the
// simulator over HTTP and HTTPS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "card/CardState.h"
#include "card/HeldState.h"
#include "controller/BrowserPolicy.h"
#include "controller/Diagnostics.h"
#include "support/SimServerProcess.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
#include "support/FakePCSC.h"
#include "support/TestHome.h"

using namespace keyvio;

namespace {

constexpr const char* kReader = "ACME SCR 3310 00 00";
constexpr const char* kKeyvioATR = "3BB2110010800001";

// Zone 0 of a small card: 4 entries after the header, bytes per sector 32, 15 zones of 4
// sectors; the last-in-use offset 8 covers the first two entries only, so the third (which
// names a file) is not counted.
const std::string kDirectory = "0B20F308" "1049" "11FF" "124A" "FFFF";

// A card that answers zone selection and reads of zone 0 from `zone0` (hex).
void AnswerZone0(const std::string& zone0) {
    fakepcsc::SetTransmitHandler([zone0](const std::string& apdu) -> std::string {
        if (apdu == "00B40300") return "9000";
        if (apdu.size() == 10 && apdu.compare(0, 4, "00B2") == 0) {
            const std::size_t address = std::stoul(apdu.substr(4, 4), nullptr, 16);
            const std::size_t length = std::stoul(apdu.substr(8, 2), nullptr, 16);
            if ((address + length) * 2 > zone0.size()) return "6B00";
            return zone0.substr(address * 2, length * 2) + "9000";
        }
        return "6D00";
    });
}

using testsupport::FreeLoopbackPort;

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        fakepcsc::Reset();
        fakepcsc::SetReaders({kReader});
        fakepcsc::SetCard(kKeyvioATR);
        AnswerZone0(kDirectory);
        Settings().setSelectedReader("");
        Settings().setServerURL("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/lbs");
        Settings().setFailOverServers({});
        Settings().setServerPort(FreeLoopbackPort());
        options.connectTimeout = std::chrono::milliseconds(2000);
        options.readTimeout = std::chrono::milliseconds(2000);
        // The browsers of this machine and their policies are no part of these checks.
        options.browserPlaces = std::make_shared<const std::vector<BrowserPolicyPlace>>();
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    const DiagnosticCheck& Check(const DiagnosticReport& r, const char* title) {
        const DiagnosticCheck* c = r.find(title);
        if (!c) {
            static DiagnosticCheck missing{"missing", CheckOutcome::skipped, "", ""};
            ADD_FAILURE() << "no check " << title << " in\n" << r.text();
            return missing;
        }
        return *c;
    }
    DiagnosticsOptions options;
};

struct PcscFault {
    const char* name;
    std::function<void()> inject;
    const char* failing;        // the check that fails
    const char* verdictPart;    // in its verdict
    const char* advicePart;     // in its advice
    std::vector<const char*> skipped;  // checks after it that are skipped
};

TEST_F(Diagnostics, EachCardSideFaultFailsItsOwnLineAndSaysWhatToDo) {
    const std::vector<PcscFault> faults = {
        {"no service", [] { fakepcsc::SetServiceAvailable(false); }, kCheckService,
         "Not reachable (0x8010001D)", "pcscd",
         {kCheckReaders, kCheckSelectedReader, kCheckCard, kCheckDirectory}},
        {"no reader", [] { fakepcsc::SetReaders({}); }, kCheckReaders, "No card reader",
         "Plug in the card reader", {kCheckSelectedReader, kCheckCard, kCheckDirectory}},
        {"chosen reader gone", [] { Settings().setSelectedReader("Other Reader 00 00"); },
         kCheckSelectedReader, "\"Other Reader 00 00\" is not attached", "Select Smart Card Reader",
         {}},
        {"no card",
         [] {
             fakepcsc::SetCard("");
             fakepcsc::PushStatusChange(SCARD_STATE_EMPTY);
         },
         kCheckCard, "No card in", "Insert the Keyvio", {kCheckDirectory}},
        {"mute card", [] { fakepcsc::PushStatusChange(SCARD_STATE_PRESENT | SCARD_STATE_MUTE); },
         kCheckCard, "does not answer", "insert it again", {kCheckDirectory}},
        {"wrong ATR", [] { fakepcsc::SetCard("3B021450"); }, kCheckCard,
         "3B021450 is not a Keyvio's", "Insert a Keyvio card", {kCheckDirectory}},
        {"zone refused",
         [] {
             fakepcsc::SetTransmitHandler([](const std::string&) { return std::string("6A00"); });
         },
         kCheckDirectory, "refused to select user zone 0", "card reader", {}},
        {"bad header", [] { AnswerZone0("FF20F308"); }, kCheckDirectory,
         "end-of-directory offset 255", "set up again", {}},
        {"directory cut short", [] { AnswerZone0("0B20F3081049"); }, kCheckDirectory,
         "stopped answering", "insert it again", {}},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        SetUp();
        f.inject();
        DiagnosticReport report = RunDiagnostics(options);
        const DiagnosticCheck& c = Check(report, f.failing);
        EXPECT_EQ(c.outcome, CheckOutcome::fail) << report.text();
        EXPECT_NE(c.verdict.find(f.verdictPart), std::string::npos) << c.verdict;
        EXPECT_NE(c.advice.find(f.advicePart), std::string::npos) << c.advice;
        for (const char* s : f.skipped)
            EXPECT_EQ(Check(report, s).outcome, CheckOutcome::skipped) << s;
        // Only the line at fault (and the server, which is down in this fixture) fails.
        for (const auto& other : report.checks) {
            if (other.title != f.failing && other.title != std::string(kCheckServer) &&
                other.title != std::string(kCheckClock)) {
                EXPECT_NE(other.outcome, CheckOutcome::fail) << other.title << ": "
                                                              << other.verdict;
            }
        }
        EXPECT_FALSE(report.allPassed());
        fakepcsc::SetServiceAvailable(true);
    }
    // The report's own context is always released.
    EXPECT_EQ(fakepcsc::OpenContexts(), 0);
}

TEST_F(Diagnostics, AGoodCardShowsItsReaderATRAndDirectoryGeometry) {
    Settings().setSelectedReader(kReader);
    DiagnosticReport report = RunDiagnostics(options);
    EXPECT_EQ(Check(report, kCheckService).outcome, CheckOutcome::pass);
    EXPECT_EQ(Check(report, kCheckReaders).verdict, kReader);
    EXPECT_EQ(Check(report, kCheckSelectedReader).outcome, CheckOutcome::pass);
    const DiagnosticCheck& card = Check(report, kCheckCard);
    EXPECT_EQ(card.outcome, CheckOutcome::pass);
    EXPECT_NE(card.verdict.find(kKeyvioATR), std::string::npos);
    const DiagnosticCheck& dir = Check(report, kCheckDirectory);
    EXPECT_EQ(dir.outcome, CheckOutcome::pass) << dir.verdict;
    EXPECT_NE(dir.verdict.find("15 zones of 4 sectors of 32 bytes; 1 of 4 entries in use"),
              std::string::npos)
        << dir.verdict;
    EXPECT_EQ(fakepcsc::OpenContexts(), 0);
}

TEST_F(Diagnostics, InsideTheProgramTheClearReadForgetsTheProgramsZoneAndAuthentication) {
    // What the program holds before the report, and how the card answers the crypto reset.
    struct Case {
        const char* name;
        bool authenticated;  // the program authenticated zone 3 for writing
        bool stateUnknown;   // the program does not know the card's encryption state
        const char* resetReply;
        bool knownAfter;  // the program knows the encryption state after the report
    };
    const std::vector<Case> cases = {
        {"authenticated", true, false, "9000", true},
        {"state unknown", false, true, "9000", true},
        {"state unknown, reset refused", false, true, "6F00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.insideProgram = true;
        HeldCardState().encryptionCleared();
        if (c.stateUnknown) HeldCardState().markEncryptionUnknown();
        CurrentUserZone = 3;
        if (c.authenticated) HeldCardState().authenticatedFor(3);
        std::vector<std::string> sent;
        const std::string resetReply = c.resetReply;
        fakepcsc::SetTransmitHandler([&sent, resetReply](const std::string& apdu) -> std::string {
            sent.push_back(apdu);
            if (apdu == "00B80000") return resetReply;
            if (apdu == "00B40300") return "9000";
            if (apdu == "00B2000004") return "0B20F3089000";
            if (apdu == "00B200000C") return kDirectory + "9000";
            return "6D00";
        });
        DiagnosticReport report = RunDiagnostics(options);
        EXPECT_EQ(Check(report, kCheckDirectory).outcome, CheckOutcome::pass) << report.text();
        // Encryption off before the clear read; the program selects and authenticates again.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), "00B80000");
        EXPECT_EQ(CurrentUserZone.load(), -1);
        EXPECT_EQ(AuthenticatedZone.load(), -1);
        EXPECT_EQ(AuthenticatedAccessMode.load(), amNull);
        EXPECT_EQ(HeldCardState().encryptionKnown(), c.knownAfter);
    }
    HeldCardState().encryptionCleared();
}

TEST_F(Diagnostics, ServerDownThenFailOverServerAnswers) {
    testsupport::SimServerProcess sim;
    ASSERT_TRUE(sim.Start(testsupport::PrivateHomeFolder()));
    const std::string down = Settings().serverURL();
    DiagnosticReport report = RunDiagnostics(options);
    const DiagnosticCheck& failed = Check(report, kCheckServer);
    EXPECT_EQ(failed.outcome, CheckOutcome::fail);
    EXPECT_NE(failed.verdict.find(down), std::string::npos) << failed.verdict;
    EXPECT_NE(failed.advice.find("network connection"), std::string::npos) << failed.advice;

    Settings().setFailOverServers({"not a url", sim.Base()});
    report = RunDiagnostics(options);
    const DiagnosticCheck& ok = Check(report, kCheckServer);
    EXPECT_EQ(ok.outcome, CheckOutcome::pass) << ok.verdict;
    EXPECT_NE(ok.verdict.find(sim.Base() + " (fail-over server 1) answered"), std::string::npos)
        << ok.verdict;
    EXPECT_NE(ok.verdict.find("\"not a url\" is not a web address"), std::string::npos);
}

TEST_F(Diagnostics, ServerCertificateNameAndExpiryOrItsWrongName) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        CheckOutcome outcome;
        const char* part;
    };
    const std::vector<Case> cases = {
        {"right name", {}, CheckOutcome::pass, "certificate 127.0.0.1, expires "},
        {"wrong name", {"--cert-cn", "cards.elsewhere.example"}, CheckOutcome::fail,
         "not valid for its name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = testsupport::PrivateHomeFolder() + "/tls-" + c.name[0];
        ::mkdir(dir.c_str(), 0700);
        std::vector<std::string> args{"--tls", "--tls-dir", dir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testsupport::SimServerProcess sim;
        ASSERT_TRUE(sim.Start(dir, args));
        setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
        Settings().setServerURL("https://127.0.0.1:" + std::to_string(sim.Port()) + "/lbs");
        DiagnosticReport report = RunDiagnostics(options);
        const DiagnosticCheck& server = Check(report, kCheckServer);
        EXPECT_EQ(server.outcome, c.outcome) << server.verdict;
        EXPECT_NE((server.verdict + server.advice).find(c.part), std::string::npos)
            << server.verdict << " / " << server.advice;
    }
}

TEST_F(Diagnostics, LoopbackPortFreeOrTakenByAnotherProgram) {
    DiagnosticReport report = RunDiagnostics(options);
    EXPECT_EQ(Check(report, kCheckLoopback).outcome, CheckOutcome::pass)
        << Check(report, kCheckLoopback).verdict;

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(Settings().serverPort()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    report = RunDiagnostics(options);
    ::close(fd);
    // The program moves on to the next free port by itself: no fault, and who holds it.
    const DiagnosticCheck& taken = Check(report, kCheckLoopback);
    EXPECT_EQ(taken.outcome, CheckOutcome::pass) << taken.verdict;
    EXPECT_NE(taken.verdict.find("is taken by"), std::string::npos) << taken.verdict;
    EXPECT_NE(taken.verdict.find("moves on to the next free port"), std::string::npos);

    // Inside the program: its own server must be bound.
    options.insideProgram = true;
    options.loopbackPort = -1;
    EXPECT_EQ(Check(RunDiagnostics(options), kCheckLoopback).outcome, CheckOutcome::fail);
}

TEST_F(Diagnostics, SettingsFileWritableOrNot) {
    const std::string path = SettingsFileName();
    DiagnosticReport report = RunDiagnostics(options);
    EXPECT_EQ(Check(report, kCheckSettings).outcome, CheckOutcome::pass);
    EXPECT_NE(Check(report, kCheckSettings).verdict.find(path), std::string::npos);

    ASSERT_TRUE(SaveSettingsFile(Settings()));
    ::chmod(path.c_str(), 0400);
    report = RunDiagnostics(options);
    ::chmod(path.c_str(), 0600);
    const DiagnosticCheck& c = Check(report, kCheckSettings);
    if (::geteuid() == 0) {
        // root writes through any mode bits: access() says so, and so does the report.
        EXPECT_EQ(c.outcome, CheckOutcome::pass);
    } else {
        EXPECT_EQ(c.outcome, CheckOutcome::fail);
        EXPECT_NE(c.advice.find("chmod u+w"), std::string::npos);
    }
    ::unlink(path.c_str());
    ::mkdir(path.c_str(), 0700);  // a folder where the file should be
    report = RunDiagnostics(options);
    ::rmdir(path.c_str());
    EXPECT_EQ(Check(report, kCheckSettings).outcome, CheckOutcome::fail);
}

TEST_F(Diagnostics, ClockOffsetFromTheSessionsServerTime) {
    struct Case {
        double offsetSeconds;  // local clock ahead of the server by this much
        CheckOutcome outcome;
    };
    for (const Case& c : {Case{12, CheckOutcome::pass}, Case{-3600, CheckOutcome::fail}}) {
        auto session = std::make_shared<TCardSession>();
        const std::chrono::seconds zone(2 * 3600);  // local = universal + 2 h
        session->baseTime = 46000.5;
        session->gmtTime = 46000.5 - (2 * 3600 + c.offsetSeconds) / 86400.0;
        EXPECT_NEAR(SessionClockOffsetSeconds(*session, zone), c.offsetSeconds, 0.01);

        // The report uses the local zone of this machine.
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        session->gmtTime = 46000.5 - (local.tm_gmtoff + c.offsetSeconds) / 86400.0;
        options.session = session;
        const DiagnosticReport report = RunDiagnostics(options);
        const DiagnosticCheck& clock = Check(report, kCheckClock);
        EXPECT_EQ(clock.outcome, c.outcome) << clock.verdict;
        EXPECT_NE(clock.verdict.find("card session"), std::string::npos);
    }
}

TEST(DiagnosticsText, DirectoryDecodingAndSecretsAndTheReportLayout) {
    struct Dir {
        std::string hex;
        bool valid;
        int inUse;
    };
    for (const Dir& d : {Dir{kDirectory, true, 1}, Dir{"0720F30610491149", true, 1},
                         Dir{"0720F30810491149", true, 2}, Dir{"0320F300", false, 0},
                         Dir{"0720000810491149", false, 0}, Dir{"0B20F308", false, 0}}) {
        SCOPED_TRACE(d.hex);
        DirectoryHeaderInfo info = DecodeDirectory(fakepcsc::FromHex(d.hex));
        EXPECT_EQ(info.valid, d.valid) << info.problem;
        if (d.valid) {
            EXPECT_EQ(info.inUse, d.inUse);
        }
    }
    EXPECT_EQ(ShortenSecret("0123456789abcdef"), "012345\xE2\x80\xA6");
    EXPECT_EQ(ShortenSecret("short"), "sh\xE2\x80\xA6");
    EXPECT_EQ(ShortenURLCredentials("https://user:pw@host.example/lbs"), "https://...@host.example/lbs");
    EXPECT_EQ(ShortenURLCredentials("https://host.example/a@b"), "https://host.example/a@b");

    DiagnosticReport r;
    r.checks = {{"A", CheckOutcome::pass, "fine.", ""}, {"B", CheckOutcome::fail, "broken.", "Fix B."}};
    EXPECT_EQ(r.text(), "PASS  A: fine.\nFAIL  B: broken.\n      What to do: Fix B.\n");
    EXPECT_FALSE(r.allPassed());
    r.checks.pop_back();
    EXPECT_TRUE(r.allPassed());
}

}  // namespace
