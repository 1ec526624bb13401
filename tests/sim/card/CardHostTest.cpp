/*
 * Exercises the simulator's card host at two levels. The first tests hand message bodies and
 * control lines straight to a CardHost and look at what comes back; the later ones run it on a
 * thread and talk to it over loopback sockets. There the test plays the listening side, the host
 * connects, the test accepts, and framed messages then pass both ways. The host works on the same
 * SimCard object the test holds, so fault knobs set on the card or through control lines change
 * the answers that follow.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "CardHost.h"
#include "TestHelpers.h"

using nlohmann::json;
using sim::Bytes;
using simtest::H;
using simtest::Sw;

namespace {

// The three messages take 3, 7 and 302 bytes, 312 in all. Chunks of 1 split even the length
// prefix, while a chunk of 1000 brings the whole stream in one feed, so next has to be called
// until it has nothing more to give.
TEST(VpcdFraming, SplitsAStreamIntoMessagesWhateverTheChunks) {
    Bytes stream = sim::FrameVpcdMessage(H("04")) + sim::FrameVpcdMessage(H("00 B6 00 60 01")) +
                   sim::FrameVpcdMessage(Bytes(300, 'x'));
    EXPECT_EQ(sim::ToHex(stream.substr(0, 3)), "000104");
    // The third message starts at offset 3 + 7 = 10, and its length 300 is 0x012C, high byte
    // first.
    EXPECT_EQ(sim::ToHex(stream.substr(10, 2)), "012C");
    for (std::size_t chunk : {1u, 3u, 7u, 1000u}) {
        sim::VpcdFrameReader r;
        std::vector<Bytes> got;
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            Bytes part = stream.substr(i, chunk);
            r.feed(part.data(), part.size());
            while (auto m = r.next()) got.push_back(*m);
        }
        ASSERT_EQ(got.size(), 3u) << chunk;
        EXPECT_EQ(got[0], H("04"));
        EXPECT_EQ(got[1], H("00 B6 00 60 01"));
        EXPECT_EQ(got[2], Bytes(300, 'x'));
    }
}

TEST(VpcdMessages, AtrPowerAndRemoveAfter) {
    sim::SimCard card(sim::DefaultCardProfile());
    sim::CardHost host(card, {});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host.HandleVpcdMessage(H("04")).body, card.Atr());

    ASSERT_EQ(Sw(*host.HandleVpcdMessage(H("00 B4 03 02")).body), "9000");
    EXPECT_EQ(card.selectedZone(), 2);
    // Zone 2 is selected again on each turn, so each power message has to drop the selection by
    // itself and cannot pass on the work of the one before.
    for (const char* power : {"00", "01", "02"}) {
        card.Process(H("00 B4 03 02"));
        auto r = host.HandleVpcdMessage(H(power));
        EXPECT_FALSE(r.body.has_value()) << power;
        EXPECT_EQ(card.selectedZone(), -1) << power;
    }

    // With 2, the first command passes normally and the second is answered with the remove flag
    // set. With 0, further down, the card is pulled before it answers, so the flag comes without a
    // body.
    card.faults().removeAfter = 2;
    auto first = host.HandleVpcdMessage(H("00 B6 00 60 01"));
    EXPECT_TRUE(first.body && !first.remove);
    auto second = host.HandleVpcdMessage(H("00 B6 00 60 01"));
    EXPECT_TRUE(second.body.has_value());  // the last one is still answered
    EXPECT_TRUE(second.remove);
    EXPECT_FALSE(host.HandleVpcdMessage(H("00 B6 00 60 01")).remove);  // the knob is used up
    EXPECT_TRUE(host.HandleVpcdMessage(H("04")).body.has_value());

    card.faults().removeAfter = 0;
    auto pulled = host.HandleVpcdMessage(H("00 B6 00 60 01"));
    EXPECT_FALSE(pulled.body.has_value());
    EXPECT_TRUE(pulled.remove);

    card.faults().mute = true;
    auto mute = host.HandleVpcdMessage(H("00 B6 00 60 01"));
    EXPECT_FALSE(mute.body.has_value());
    EXPECT_EQ(host.HandleVpcdMessage(H("04")).body, card.Atr());
}

TEST(VpcdMessages, TraceKeepsEveryCommandWithItsAnswerAndControlKnobs) {
    sim::CardProfile p = sim::DefaultCardProfile();  // 1024-byte zones
    sim::SimCard card(p);
    sim::CardHost host(card, {});
    host.HandleVpcdMessage(H("04"));  // ATR requests are not commands
    host.HandleVpcdMessage(H("00 B4 03 00"));
    // A 300-byte read of zone 0 as a client must do it: 128, 128 and 44 bytes.
    for (const char* read : {"00 B2 00 00 80", "00 B2 00 80 80", "00 B2 01 00 2C"})
        host.HandleVpcdMessage(H(read));
    host.HandleVpcdMessage(H("00 B2 00 00 00"));  // 256 at once: refused
    EXPECT_EQ(host.HandleControl("fault mute on"), "ok");
    host.HandleVpcdMessage(H("00 B6 00 60 01"));

    json t = json::parse(host.HandleControl("trace"));
    std::vector<std::string> commands;
    for (const auto& e : t) commands.push_back(e["command"]);
    EXPECT_EQ(commands, (std::vector<std::string>{"00B40300", "00B2000080", "00B2008080",
                                                  "00B201002C", "00B2000000", "00B6006001"}));
    // Hex text has two digits a byte: 128 data bytes and 2 status bytes give 260 digits, and the
    // 44-byte read gives 92.
    EXPECT_EQ(t[1]["response"].get<std::string>().size(), 2u * 130);
    EXPECT_EQ(t[3]["response"].get<std::string>().size(), 2u * 46);
    EXPECT_EQ(t[4]["response"], "6700");
    EXPECT_TRUE(t[5]["response"].is_null());  // mute: no answer
    EXPECT_LE(t[0]["ms"].get<long long>(), t[5]["ms"].get<long long>());
    // Numbering starts at 1, and neither the ATR request nor the control lines took a number.
    EXPECT_EQ(t[5]["seq"], 6);
    EXPECT_EQ(host.HandleControl("trace clear"), "ok");
    EXPECT_EQ(host.HandleControl("trace"), "[]");

    struct Case {
        const char* line;
        bool ok;
    } knobs[] = {
        {"fault mute off", true},
        {"fault response 00B60019 4B0000070000 9000", false},
        {"fault response 00B60019 4B00000700009000", true},
        {"fault response 00B60019 90", false},
        {"fault write-complete 0 0x40", true},
        {"fault write-complete 70000", false},
    };
    // The first row switches mute off, without which the reads below would get no answer. An
    // answer with a blank inside is refused, as are a lone byte and 70000, which is more than the
    // 65535 that two address bytes can hold.
    for (const auto& k : knobs) EXPECT_EQ(host.HandleControl(k.line) == "ok", k.ok) << k.line;
    EXPECT_EQ(Sw(*host.HandleVpcdMessage(H("00 B6 00 19 07")).body), "9000");
    // The replaced answer has 6 data bytes and 2 status bytes; the card's own, once the knob is
    // cleared, has 7 and 2.
    EXPECT_EQ(host.HandleVpcdMessage(H("00 B6 00 19 07")).body->size(), 8u);
    json state = json::parse(host.HandleControl("state"));
    // Both addresses of the accepted line are kept, 0x40 as 64, and the refused 70000 did not
    // disturb the list.
    EXPECT_EQ(state["faults"]["writeComplete"], json({0, 64}));
    EXPECT_EQ(host.HandleControl("fault response clear"), "ok");
    EXPECT_EQ(host.HandleVpcdMessage(H("00 B6 00 19 07")).body->size(), 9u);
}

// The test plays vpcd: it listens on a loopback port and the card connects to it.
class FakeVpcd {
public:
    // Port 0 lets the system pick a free port, which getsockname then reads back for port().
    // Failure is only recorded in ok_, so a test must check it before it relies on the listener.
    explicit FakeVpcd(int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeVpcd() {
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }

    // Waits for the card to connect (insert).
    bool Accept(int timeoutMs = 5000) {
        // Polling first bounds the wait, so a card that stays out gives false instead of blocking
        // in accept. A new connection replaces the old one, which is closed here.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        if (conn_ >= 0) ::close(conn_);
        conn_ = ::accept(fd_, nullptr, nullptr);
        return conn_ >= 0;
    }
    // Sends one message and reads the framed answer; nullopt when none came or the card left.
    std::optional<Bytes> Exchange(const Bytes& body, int timeoutMs = 3000) {
        Bytes f = sim::FrameVpcdMessage(body);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        if (::send(conn_, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size()))
            return std::nullopt;
        return Receive(timeoutMs);
    }
    // An answer may arrive in pieces, so each pass frames all bytes received so far from the
    // start. The time limit applies to each wait for data and not to the whole message. Bytes
    // after the first message are dropped, so this suits one answer per request.
    std::optional<Bytes> Receive(int timeoutMs) {
        Bytes got;
        while (true) {
            sim::VpcdFrameReader r;
            r.feed(got.data(), got.size());
            if (auto m = r.next()) return m;
            pollfd p{conn_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
            char buf[512];
            ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when the card closed the connection (removed) within the time.
    bool Closed(int timeoutMs = 3000) {
        // A closed connection also polls as readable, and recv then returns 0. If an answer is
        // still waiting, recv returns 1 and the result is false, so answers must be read before
        // this is asked.
        pollfd p{conn_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        char c;
        return ::recv(conn_, &c, 1, 0) == 0;
    }

private:
    int fd_ = -1, conn_ = -1, port_ = 0;
    bool ok_ = false;
};

// Runs the host on its own thread. Start may be called once per test; the test then talks to the
// host through the sockets, and reads exitCode only after the join, since the host thread writes
// it.
class HostOverLoopback : public ::testing::Test {
protected:
    void Start(sim::CardHostOptions options) {
        host = std::make_unique<sim::CardHost>(card, options);
        thread = std::thread([this] { exitCode = host->Run(); });
    }
    void TearDown() override {
        // The stop request has to come before the join, which waits for Run to return. A test that
        // joined the thread itself leaves it not joinable, so the join is skipped.
        if (host) host->RequestStop();
        if (thread.joinable()) thread.join();
    }
    std::string ControlPath() {
        return (std::filesystem::temp_directory_path() /
                ("simcard-ctl-" + std::to_string(::getpid()) + ".sock"))
            .string();
    }
    std::string Ctl(const std::string& socket, const std::string& line) {
        std::string answer, error;
        for (int i = 0; i < 100; ++i) {  // the socket appears once Run has started
            if (sim::SendControlCommand(socket, line, answer, error)) return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "no answer: " + error;
    }

    // The host uses this object by reference, so it is declared first and destroyed last.
    sim::SimCard card{sim::DefaultCardProfile()};
    std::unique_ptr<sim::CardHost> host;
    std::thread thread;
    int exitCode = -1;
};

TEST_F(HostOverLoopback, AnswersEveryAtrRequestAndCommands) {
    FakeVpcd vpcd;
    ASSERT_TRUE(vpcd.ok());
    sim::CardHostOptions o;
    o.port = vpcd.port();
    Start(o);
    ASSERT_TRUE(vpcd.Accept());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(vpcd.Exchange(H("04")), H("3B B2 11 00 10 80 00 01"));
    EXPECT_EQ(vpcd.Exchange(H("01"), 200), std::nullopt);  // power on: no answer
    auto r = vpcd.Exchange(H("00 B6 00 19 07"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, H("4B 00 00 07 00 00 00 90 00"));
    auto dump = vpcd.Exchange(H("00 B6 00 00 F0"));
    ASSERT_TRUE(dump.has_value());
    EXPECT_EQ(dump->size(), 242u);
}

// A slow card: every command waits the configured time, while the reader's ATR requests (many
// a second) are still answered at once.
TEST_F(HostOverLoopback, CommandDelayHoldsEachCommandButNotTheAtr) {
    FakeVpcd vpcd;
    ASSERT_TRUE(vpcd.ok());
    sim::CardHostOptions o;
    o.port = vpcd.port();
    o.commandDelayMs = 150;
    Start(o);
    ASSERT_TRUE(vpcd.Accept());
    using clock = std::chrono::steady_clock;
    const auto timed = [&](const Bytes& body, std::optional<Bytes>& answer) {
        const auto t0 = clock::now();
        answer = vpcd.Exchange(body);
        return clock::now() - t0;
    };
    std::optional<Bytes> answer;
    // The limit lies under the 150 ms delay, so a delay applied to the ATR would show. For the
    // commands only a lower bound is checked, because a busy machine can make an exchange longer
    // but not shorter.
    EXPECT_LT(timed(H("04"), answer), std::chrono::milliseconds(100));
    EXPECT_EQ(answer, H("3B B2 11 00 10 80 00 01"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_GE(timed(H("00 B6 00 19 07"), answer), std::chrono::milliseconds(150));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, H("4B 00 00 07 00 00 00 90 00"));  // answered as without delay
    }
}

TEST_F(HostOverLoopback, KeepsTryingUntilTheReaderListensAndOnceEndsAtRemoval) {
    int port;
    {
        FakeVpcd probe;  // find a free port, then close it again
        port = probe.port();
    }
    sim::CardHostOptions o;
    o.port = port;
    o.retryMs = 50;
    o.once = true;
    // Set before Start, while no other thread uses the card.
    card.faults().removeAfter = 2;
    Start(o);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FakeVpcd vpcd(port);
    ASSERT_TRUE(vpcd.ok());
    ASSERT_TRUE(vpcd.Accept());
    EXPECT_TRUE(vpcd.Exchange(H("00 B6 00 60 01")).has_value());
    EXPECT_TRUE(vpcd.Exchange(H("00 B6 00 60 01")).has_value());
    EXPECT_TRUE(vpcd.Closed());  // pulled after the second command
    thread.join();               // --once: the simulator ends
    EXPECT_EQ(exitCode, 0);
}

TEST_F(HostOverLoopback, ControlSocketRemovesAndReinsertsTheSameCard) {
    FakeVpcd vpcd;
    ASSERT_TRUE(vpcd.ok());
    sim::CardHostOptions o;
    o.port = vpcd.port();
    o.controlPath = ControlPath();
    Start(o);
    ASSERT_TRUE(vpcd.Accept());
    ASSERT_EQ(vpcd.Exchange(H("00 B4 03 03")), H("90 00"));

    EXPECT_EQ(Ctl(o.controlPath, "remove"), "ok");
    EXPECT_TRUE(vpcd.Closed());
    auto state = nlohmann::json::parse(Ctl(o.controlPath, "state"));
    EXPECT_FALSE(state["inserted"].get<bool>());
    EXPECT_FALSE(vpcd.Accept(300));  // stays out until told

    EXPECT_EQ(Ctl(o.controlPath, "insert"), "ok");
    ASSERT_TRUE(vpcd.Accept());
    // Zone 3 was selected before the removal; 69 86 shows that the selection did not outlast it.
    EXPECT_EQ(vpcd.Exchange(H("00 B2 00 00 01")), H("69 86"));  // a fresh session: no zone

    // The next command is answered and then the card leaves. Without once, Run carries on, so the
    // control socket can bring the card back.
    EXPECT_EQ(Ctl(o.controlPath, "fault remove-after 1"), "ok");
    EXPECT_TRUE(vpcd.Exchange(H("00 B6 00 60 01")).has_value());
    EXPECT_TRUE(vpcd.Closed());
    EXPECT_FALSE(vpcd.Accept(300));
    EXPECT_EQ(Ctl(o.controlPath, "reinsert"), "ok");
    ASSERT_TRUE(vpcd.Accept());

    EXPECT_EQ(Ctl(o.controlPath, "fault status 00B6 6A82"), "ok");
    EXPECT_EQ(vpcd.Exchange(H("00 B6 00 60 01")), H("6A 82"));
    EXPECT_EQ(Ctl(o.controlPath, "fault clear"), "ok");
    EXPECT_EQ(vpcd.Exchange(H("00 B6 00 60 01")), H("FF 90 00"));
    EXPECT_EQ(Ctl(o.controlPath, "fault mute on"), "ok");
    EXPECT_EQ(vpcd.Exchange(H("00 B6 00 60 01"), 300), std::nullopt);
    EXPECT_EQ(Ctl(o.controlPath, "fault atr 3B0102"), "ok");
    // Mute is still on here, but it does not hold back the ATR.
    EXPECT_EQ(vpcd.Exchange(H("04")), H("3B 01 02"));

    state = nlohmann::json::parse(Ctl(o.controlPath, "state"));
    EXPECT_TRUE(state["inserted"].get<bool>());
    // The first connection, insert and reinsert make three.
    EXPECT_EQ(state["insertions"].get<int>(), 3);
    EXPECT_EQ(state["profile"]["serial"], "K000000007");
    EXPECT_EQ(Ctl(o.controlPath, "frobnicate").rfind("error", 0), 0u);
    EXPECT_EQ(Ctl(o.controlPath, "fault remove-after -3").rfind("error", 0), 0u);

    EXPECT_EQ(Ctl(o.controlPath, "quit"), "ok");
    thread.join();
    EXPECT_EQ(exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(o.controlPath));
}

}  // namespace
