// Plain sockets against the loopback server: what a misbehaving client sends, byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace localtest {

// A connected TCP socket to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// True when `data` holds one whole reply: its header block and as many body bytes as its
// Content-Length says.
inline bool WholeReply(const std::string& data) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    std::string head = data.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    return data.size() >= end + 4 + length;
}

// Reads until the peer closes, one whole reply has arrived, or `timeout` passes; what arrived.
// `ended` tells whether it was one of the first two.
inline std::string ReadReply(int fd, std::chrono::milliseconds timeout, bool* ended = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    if (ended) *ended = false;
    char buf[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (ended) *ended = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (WholeReply(out)) {
            if (ended) *ended = true;
            break;
        }
    }
    return out;
}

// Sends `request` on a new connection and returns the reply (empty when the server closed the
// connection without one, or nothing came within `timeout`).
inline std::string Exchange(int port, const std::string& request,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5),
                            bool* ended = nullptr) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return "<no connection>";
    SendAll(fd, request);
    std::string reply = ReadReply(fd, timeout, ended);
    close(fd);
    return reply;
}

// The status code of the first reply line ("HTTP/1.1 403 ..."), or -1.
inline int StatusOf(const std::string& reply) {
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return -1;
    return std::stoi(reply.substr(9, 3));
}

inline void RaiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The value of the header `name` of a raw HTTP reply (the first one; empty when the head has
// none).
inline std::string HeaderOf(const std::string& reply, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = reply.find(key);
    if (at == std::string::npos || at > reply.find("\r\n\r\n")) return {};
    const std::size_t from = at + key.size();
    return reply.substr(from, reply.find("\r\n", from) - from);
}

// Whether the server has closed `fd` (within `wait`).
inline bool Closed(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    pollfd p{fd, POLLIN, 0};
    char b;
    return poll(&p, 1, static_cast<int>(wait.count())) == 1 && recv(fd, &b, 1, MSG_PEEK) <= 0;
}

// How many of `fds` the server has not closed.
inline int OpenOf(const std::vector<int>& fds) {
    int open = 0;
    for (int fd : fds)
        if (!Closed(fd)) ++open;
    return open;
}

// Other processes of this user, `processes` of them, each opening `perProcess` connections to
// `port` and holding them until ended by EndProcesses; `opened(fd, i)` runs in the process on
// each new connection. Returns once each has opened all of its connections; `allOpened` is
// false when one could not (a connection refused, or `opened` returned false).
inline std::vector<pid_t> ProcessesHolding(int port, int processes, int perProcess,
                                           const std::function<bool(int, int)>& opened,
                                           bool& allOpened) {
    allOpened = true;
    std::vector<pid_t> children;
    int ready[2];
    if (pipe(ready) != 0) {
        allOpened = false;
        return children;
    }
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child < 0) {
            allOpened = false;
            break;
        }
        if (child == 0) {
            close(ready[0]);
            std::vector<int> fds;
            bool all = true;
            for (int i = 0; i < perProcess; ++i) {
                const int fd = ConnectLoopback(port);
                if (fd < 0 || !opened(fd, i)) all = false;
                if (fd >= 0) fds.push_back(fd);
            }
            const char c = all ? 'r' : 'x';
            [[maybe_unused]] ssize_t n = write(ready[1], &c, 1);
            sleep(60);  // ended by the test
            _exit(0);
        }
        children.push_back(child);
    }
    close(ready[1]);
    for (std::size_t p = 0; p < children.size(); ++p) {
        char c = 0;
        if (read(ready[0], &c, 1) != 1 || c != 'r') allOpened = false;
    }
    close(ready[0]);
    return children;
}

inline void EndProcesses(const std::vector<pid_t>& children) {
    for (pid_t child : children) kill(child, SIGKILL);
    for (pid_t child : children) waitpid(child, nullptr, 0);
}

}  // namespace localtest
