#include "CardHost.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace sim {

namespace {

// Steady clock, so a change of the system time cannot shift the retry and reinsertion deadlines;
// the value only has meaning against another NowMs.
long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Repeats send because one call may take only part of the data. MSG_NOSIGNAL turns a closed peer
// into a false return, where SIGPIPE would end the process.
bool WriteAll(int fd, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Splits at whitespace, so no word is empty; a blank line gives an empty list, which HandleControl
// tests before it reads the first word.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// Flushed per line, so a program reading this output through a pipe sees each event when it
// happens.
void Say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Leaves value untouched for an unknown word, so HandleFault can pass a fault field directly.
bool OnOff(const std::string& word, bool& value) {
    if (word == "on" || word == "true" || word == "1") {
        value = true;
        return true;
    }
    if (word == "off" || word == "false" || word == "0") {
        value = false;
        return true;
    }
    return false;
}

bool FillUnixAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below includes the terminating
    // zero.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

// Puts the length in front as two bytes, high byte first: a 258-byte body starts with 01 02. The
// body must not exceed 65535 bytes, since only 16 bits of its size are written.
Bytes FrameVpcdMessage(const Bytes& body) {
    Bytes out;
    out.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(body.size() & 0xFF));
    return out + body;
}

// Takes one message off the front and leaves an incomplete one in the buffer until more is fed.
// With 00 01 04 00 buffered it returns 04 and keeps the last 00. A zero length gives an empty
// body, which is not the same as nullopt.
std::optional<Bytes> VpcdFrameReader::next() {
    if (buffer_.size() < 2) return std::nullopt;
    // Through unsigned char, because a plain char of 0x80 or more may be negative and would spoil
    // the length.
    std::size_t len = (std::size_t{static_cast<unsigned char>(buffer_[0])} << 8) |
                      static_cast<unsigned char>(buffer_[1]);
    if (buffer_.size() < 2 + len) return std::nullopt;
    Bytes body = buffer_.substr(2, len);
    buffer_.erase(0, 2 + len);
    return body;
}

CardHost::CardHost(SimCard& card, CardHostOptions options)
    : card_(card), options_(std::move(options)) {
    // Without a pipe both ends stay -1: poll skips a negative descriptor, and a stop request is
    // then noticed when poll next returns. Non-blocking ends let the drain loop in Run finish and
    // keep RequestStop from waiting on a full pipe.
    if (::pipe(wakeFds_) != 0) wakeFds_[0] = wakeFds_[1] = -1;
    for (int fd : wakeFds_)
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

CardHost::~CardHost() {
    CloseAll();
    for (int fd : wakeFds_)
        if (fd >= 0) ::close(fd);
}

// Runs at the end of Run and again in the destructor; resetting each descriptor makes the second
// call do nothing. The socket file is removed only while this host holds the listening socket.
void CardHost::CloseAll() {
    if (vpcdFd_ >= 0) ::close(vpcdFd_);
    vpcdFd_ = -1;
    for (auto& c : clients_) ::close(c.fd);
    clients_.clear();
    if (controlFd_ >= 0) {
        ::close(controlFd_);
        ::unlink(options_.controlPath.c_str());
    }
    controlFd_ = -1;
}

void CardHost::RequestStop() {
    // Set before the byte is written, so the loop sees the flag once it wakes. A failed write on a
    // full pipe does no harm, as the bytes already there wake poll.
    stop_ = true;
    if (wakeFds_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &c, 1);
    }
}

// A one-byte body is a reader control code, other sizes are card commands. A reply without a body
// means nothing is sent back, as for power and reset codes.
CardHost::Reply CardHost::HandleVpcdMessage(const Bytes& body) {
    Reply r;
    if (body.size() == 1) {
        switch (static_cast<unsigned char>(body[0])) {
            case 0:  // power off
            case 1:  // power on
            case 2:  // reset
                card_.EndSession();
                break;
            case 4:
                r.body = card_.Atr();
                break;
            default:
                break;
        }
        return r;
    }
    ++apduCount_;
    if (options_.commandDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.commandDelayMs));
    CardFaults& f = card_.faults();
    // removeAfter is -1 when off. With 2, the first command lowers it to 1, the second is
    // answered, brings it to 0 and pulls the card; a preset 0 pulls it with the next command
    // unanswered. It returns to -1 each time, so the card is pulled once.
    if (f.removeAfter == 0) {  // pulled before this command is answered
        f.removeAfter = -1;
        r.remove = true;
        Trace(body, std::nullopt);
        return r;
    }
    r.body = card_.Process(body);
    Trace(body, r.body);
    if (f.removeAfter > 0 && --f.removeAfter == 0) {
        f.removeAfter = -1;
        r.remove = true;
    }
    return r;
}

void CardHost::Trace(const Bytes& command, const std::optional<Bytes>& response) {
    using namespace std::chrono;
    // Wall-clock time, unlike NowMs, so entries can be matched with other logs. The oldest entry
    // goes when the list is full, while seq keeps counting.
    long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    if (trace_.size() >= kTraceLimit) trace_.erase(trace_.begin());
    trace_.push_back({apduCount_, ms, command, response});
}

std::string CardHost::TraceJson() const {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& t : trace_)
        a.push_back({{"seq", t.seq},
                     {"ms", t.ms},
                     {"command", ToHex(t.command)},
                     {"response", t.response ? nlohmann::json(ToHex(*t.response)) : nullptr}});
    return a.dump();
}

// Must be called with no connection open, as vpcdFd_ is overwritten without closing. Tries the
// resolved addresses in turn; fd is set back to -1 after a refusal so that the check behind the
// loop can tell failure from success.
bool CardHost::TryConnect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(options_.port);
    if (::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    vpcdFd_ = fd;
    // A half message left from the previous connection would shift the framing of the new one.
    reader_ = VpcdFrameReader();
    card_.EndSession();
    everInserted_ = true;
    ++insertions_;
    Say("card inserted (connected to " + options_.host + ":" + port + ")");
    return true;
}

void CardHost::Disconnect(const char* why, bool onCommand) {
    if (vpcdFd_ < 0) return;
    ::close(vpcdFd_);
    vpcdFd_ = -1;
    card_.EndSession();
    Say(std::string("card removed (") + why + ")");
    // In once mode a removal ends the program, except one asked for by command, so "reinsert"
    // still works there.
    if (options_.once && !onCommand) quit_ = true;
}

// Reads what vpcd sent and answers every complete message. False when the card was removed.
bool CardHost::ServeVpcd() {
    char buf[4096];
    ssize_t n = ::recv(vpcdFd_, buf, sizeof buf, 0);
    // The reader driver sends a message's length and body in two writes; acknowledging at once
    // keeps its second write from waiting for a delayed acknowledgement (about 40 ms a command).
    // The kernel clears the flag again, so it is set after every read.
    int quick = 1;
    ::setsockopt(vpcdFd_, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
        Disconnect("reader closed the connection");
        return false;
    }
    reader_.feed(buf, static_cast<std::size_t>(n));
    // One read can hold several messages or part of one. After a disconnect the remaining ones
    // stay unanswered, and TryConnect starts with a new reader.
    while (auto body = reader_.next()) {
        Reply r = HandleVpcdMessage(*body);
        // The answer goes out before the removal is acted on, so the last command counted by
        // remove-after still gets its reply.
        if (r.body && !WriteAll(vpcdFd_, FrameVpcdMessage(*r.body))) {
            Disconnect("reader closed the connection");
            return false;
        }
        if (r.remove) {
            Disconnect("pulled by the remove-after knob");
            // Out until "insert" on the control socket; without one it comes back by itself.
            wantInserted_ = false;
            if (controlFd_ < 0 && !options_.once) reinsertAt_ = NowMs() + options_.reinsertMs;
            return false;
        }
    }
    return true;
}

void CardHost::ServeControlClient(std::size_t index) {
    ControlClient& c = clients_[index];
    char buf[1024];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // Complete lines are taken out after each read, so the limit applies to a single unfinished
    // line. The closed client is only marked with -1, because Run is walking clients_ by index and
    // erases it afterwards.
    if (n <= 0 || c.buffer.size() > 65536) {
        ::close(c.fd);
        c.fd = -1;
        return;
    }
    c.buffer.append(buf, static_cast<std::size_t>(n));
    std::size_t eol;
    while ((eol = c.buffer.find('\n')) != std::string::npos) {
        std::string line = c.buffer.substr(0, eol);
        c.buffer.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // One line in, one line out: the JSON answers are dumped without indentation and so
        // contain no line break, which SendControlCommand relies on.
        std::string answer = HandleControl(line) + "\n";
        if (!WriteAll(c.fd, answer)) {
            ::close(c.fd);
            c.fd = -1;
            return;
        }
    }
}

std::string CardHost::StateJson() const {
    nlohmann::json j;
    j["inserted"] = vpcdFd_ >= 0;
    j["insertions"] = insertions_;
    j["apdus"] = apduCount_;
    j["selectedZone"] = card_.selectedZone();
    j["authenticatedKey"] = card_.authenticatedKey();
    j["encryption"] = card_.encryptionActive();
    const CardFaults& f = card_.faults();
    j["faults"] = {{"mute", f.mute},
                   {"atr", ToHex(f.atr)},
                   {"removeAfter", f.removeAfter},
                   {"resetCrypto6700", f.resetCrypto6700},
                   {"status", f.status.size()},
                   {"responses", f.responses.size()},
                   {"writeComplete", f.writeComplete}};
    // Parsed again so the profile appears as a nested object and not as a quoted string.
    j["profile"] = nlohmann::json::parse(CardProfileToJson(card_.profile()));
    return j.dump();
}

std::string CardHost::HandleFault(const std::vector<std::string>& w) {
    CardFaults& f = card_.faults();
    if (w.size() == 2 && w[1] == "clear") {
        f = CardFaults{};
        card_.clearWrites = false;
        return "ok";
    }
    if (w.size() == 3 && w[1] == "mute" && OnOff(w[2], f.mute)) return "ok";
    if (w.size() == 3 && w[1] == "reset-crypto-6700" && OnOff(w[2], f.resetCrypto6700)) return "ok";
    if (w.size() == 3 && w[1] == "clear-writes" && OnOff(w[2], card_.clearWrites)) return "ok";
    if (w.size() == 3 && w[1] == "atr") {
        Bytes atr;
        if (w[2] == "off") {
            f.atr.clear();
            return "ok";
        }
        if (FromHex(w[2], atr) && !atr.empty() && atr.size() <= 33) {
            f.atr = atr;
            return "ok";
        }
        return "error: the ATR must be 1 to 33 bytes of hex";
    }
    if (w.size() == 3 && w[1] == "remove-after") {
        if (w[2] == "off") {
            f.removeAfter = -1;
            return "ok";
        }
        char* end = nullptr;
        long n = std::strtol(w[2].c_str(), &end, 10);
        if (*end || n < 0 || n > 1000000) return "error: remove-after needs a count or off";
        f.removeAfter = static_cast<int>(n);
        return "ok";
    }
    if (w.size() == 4 && w[1] == "status") {
        StatusOverride o;
        if (!FromHex(w[2], o.prefix) || !FromHex(w[3], o.sw) || o.sw.size() != 2)
            return "error: fault status needs a hex prefix and a 2-byte hex status";
        f.status.push_back(o);
        return "ok";
    }
    if (w.size() == 3 && w[1] == "status" && w[2] == "clear") {
        f.status.clear();
        return "ok";
    }
    if (w.size() == 3 && w[1] == "response" && w[2] == "clear") {
        f.responses.clear();
        return "ok";
    }
    if (w.size() == 4 && w[1] == "response") {
        ResponseOverride o;
        if (!FromHex(w[2], o.prefix) || !FromHex(w[3], o.response) || o.response.size() < 2)
            return "error: fault response needs a hex prefix and a hex response of 2 bytes or more";
        f.responses.push_back(o);
        return "ok";
    }
    if (w.size() >= 3 && w[1] == "write-complete") {
        if (w.size() == 3 && w[2] == "off") {
            f.writeComplete.clear();
            return "ok";
        }
        std::vector<unsigned> addresses;
        for (std::size_t i = 2; i < w.size(); ++i) {
            char* end = nullptr;
            long a = std::strtol(w[i].c_str(), &end, 0);
            if (w[i].empty() || *end || a < 0 || a > 0xFFFF)
                return "error: write-complete needs addresses (0 to 65535) or off";
            addresses.push_back(static_cast<unsigned>(a));
        }
        f.writeComplete.insert(f.writeComplete.end(), addresses.begin(), addresses.end());
        return "ok";
    }
    return "error: unknown fault command";
}

std::string CardHost::HandleControl(const std::string& line) {
    std::vector<std::string> w = Words(line);
    if (w.empty()) return "error: empty command";
    const std::string& cmd = w[0];
    if (cmd == "insert") {
        // Answers "ok" even if the connection fails now, since the loop goes on trying while
        // wantInserted_ is set. Clearing reinsertAt_ drops a pending timed return.
        wantInserted_ = true;
        reinsertAt_ = -1;
        if (vpcdFd_ < 0) TryConnect();
        return "ok";
    }
    if (cmd == "remove") {
        wantInserted_ = false;
        reinsertAt_ = -1;
        Disconnect("removed on command", true);
        return "ok";
    }
    if (cmd == "reinsert") {
        Disconnect("removed on command", true);
        wantInserted_ = true;
        reinsertAt_ = -1;
        TryConnect();
        return "ok";
    }
    if (cmd == "state") return StateJson();
    if (cmd == "trace" && w.size() == 1) return TraceJson();
    if (cmd == "trace" && w.size() == 2 && w[1] == "clear") {
        trace_.clear();
        return "ok";
    }
    if (cmd == "fault") return HandleFault(w);
    if (cmd == "quit") {
        // The "ok" still reaches the client, because the loop tests quit_ only after the answer is
        // written.
        quit_ = true;
        return "ok";
    }
    return "error: unknown command '" + cmd + "'";
}

// Returns 0 after a stop or quit, 2 when the control socket cannot be set up and 1 when poll
// fails.
int CardHost::Run() {
    // A socket file left by an earlier run would make bind fail, so the path is unlinked first.
    if (!options_.controlPath.empty()) {
        sockaddr_un addr;
        if (!FillUnixAddress(options_.controlPath, addr)) {
            std::fprintf(stderr, "keyvio-sim card: control socket path is too long\n");
            return 2;
        }
        ::unlink(options_.controlPath.c_str());
        controlFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (controlFd_ < 0 ||
            ::bind(controlFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(controlFd_, 8) != 0) {
            std::fprintf(stderr, "keyvio-sim card: cannot listen on %s: %s\n",
                         options_.controlPath.c_str(), std::strerror(errno));
            if (controlFd_ >= 0) ::close(controlFd_);
            controlFd_ = -1;
            return 2;
        }
        Say("control socket " + options_.controlPath);
    }
    long long nextAttempt = 0;
    while (!quit_ && !stop_) {
        long long now = NowMs();
        if (reinsertAt_ >= 0 && now >= reinsertAt_) {
            reinsertAt_ = -1;
            wantInserted_ = true;
        }
        // Only a failed attempt sets a waiting time; after the reader drops a working connection,
        // the next pass tries again at once.
        if (wantInserted_ && vpcdFd_ < 0 && now >= nextAttempt) {
            if (!TryConnect()) nextAttempt = now + options_.retryMs;
        }
        // Rebuilt each pass in a fixed order: wake pipe, reader, control socket, clients. With a
        // card in, the control socket is at 2 and clients start at 3; without one, at 1 and 2.
        std::vector<pollfd> fds;
        fds.push_back({wakeFds_[0], POLLIN, 0});
        if (vpcdFd_ >= 0) fds.push_back({vpcdFd_, POLLIN, 0});
        std::size_t controlAt = fds.size();
        if (controlFd_ >= 0) fds.push_back({controlFd_, POLLIN, 0});
        std::size_t clientsAt = fds.size();
        for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
        int timeout = 1000;
        if (wantInserted_ && vpcdFd_ < 0) timeout = options_.retryMs;
        // Wakes in time for the reinsertion: 300 ms ahead gives a timeout of 300. The lower bound
        // of 0 matters because a negative timeout would make poll wait without limit.
        if (reinsertAt_ >= 0)
            timeout = std::min<long long>(timeout, std::max(0LL, reinsertAt_ - now));
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "keyvio-sim card: poll failed: %s\n", std::strerror(errno));
            return 1;
        }
        // Emptied completely, otherwise poll would keep returning at once.
        if (fds[0].revents) {
            char drain[64];
            while (::read(wakeFds_[0], drain, sizeof drain) > 0) {
            }
        }
        // Served before the control clients, whose commands may close or replace vpcdFd_ and make
        // the poll results stale.
        if (vpcdFd_ >= 0 && fds.size() > 1 && fds[1].fd == vpcdFd_ && fds[1].revents) ServeVpcd();
        for (std::size_t i = 0; i < clients_.size(); ++i)
            if (fds[clientsAt + i].revents) ServeControlClient(i);
        // Erasing and accepting wait until here, because the loop above needs clients_ to match
        // the polled entries one to one.
        std::erase_if(clients_, [](const ControlClient& c) { return c.fd < 0; });
        if (controlFd_ >= 0 && fds[controlAt].revents & POLLIN) {
            int fd = ::accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients_.push_back({fd, {}});
        }
    }
    // Leaving pulls the card and takes the control socket away.
    if (vpcdFd_ >= 0) Disconnect("simulator ends", true);
    CloseAll();
    return 0;
}

// Sends one command and reads one answer line, without its line break. True means an answer came,
// even one starting with "error:". It waits without a timeout.
bool SendControlCommand(const std::string& socketPath, const std::string& line, std::string& answer,
                        std::string& error) {
    sockaddr_un addr;
    if (!FillUnixAddress(socketPath, addr)) {
        error = "bad control socket path";
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The text is built before close, which could change errno.
        error = "cannot connect to " + socketPath + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    if (!WriteAll(fd, line + "\n")) {
        error = "cannot send the command";
        ::close(fd);
        return false;
    }
    answer.clear();
    char c;
    for (;;) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            ::close(fd);
            return true;
        }
        answer.push_back(c);
    }
    ::close(fd);
    error = "the card closed the control connection without an answer";
    return false;
}

}  // namespace sim
