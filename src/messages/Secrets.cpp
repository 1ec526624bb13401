#include "messages/Secrets.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace keyvio {

namespace {

constexpr std::size_t kShortestRemembered = 8;
constexpr std::size_t kMostRemembered = 64;

std::mutex gSecretsLock;
std::vector<std::string>& Secrets() {
    static std::vector<std::string> secrets;
    return secrets;
}

}  // namespace

std::string ShortSecret(const std::string& secret) {
    constexpr std::size_t kShown = 6;
    // Half the length caps short values: 8 characters show 4, 20 show 6, and a single character
    // shows none.
    const std::size_t shown = std::min(kShown, secret.size() / 2);
    return secret.substr(0, shown) + "\xE2\x80\xA6";  // "…"
}

std::string HideSecret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    const std::string shortForm = ShortSecret(secret);
    // Letter case is ignored: a hexadecimal secret sent in lower case comes back in upper case
    // from a server that quotes it in its own spelling.
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    auto at = text.begin();
    while ((at = std::search(at, text.end(), secret.begin(), secret.end(), same)) != text.end()) {
        const auto offset = at - text.begin();
        text.replace(static_cast<std::size_t>(offset), secret.size(), shortForm);
        at = text.begin() + offset + static_cast<std::ptrdiff_t>(shortForm.size());
    }
    return text;
}

void RememberSecret(const std::string& secret) {
    if (secret.size() < kShortestRemembered) return;
    std::lock_guard<std::mutex> guard(gSecretsLock);
    auto& all = Secrets();
    if (std::find(all.begin(), all.end(), secret) != all.end()) return;
    // When the list is full, the value remembered first makes room for the new one.
    if (all.size() >= kMostRemembered) all.erase(all.begin());
    all.push_back(secret);
}

void ForgetSecret(const std::string& secret) {
    std::lock_guard<std::mutex> guard(gSecretsLock);
    std::erase(Secrets(), secret);
}

std::string WithoutSecrets(std::string text) {
    std::lock_guard<std::mutex> guard(gSecretsLock);
    // Longest first, so that a secret holding another is replaced whole.
    std::vector<std::string> all = Secrets();
    std::sort(all.begin(), all.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& s : all) text = HideSecret(std::move(text), s);
    return text;
}

}  // namespace keyvio
