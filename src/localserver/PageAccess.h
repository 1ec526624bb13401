// Who may use the loopback server's answers, and how the browser is sent to the card-manager
// page without the session id on a command line.
//
// The owner check keeps other users' programs off the port; these rules keep other users' and
// other sites' pages off it:
// - a browser reads an answer only when it carries Access-Control-Allow-Origin for the page's
//   origin: only the card server's own origins get it (and the private-network allowance
//   of a preflight), each echoed exactly with "Vary: Origin";
// - a request naming another host (a name that an attacker's DNS points at 127.0.0.1) is
//   refused with 421;
// - the browser is started with a one-time loopback address that redirects once to the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keyvio {

// The request headers the card server's page sends beyond the plain ones: YUI Connect adds
// X-Requested-With to every request, and Content-Type to a POST.
inline constexpr const char* kPageRequestHeaders = "X-Requested-With, Content-Type";

// Whether `origin` (an Origin header's value) is one of the card server's (CardServerOrigins) or
// the origin of the server in use.
bool IsCardServerOrigin(std::string_view origin);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers every reply carries for the page at `origin` (the request's Origin, empty when
// it sent none): "Vary: Origin", and Access-Control-Allow-Origin with the origin itself when it
// is one of the card server's.
HeaderList CorsHeaders(std::string_view origin);

// The answer to a browser's preflight (OPTIONS) from `origin`: for the card server's origins
// 204 with the methods and request headers the page uses and, when asked
// (`privateNetwork`), the private-network allowance; for any other origin 403 without a grant.
struct PreflightAnswer {
    int status = 403;
    HeaderList headers;
};
PreflightAnswer Preflight(std::string_view origin, bool privateNetwork);

// Whether a Host header's value names this server: "127.0.0.1" or "localhost", with ":" and
// `port` or without a port. `port` 0 accepts any port (no socket to compare with).
bool IsOwnHost(std::string_view host, int port);

// One-time tokens for the address the browser is started with. Each leads once to its page
// and is forgotten; one not used within kLifetime is forgotten as well.
class OpenTokens {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kLifetime{60};
    // Tokens kept at most; the oldest goes first.
    static constexpr std::size_t kMaxTokens = 16;

    explicit OpenTokens(Clock clock = nullptr);

    // A new token (32 hexadecimal digits from the system's random source) that leads to
    // `target`; empty when no random bytes were to be had.
    std::string issue(const std::string& target);
    // The target of `token`, once; empty when unknown, used or expired.
    std::optional<std::string> redeem(const std::string& token);

private:
    struct Entry {
        std::string target;
        std::chrono::steady_clock::time_point expires;
        uint64_t order;
    };
    void Prune(std::chrono::steady_clock::time_point now);

    Clock clock_;
    std::mutex lock_;
    std::map<std::string, Entry> tokens_;
    uint64_t order_ = 0;
};

// The tokens of the loopback server.
OpenTokens& TheOpenTokens();

// The path prefix of the one-time addresses.
inline constexpr std::string_view kOpenPathPrefix = "/open/";

// "http://127.0.0.1:PORT/open/<token>" for a new token that leads to `pageURL`; empty when
// `pageURL` is not a plain web address (IsBrowserURL) or no token could be made.
std::string PageOpenAddress(int32_t port, const std::string& pageURL);

}  // namespace keyvio
