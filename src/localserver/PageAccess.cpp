#include "localserver/PageAccess.h"

#include <openssl/rand.h>

#include <algorithm>

#include "server/WebClient.h"
#include "settings/ServerOrigins.h"
#include "settings/WebURL.h"

namespace keyvio {

bool IsCardServerOrigin(std::string_view origin) {
    if (origin.empty()) return false;
    const auto origins = CardServerOrigins();
    if (std::find(origins.begin(), origins.end(), origin) != origins.end()) return true;
    // The server in use is one of those, or one that a fail-over reply named.
    return OriginOf(CurrentServerURL()) == origin;
}

HeaderList CorsHeaders(std::string_view origin) {
    HeaderList headers = {{"Vary", "Origin"}};
    if (IsCardServerOrigin(origin)) headers.emplace_back("Access-Control-Allow-Origin", origin);
    return headers;
}

PreflightAnswer Preflight(std::string_view origin, bool privateNetwork) {
    PreflightAnswer answer;
    answer.headers = {{"Vary", "Origin"}};
    if (!IsCardServerOrigin(origin)) return answer;
    answer.status = 204;
    answer.headers.emplace_back("Access-Control-Allow-Origin", origin);
    answer.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    answer.headers.emplace_back("Access-Control-Allow-Headers", kPageRequestHeaders);
    answer.headers.emplace_back("Access-Control-Max-Age", "600");
    if (privateNetwork) answer.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    return answer;
}

bool IsOwnHost(std::string_view host, int port) {
    std::string_view name = host;
    std::string_view portText;
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        portText = host.substr(colon + 1);
        if (portText.empty()) return false;
    }
    if (name != "127.0.0.1" && name != "localhost") return false;
    if (portText.empty() || port == 0) return true;
    return portText == std::to_string(port);
}

OpenTokens::OpenTokens(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void OpenTokens::Prune(std::chrono::steady_clock::time_point now) {
    for (auto it = tokens_.begin(); it != tokens_.end();)
        it = it->second.expires <= now ? tokens_.erase(it) : std::next(it);
    while (tokens_.size() >= kMaxTokens) {
        auto oldest = std::min_element(tokens_.begin(), tokens_.end(), [](auto& a, auto& b) {
            return a.second.order < b.second.order;
        });
        tokens_.erase(oldest);
    }
}

std::string OpenTokens::issue(const std::string& target) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static const char* digits = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(digits[b >> 4]);
        token.push_back(digits[b & 0x0F]);
    }
    const auto now = clock_();
    std::lock_guard<std::mutex> guard(lock_);
    Prune(now);
    tokens_[token] = Entry{target, now + kLifetime, ++order_};
    return token;
}

std::optional<std::string> OpenTokens::redeem(const std::string& token) {
    const auto now = clock_();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    tokens_.erase(it);
    if (entry.expires <= now) return std::nullopt;
    return std::move(entry.target);
}

OpenTokens& TheOpenTokens() {
    static OpenTokens tokens;
    return tokens;
}

std::string PageOpenAddress(int32_t port, const std::string& pageURL) {
    // The page address goes into a Location header: a plain web address only.
    if (!IsBrowserURL(pageURL)) return {};
    const std::string token = TheOpenTokens().issue(pageURL);
    if (token.empty()) return {};
    return "http://127.0.0.1:" + std::to_string(port) + std::string(kOpenPathPrefix) + token;
}

}  // namespace keyvio
