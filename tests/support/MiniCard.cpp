// keyvio-minicard: a minimal virtual card for the integration tests. It connects to a vpcd
// reader port (connecting = card inserted, ending the process = card removed), answers the
// reader's ATR requests and replies to command APDUs from a small table.
//
//   keyvio-minicard --port 35963 --atr 3B0214 [--host 127.0.0.1] [--table FILE]
//
// Table file: one "COMMAND RESPONSE" pair of hex strings per line; a command ending in '*'
// matches every APDU that starts with it; '#' starts a comment. Unlisted commands get 6D00.
// vpcd frames every message as a 2-byte big-endian length and a body; a 1-byte body is a
// control message (0 power off, 1 power on, 2 reset, 4 send ATR); any other body is an APDU.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string FromHex(const std::string& hex, bool& ok) {
    std::string clean;
    for (char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
    ok = clean.size() % 2 == 0;
    std::string out;
    for (std::size_t i = 0; ok && i < clean.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(clean[i])) ||
            !std::isxdigit(static_cast<unsigned char>(clean[i + 1]))) {
            ok = false;
            break;
        }
        out += static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16));
    }
    return out;
}

struct Entry {
    std::string command;
    bool prefix = false;
    std::string response;
};

bool LoadTable(const std::string& path, std::vector<Entry>& table) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "keyvio-minicard: cannot read table " << path << "\n";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string command, response;
        if (!(fields >> command)) continue;
        fields >> response;
        Entry entry;
        if (!command.empty() && command.back() == '*') {
            entry.prefix = true;
            command.pop_back();
        }
        bool okCommand = false, okResponse = false;
        entry.command = FromHex(command, okCommand);
        entry.response = FromHex(response, okResponse);
        if (!okCommand || !okResponse || entry.response.size() < 2) {
            std::cerr << "keyvio-minicard: bad table line " << number << "\n";
            return false;
        }
        table.push_back(std::move(entry));
    }
    return true;
}

bool ReadAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendFrame(int fd, const std::string& body) {
    std::string frame;
    frame += static_cast<char>((body.size() >> 8) & 0xFF);
    frame += static_cast<char>(body.size() & 0xFF);
    frame += body;
    const char* data = frame.data();
    std::size_t size = frame.size();
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int ConnectWithRetry(const std::string& host, int port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
            ::close(fd);
            return -1;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int Usage() {
    std::cerr << "usage: keyvio-minicard --port N --atr HEX [--host ADDRESS] [--table FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", atrHex, tablePath;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        std::string value = argv[++i];
        if (arg == "--port")
            port = std::atoi(value.c_str());
        else if (arg == "--atr")
            atrHex = value;
        else if (arg == "--host")
            host = value;
        else if (arg == "--table")
            tablePath = value;
        else
            return Usage();
    }
    bool ok = false;
    const std::string atr = FromHex(atrHex, ok);
    if (port <= 0 || port > 65535 || !ok || atr.empty()) return Usage();
    std::vector<Entry> table;
    if (!tablePath.empty() && !LoadTable(tablePath, table)) return 2;

    int fd = ConnectWithRetry(host, port);
    if (fd < 0) {
        std::cerr << "keyvio-minicard: cannot connect to " << host << ":" << port << "\n";
        return 1;
    }
    while (true) {
        unsigned char header[2];
        if (!ReadAll(fd, reinterpret_cast<char*>(header), 2)) break;
        std::size_t length = (static_cast<std::size_t>(header[0]) << 8) | header[1];
        std::string body(length, '\0');
        if (length > 0 && !ReadAll(fd, body.data(), length)) break;
        if (length == 1) {
            // Power off, power on and reset need no answer; the ATR request does.
            if (static_cast<unsigned char>(body[0]) == 4 && !SendFrame(fd, atr)) break;
            continue;
        }
        std::string response("\x6D\x00", 2);
        for (const Entry& entry : table) {
            bool match = entry.prefix ? body.compare(0, entry.command.size(), entry.command) == 0
                                      : body == entry.command;
            if (match) {
                response = entry.response;
                break;
            }
        }
        if (!SendFrame(fd, response)) break;
    }
    ::close(fd);
    return 0;
}
