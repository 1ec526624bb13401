// The real program (keyvio-utility) ended while a card transaction waits for a slow server: by
// the card-manager page's shut-down command and by a termination signal from the desktop
// session. The program must end by itself, at once and with status 0, and the card must hold
// what it held before the transaction began.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/PcscdFixture.h"
#include "support/ProgramRun.h"
#include "support/SimServerProcess.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr uint16_t kReaderPort = 21840;  // a port of its own, away from the other card tests
// Written into the program's settings and used by the requests sent to it, so both sides must take
// it from here.
constexpr int kLocalPort = 18490;

enum class End { PageShutDown, TerminationSignal };

struct EndCase {
    const char* name;
    End end;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the struct's raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgramEnd : public ::testing::TestWithParam<EndCase> {};

// Asks the running card process for its state through the control path. Parsing is told not to
// throw, so an unreadable reply gives a discarded value, which is not an object, and the result is
// a null json, as it is when the zones are absent. Two failed reads would compare equal, so a
// caller must check the first one before comparing.
json CardZones(const std::string& control) {
    const json state = json::parse(testsupport::CardControl(control, "state"), nullptr, false);
    if (!state.is_object() || !state.contains("profile")) return {};
    return state["profile"].value("zones", json());
}

int Local(const std::string& query) {
    return testsupport::LocalRequest(kLocalPort, query);
}

TEST_P(ProgramEnd, DuringASlowFileDownloadEndsAtOnceWithTheCardUnchanged) {
    if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty()) GTEST_SKIP() << why;
    testsupport::PcscdFixture pcscd({{"Keyvio End", kReaderPort}});
    ASSERT_TRUE(pcscd.Start()) << pcscd.Error();
    const std::string folder = pcscd.Folder();
    const std::string profile = folder + "/card.json";
    const std::string control = folder + "/card.ctl";
    // The temporary stream is destroyed at the end of this statement, so the profile is flushed
    // and closed before the server and the card process are given its path.
    std::ofstream(profile) << json{{"serial", "K000000007"},
                                   {"pageSize", 1024},
                                   {"files", json::array({{{"type", 3}, {"data", "0102030405"}}})}}
                                  .dump();
    // One transaction whose file download the server answers only after a minute.
    const json scenario{
        {"transactions", json::array({{{"id", "7"},
                                       {"records", json::array({json::array({"BT", "Start"}),
                                                                json::array({"PF", "Saving"}),
                                                                json::array({"ET", "Done"})})}}})},
        {"putFiles",
         {{"7", json::array({{{"type", 73},
                              {"fatIndex", -1},
                              {"statusMessage", "Saving"},
                              {"dataHex", std::string(64, 'A')}}})}}},
        {"force", json::array({{{"path", "/sc/putfile"}, {"kind", "delay"}, {"delayMs", 60000}}})}};
    testsupport::SimServerProcess server;
    ASSERT_TRUE(testsupport::StartServerWithScenario(server, folder, profile, scenario))
        << server.LogText();

    testsupport::WriteProgramSettings(folder, server.Base(), kLocalPort, pcscd.ReaderName(0, 0),
                                      testsupport::kNoBrowserSettings);
    testsupport::CardProcess card;
    ASSERT_TRUE(
        card.Insert(testsupport::SimCardCommand(kReaderPort, profile, {"--control", control}),
                    kReaderPort, folder + "/card.log"))
        << card.Error();
    // Taken before the program starts, so nothing the program does to the card can already be in
    // the snapshot.
    const json before = CardZones(control);
    ASSERT_TRUE(before.is_array() && !before.empty());

    testsupport::ChildProcess program;
    const std::string log = folder + "/program.log";
    ASSERT_TRUE(testsupport::StartProgram(program, KEYVIO_UTILITY_EXE, folder, log))
        << program.Error();

    // The page starts the transaction once the program has the card session.
    std::string sid;
    ASSERT_TRUE(testsupport::SendOnceInSession(
        server, kLocalPort, "Action=CardTransactionBit&Type=Submit&SID=", sid, 30s))
        << testsupport::ReadFile(log);
    // Once the request is recorded, the program is waiting inside the delayed answer. Ending it
    // sooner could miss the download altogether.
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return !server.Requests("/sc/putfile").empty(); }, 20s))
        << testsupport::ReadFile(log);

    // Read before the end is asked for, so the time the request itself takes counts too.
    const auto asked = std::chrono::steady_clock::now();
    if (GetParam().end == End::PageShutDown) {
        EXPECT_EQ(Local("Action=ShutDown&Type=Submit&SID=" + sid), 200);
    } else {
        ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
    }
    // The server holds its answer for 60 s, so a program that waited for the download would
    // overrun these 10 s.
    const testsupport::ProgramEnded end = testsupport::WaitForEnd(program, asked, 10s);
    ASSERT_TRUE(end.ended) << "still running 10 s later\n" << testsupport::ReadFile(log);
    // A process killed by an unhandled SIGTERM also ends quickly, but its wait status then records
    // the signal and not a normal exit with 0.
    EXPECT_TRUE(testsupport::ExitedWithZero(end.status))
        << "wait status " << end.status << "\n"
        << testsupport::ReadFile(log);
    EXPECT_LT(end.took, 10s);
    // The card process must still be running to answer, so this comes before the card is removed.
    EXPECT_EQ(CardZones(control), before) << "the card was written";
    EXPECT_TRUE(server.Requests("/sc/cardtransaction").size() == 1u)
        << "no transaction asked for after the end";

    // Taken down in the reverse of the order they were started.
    card.Remove();
    server.Stop();
    pcscd.Stop();
}

// The last argument makes the suffix of each test name, as in
// Ends/ProgramEnd.DuringASlowFileDownloadEndsAtOnceWithTheCardUnchanged/PageShutDown, so case
// names must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(Ends, ProgramEnd,
                         ::testing::Values(EndCase{"PageShutDown", End::PageShutDown},
                                           EndCase{"TerminationSignal", End::TerminationSignal}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
