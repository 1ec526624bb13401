// Puts the simulated card into a vpcd virtual reader: connects to the reader's TCP port (that is
// inserting the card; closing the connection removes it), answers the reader's messages, and
// serves the line commands of the control socket.
//
// vpcd messages: a 2-byte big-endian length, then the body. A 1-byte body is a control message
// (0 power off, 1 power on, 2 reset, 4 send the ATR); any other body is a command APDU, answered
// with the response APDU.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "SimCard.h"

namespace sim {

// One framed vpcd message.
Bytes FrameVpcdMessage(const Bytes& body);

// Splits a byte stream into vpcd message bodies.
class VpcdFrameReader {
public:
    void feed(const char* data, std::size_t n) { buffer_.append(data, n); }
    // The next complete body, if one has arrived.
    std::optional<Bytes> next();

private:
    Bytes buffer_;
};

struct CardHostOptions {
    std::string host = "127.0.0.1";
    int port = 35963;
    std::string controlPath;  // unix socket for line commands; empty = none
    bool once = false;        // end when the reader drops the card or the remove-after knob
                              // pulls it (removal on the control socket does not end it)
    int retryMs = 200;        // between attempts to reach the vpcd port
    int reinsertMs = 1000;    // a card pulled by the remove-after knob comes back after this
                              // long when there is no control socket to insert it
    int commandDelayMs = 0;   // every command APDU waits this long before it is answered
                              // (a slow card); ATR and power messages are answered at once
};

class CardHost {
public:
    CardHost(SimCard& card, CardHostOptions options);
    ~CardHost();
    CardHost(const CardHost&) = delete;
    CardHost& operator=(const CardHost&) = delete;

    // Runs until "quit", RequestStop() or (with once) the first removal. Returns the exit code.
    int Run();
    // Thread-safe: makes Run return soon.
    void RequestStop();

    // What to do with one vpcd message: the body to answer (none for power messages or a mute
    // card) and whether the card is pulled afterwards.
    struct Reply {
        std::optional<Bytes> body;
        bool remove = false;
    };
    Reply HandleVpcdMessage(const Bytes& body);

    // One control command line; the answer is one line (without its line feed).
    std::string HandleControl(const std::string& line);

    bool inserted() const { return vpcdFd_ >= 0; }

    // One command APDU as the card saw it: the command, the response (none when the card was
    // mute or pulled before answering) and the wall-clock time in milliseconds.
    struct TraceEntry {
        long long seq;
        long long ms;
        Bytes command;
        std::optional<Bytes> response;
    };
    static constexpr std::size_t kTraceLimit = 20000;  // the oldest entries go first
    const std::vector<TraceEntry>& trace() const { return trace_; }

private:
    bool TryConnect();
    void CloseAll();
    void Disconnect(const char* why, bool onCommand = false);
    bool ServeVpcd();
    void ServeControlClient(std::size_t index);
    std::string StateJson() const;
    std::string HandleFault(const std::vector<std::string>& words);
    std::string TraceJson() const;
    void Trace(const Bytes& command, const std::optional<Bytes>& response);

    SimCard& card_;
    CardHostOptions options_;
    int vpcdFd_ = -1;
    int controlFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    struct ControlClient {
        int fd;
        std::string buffer;
    };
    std::vector<ControlClient> clients_;
    VpcdFrameReader reader_;
    bool wantInserted_ = true;
    bool quit_ = false;
    bool everInserted_ = false;
    long long apduCount_ = 0;
    std::vector<TraceEntry> trace_;
    long long insertions_ = 0;
    long long reinsertAt_ = -1;  // monotonic ms when a pulled card comes back; -1 = no timer
    std::atomic<bool> stop_{false};
};

// A client for the control socket: sends one line, returns the answer line.
bool SendControlCommand(const std::string& socketPath, const std::string& line, std::string& answer,
                        std::string& error);

}  // namespace sim
