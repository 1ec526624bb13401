// The real program (keyvio-utility) asked to end while the renewal's try-again countdown is up on
// the user-interface thread (the server answers /sc/autorenew with 503) and a card transaction of
// the page waits for the same server: by the page's shut-down command, SIGTERM and SIGINT. The
// countdown closes as if cancelled, the flows under it unwind, and the program ends with status
// 0 within 5 s. The countdown holds no server lock: the page's transaction is sent meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/PcscdFixture.h"
#include "support/ProgramRun.h"
#include "support/RenewNowCard.h"
#include "support/SimServerProcess.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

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
    return testsupport::LocalRequest(kLocalPort, query);
}

TEST_P(EndInDialog, RenewalCountdownUpAndATransactionWaitingEndsWithinFiveSeconds) {
    if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty()) GTEST_SKIP() << why;
    testsupport::PcscdFixture pcscd({{"Keyvio EndDlg", kReaderPort}});
    ASSERT_TRUE(pcscd.Start()) << pcscd.Error();
    const std::string folder = pcscd.Folder();
    const std::string profile = folder + "/card.json";
    std::ofstream(profile) << testsupport::RenewNowProfile().dump();
    testsupport::SimServerProcess server;
    ASSERT_TRUE(testsupport::StartServerWithScenario(server, folder, profile,
                                                     testsupport::RenewalScenario("/sc/autorenew")))
        << server.LogText();

    testsupport::WriteProgramSettings(folder, server.Base(), kLocalPort, pcscd.ReaderName(0, 0),
                                      testsupport::kNoBrowserSettings);
    testsupport::CardProcess card;
    ASSERT_TRUE(card.Insert(testsupport::SimCardCommand(kReaderPort, profile), kReaderPort,
                            folder + "/card.log"))
        << card.Error();

    testsupport::ChildProcess program;
    const std::string log = folder + "/program.log";
    ASSERT_TRUE(testsupport::StartProgram(program, KEYVIO_UTILITY_EXE, folder, log))
        << program.Error();

    // The page asks for the renewal once the program has the card session; the renewal is due
    // at once and its request gets 503: the countdown is up on the user-interface thread.
    std::string sid;
    ASSERT_TRUE(testsupport::SendOnceInSession(server, kLocalPort,
                                               "Action=AutoRenewBit&Type=Submit&SID=", sid, 30s))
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
    const testsupport::ProgramEnded end = testsupport::WaitForEnd(program, asked, 15s);
    ASSERT_TRUE(end.ended) << "still running 15 s later\n" << testsupport::ReadFile(log);
    EXPECT_LT(end.took, 5s) << testsupport::ReadFile(log);
    EXPECT_TRUE(testsupport::ExitedWithZero(end.status))
        << "wait status " << end.status << "\n"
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
