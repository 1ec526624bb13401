// The real program (keyvio-utility) asked to end while the renewal's try-again countdown is up on
// the user-interface thread (the server answers /sc/autorenew with 503) and a card transaction of
// the page waits for the same server: by the page's shut-down command, SIGTERM and SIGINT. The
// countdown closes as if cancelled, the flows under it unwind, and the program ends with status
// 0 within 5 s. The countdown holds no server lock: the page's transaction is sent meanwhile.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "renewal/HardwareKey.h"
#include "server/Bytes.h"
#include "support/PcscdFixture.h"
#include "support/RenewalFile.h"
#include "support/SimServerProcess.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kReaderPort = 21860;  // a port of its own, away from the other card tests
constexpr int kLocalPort = 18500;

enum class End { PageShutDown, Sigterm, Sigint };

struct EndCase {
    const char* name;
    End end;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class EndInDialog : public ::testing::TestWithParam<EndCase> {};

int Local(const std::string& query) {
    httplib::Client c("127.0.0.1", kLocalPort);
    c.set_read_timeout(5, 0);
    auto r = c.Get(("/?" + query).c_str());
    return r ? r->status : -1;
}

// Renewal settings for this machine that ask for a renewal at once.
std::string RenewNowFile() {
    renewaltest::RenewalSettings s;
    s.secret = "end-test-secret!";
    s.hardwareKey = *keyvio::HexToBytes(keyvio::HardwareKey());
    s.immediately = true;
    return keyvio::BytesToHex(renewaltest::RenewalFileBytes(s));
}

TEST_P(EndInDialog, RenewalCountdownUpAndATransactionWaitingEndsWithinFiveSeconds) {
    if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty()) GTEST_SKIP() << why;
    testsupport::PcscdFixture pcscd({{"Keyvio EndDlg", kReaderPort}});
    ASSERT_TRUE(pcscd.Start()) << pcscd.Error();
    const std::string folder = pcscd.Folder();
    const std::string profile = folder + "/card.json";
    std::ofstream(profile) << json{{"serial", "K000000014"},
                                   {"pageSize", 1024},
                                   {"files",
                                    json::array({{{"type", 3}, {"data", "0102030405"}},
                                                 {{"type", 73}, {"data", RenewNowFile()}}})}}
                                  .dump();
    const json scenario{
        {"autoRenew", {{"transactionID", "AR1"}}},
        {"transactions",
         json::array({{{"id", "7"},
                       {"records",
                        json::array({json::array({"BT", "Start"}), json::array({"ET", "Done"})})}},
                      {{"id", "AR1"},
                       {"onRequestOnly", true},
                       {"records", json::array({json::array({"BT", "Renew"}),
                                                json::array({"ET", "Renewed"})})}}})},
        {"force", json::array({{{"path", "/sc/autorenew"}, {"kind", "status"}, {"status", 503}}})}};
    std::ofstream(folder + "/scenario.json") << scenario.dump();
    testsupport::SimServerProcess server;
    ASSERT_TRUE(
        server.Start(folder, {"--profile", profile, "--scenario", folder + "/scenario.json"}))
        << server.LogText();

    fs::create_directories(folder + "/CardUtility");
    std::ofstream(folder + "/CardUtility/CardUtility.ini")
        << "[Settings]\nServerURL=" << server.Base() << "\nServerPort=" << kLocalPort
        << "\nSelectedReader=" << pcscd.ReaderName(0, 0)
        << "\nManualBrowserOverride=/bin/true\nManualBrowserOverrideName=none\n";
    testsupport::CardProcess card;
    ASSERT_TRUE(card.Insert(testsupport::SimCardCommand(kReaderPort, profile), kReaderPort,
                            folder + "/card.log"))
        << card.Error();

    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testsupport::ChildProcess program;
    const std::string log = folder + "/program.log";
    ASSERT_TRUE(program.Start({KEYVIO_UTILITY_EXE}, log)) << program.Error();

    // The page asks for the renewal once the program has the card session; the renewal is due
    // at once and its request gets 503: the countdown is up on the user-interface thread.
    std::string sid;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            const auto sids = server.SessionIDs();
            if (sids.empty()) return false;
            sid = sids.back();
            return Local("Action=AutoRenewBit&Type=Submit&SID=" + sid) == 200;
        },
        30s))
        << testsupport::ReadFile(log);
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return !server.Requests("/sc/autorenew").empty(); }, 20s))
        << testsupport::ReadFile(log);
    std::this_thread::sleep_for(300ms);
    // The page's transaction now needs the server too.
    EXPECT_EQ(Local("Action=CardTransactionBit&Type=Submit&SID=" + sid), 200);
    // The countdown holds no server lock: the transaction is asked for while it is up.
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return !server.Requests("/sc/cardtransaction").empty(); }, 3s))
        << "the page's transaction never reached the server while the countdown was up";
    ASSERT_EQ(server.Requests("/sc/autorenew").size(), 1u) << "the countdown has ended already";

    const auto asked = std::chrono::steady_clock::now();
    switch (GetParam().end) {
        case End::PageShutDown:
            EXPECT_EQ(Local("Action=ShutDown&Type=Submit&SID=" + sid), 200);
            break;
        case End::Sigterm:
            ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
            break;
        case End::Sigint:
            ASSERT_EQ(::kill(program.Pid(), SIGINT), 0);
            break;
    }
    const bool ended = testsupport::WaitUntil([&] { return !program.Running(); }, 15s);
    const auto took = std::chrono::steady_clock::now() - asked;
    if (!ended) program.Kill();
    ASSERT_TRUE(ended) << "still running 15 s later\n" << testsupport::ReadFile(log);
    EXPECT_LT(took, 5s) << testsupport::ReadFile(log);
    const int status = program.ExitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << testsupport::ReadFile(log);
    // The cancelled countdown asked for no further attempt.
    EXPECT_EQ(server.Requests("/sc/autorenew").size(), 1u);

    card.Remove();
    server.Stop();
    pcscd.Stop();
}

INSTANTIATE_TEST_SUITE_P(Ends, EndInDialog,
                         ::testing::Values(EndCase{"PageShutDown", End::PageShutDown},
                                           EndCase{"Sigterm", End::Sigterm},
                                           EndCase{"Sigint", End::Sigint}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
