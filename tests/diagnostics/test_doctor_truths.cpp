// The diagnostics report checks what it names: the clock against the server's refusal of the
// card session, the settings file as the user's own processes can use it (run as an ordinary
// user: root reads and writes through any mode bits), and a taken loopback port as the program
// meets it (it moves on to the next free port) with whose program holds it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "controller/BrowserPolicy.h"
#include "controller/Diagnostics.h"
#include "platform/Platform.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
#include "support/FakePCSC.h"
#include "support/SimServerProcess.h"
#include "support/TestHome.h"

using namespace keyvio;

namespace {

constexpr const char* kReader = "ACME SCR 3310 00 00";
// Used as both user and group id. Only root can switch to it or give files to it, so each use
// stands behind a geteuid() == 0 check.
constexpr uid_t kNobody = 65534;

using testsupport::FreeLoopbackPort;

// A Keyvio whose identity reads answer: serial, issuer and CMC codes; zone 0 readable.
void AnswerAsAKeyvio() {
    // Commands and answers are hex text, two digits a byte. An answer is the data followed by the
    // status: 9000 for success, 6D00 for a command not handled here.
    fakepcsc::SetTransmitHandler([](const std::string& apdu) -> std::string {
        if (apdu == "00B6001907")
            return "41000000010203"
                   "9000";
        if (apdu == "00B6004010") return std::string(32, '1') + "9000";
        if (apdu == "00B6000C02")
            return "0102"
                   "9000";
        if (apdu == "00B40300") return "9000";
        // A read is five bytes: 00B2, a two-byte address and a one-byte length. So 00B2000404 asks
        // for 4 bytes from address 4 and gets 104911FF9000.
        if (apdu.size() == 10 && apdu.rfind("00B2", 0) == 0) {
            const std::string zone0 =
                "0B20F308"
                "1049"
                "11FF"
                "124A"
                "FFFF";
            const std::size_t address = std::stoul(apdu.substr(4, 4), nullptr, 16);
            const std::size_t length = std::stoul(apdu.substr(8, 2), nullptr, 16);
            // Address and length count bytes, the string counts hex digits, hence the doubling.
            // zone0 has 24 digits: address 10 with length 4 gives 28, past the end, and is
            // answered 6B00 instead of letting substr cut the data short.
            if ((address + length) * 2 > zone0.size()) return "6B00";
            return zone0.substr(address * 2, length * 2) + "9000";
        }
        return "6D00";
    });
}

// A clock `offset` ahead of the real one.
class ShiftedClock : public platform::IClock {
public:
    explicit ShiftedClock(std::chrono::hours offset) : offset_(offset) {}
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::now() + offset_;
    }

private:
    std::chrono::hours offset_;
};

class DoctorTruths : public ::testing::Test {
protected:
    void SetUp() override {
        fakepcsc::Reset();
        fakepcsc::SetReaders({kReader});
        fakepcsc::SetCard("3BB2110010800001");
        AnswerAsAKeyvio();
        Settings().setSelectedReader("");
        Settings().setFailOverServers({});
        Settings().setServerPort(FreeLoopbackPort());
        options.connectTimeout = std::chrono::milliseconds(2000);
        options.readTimeout = std::chrono::milliseconds(2000);
        options.browserPlaces = std::make_shared<const std::vector<BrowserPolicyPlace>>();
    }
    // The clock test installs the address of a local ShiftedClock. Googletest calls TearDown even
    // after a failed ASSERT, so the address does not stay installed for the next test.
    void TearDown() override { platform::SetClock(nullptr); }
    DiagnosticsOptions options;
};

TEST_F(DoctorTruths, TheClockLineShowsTheServersRefusalOfTheCardSession) {
    testsupport::SimServerProcess sim;
    ASSERT_TRUE(sim.Start(testsupport::PrivateHomeFolder()));
    Settings().setServerURL(sim.Base());

    // Three days fast: the server refuses the session for its time.
    ShiftedClock fast(std::chrono::hours(72));
    platform::SetClock(&fast);
    ASSERT_TRUE(sim.SetScenario({{"force",
                                  {{{"path", "/sc/startsession"},
                                    {"kind", "text"},
                                    {"text", "ERROR: Time is not the current day number"}}}}}));
    DiagnosticReport report = RunDiagnostics(options);
    const DiagnosticCheck* clock = report.find(kCheckClock);
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock->outcome, CheckOutcome::fail) << report.text();
    EXPECT_NE(clock->verdict.find("Time is not the current day number"), std::string::npos)
        << clock->verdict;
    EXPECT_NE(clock->advice.find("clock"), std::string::npos) << clock->advice;
    EXPECT_EQ(clock->advice.find("Insert the card"), std::string::npos) << clock->advice;

    // A refusal for another reason is shown, and the clock is not blamed.
    ASSERT_TRUE(sim.SetScenario({{"force",
                                  {{{"path", "/sc/startsession"},
                                    {"kind", "text"},
                                    {"text", "ERROR: CardSN is not known"}}}}}));
    // The clock is still 72 hours fast here, so the changed outcome comes from the server's text.
    // The line is looked up again because the earlier pointer belongs to the report being
    // replaced.
    report = RunDiagnostics(options);
    clock = report.find(kCheckClock);
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock->outcome, CheckOutcome::skipped) << report.text();
    EXPECT_NE(clock->verdict.find("CardSN is not known"), std::string::npos) << clock->verdict;
    EXPECT_EQ(clock->advice.find("Set the computer's clock"), std::string::npos);
}

// Runs `fn` in a child process as user nobody when this one is root, else in a child as this
// user; returns what it wrote.
std::string InChild(const std::function<std::string()>& fn) {
    int out[2];
    // This text has no newline, so the caller's check for one fails and prints it.
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        // The group goes first: once root's user id is given up, the process may no longer change
        // its group. If either call fails, the child writes nothing and the caller gets an empty
        // string.
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(3);
        // fn runs in a copy of the test process, so an expectation failing inside it would not
        // reach the parent's results. What is to be checked has to come back as text.
        const std::string text = fn();
        if (::write(out[1], text.data(), text.size()) < 0) _exit(4);
        // _exit skips the exit handlers and buffered output inherited from the parent, and the
        // child never goes on into the rest of the tests.
        _exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // End of file comes only when no write end is open, so the parent has closed its own. Reading
    // comes before waitpid because a child with more text than the pipe holds would block while
    // the parent waited for it.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

TEST_F(DoctorTruths, TheSettingsFileMustBeReadableAndWritableByTheUser) {
    // A folder the child's user owns.
    char dir[] = "/tmp/keyvio-doctor-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string config = std::string(dir) + "/config";
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    // Set before the save, so that the file is written under the temporary folder.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    Settings().setServerURL("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/lbs");
    ASSERT_TRUE(SaveSettingsFile(Settings()));
    const std::string path = SettingsFileName();
    if (::geteuid() == 0) {
        // mkdtemp and mkdir made their folders for the owner alone, so the child's user must own
        // the whole path, not just the file.
        for (const std::string& p : {std::string(dir), config, SettingsFolder(), path})
            ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
    }
    struct Case {
        mode_t mode;
        CheckOutcome outcome;
        const char* verdictPart;
        const char* advicePart;
    };
    // "not readable" is also part of the 0000 verdict, so the advice tells those rows apart: the
    // space after "u+r" rules out "u+rw". The empty advice part in the first row matches any text.
    const Case cases[] = {
        {0600, CheckOutcome::pass, "readable and writable", ""},
        {0000, CheckOutcome::fail, "not readable or writable", "chmod u+rw"},
        {0200, CheckOutcome::fail, "not readable", "chmod u+r "},
        {0400, CheckOutcome::fail, "not writable", "chmod u+w "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const std::string got = InChild([&] {
            const DiagnosticReport report = RunDiagnostics(options);
            const DiagnosticCheck* s = report.find(kCheckSettings);
            if (!s) return std::string("no settings line");
            // The outcome goes as a number on the first line, which the parent cuts off at the
            // first newline.
            return std::to_string(static_cast<int>(s->outcome)) + "\n" + s->verdict + "\n" +
                   s->advice;
        });
        const std::size_t nl = got.find('\n');
        ASSERT_NE(nl, std::string::npos) << got;
        EXPECT_EQ(got.substr(0, nl), std::to_string(static_cast<int>(c.outcome))) << got;
        EXPECT_NE(got.find(c.verdictPart), std::string::npos) << got;
        EXPECT_NE(got.find(c.advicePart), std::string::npos) << got;
    }
    ::chmod(path.c_str(), 0600);
    std::filesystem::remove_all(dir);
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(DoctorTruths, ATakenPortNamesItsHolderAndTheNextFreePort) {
    Settings().setServerURL("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/lbs");
    // Held by a process of another user (when root can make one) that does not answer HTTP.
    int ready[2], done[2];
    // ready tells the parent that the port is held; done keeps the child holding it until the
    // report is made.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const int port = FreeLoopbackPort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(3);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // The child listens but does not accept, so a connection can be queued yet gets no answer.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 4) != 0)
            _exit(5);
        // Sent only once the port is held. If the child exits earlier, the parent's read returns 0
        // instead of 1 and the ASSERT stops the test.
        if (::write(ready[1], "x", 1) != 1) _exit(6);
        char c;
        // Blocks until the parent closes its end of done; the read then returns 0 and the child
        // exits normally.
        if (::read(done[0], &c, 1) < 0) _exit(7);
        _exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    Settings().setServerPort(port);
    const DiagnosticReport report = RunDiagnostics(options);
    ::close(done[1]);
    // The child is reaped before the checks, so a failed ASSERT below leaves no process behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const DiagnosticCheck* loopback = report.find(kCheckLoopback);
    ASSERT_NE(loopback, nullptr);
    // A taken port is no failure, since the program moves on to another; hence also the empty
    // advice below.
    EXPECT_EQ(loopback->outcome, CheckOutcome::pass) << loopback->verdict;
    EXPECT_NE(loopback->verdict.find("taken by"), std::string::npos) << loopback->verdict;
    EXPECT_NE(loopback->verdict.find("(process " + std::to_string(pid) + ")"), std::string::npos)
        << loopback->verdict;
    if (::geteuid() == 0) {
        // Without root the child runs as the same user as the test, so the name is checked only
        // here.
        EXPECT_NE(loopback->verdict.find("of user nobody"), std::string::npos) << loopback->verdict;
    }
    EXPECT_NE(loopback->verdict.find("next free port, 127.0.0.1:"), std::string::npos)
        << loopback->verdict;
    EXPECT_TRUE(loopback->advice.empty());
}

}  // namespace
