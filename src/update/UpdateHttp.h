// The update site's HTTP client: one GET over HTTPS with the program's certificate check, its
// own time-outs and progress reports. Used by the update check and the update download; it does
// not take ServerRequestLock, which serialises only the card server's requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace keyvio {

// What the reply's headers say about the body while it arrives.
struct TransferInfo {
    std::string transferEncoding;  // the "Transfer-Encoding" header as sent, empty when none
    int64_t contentLength = -1;    // "Content-Length", -1 when none
};

enum class HttpFailure { hfNone, hfConnectTimeout, hfReadTimeout, hfTooLarge, hfOther };

struct HttpGetOptions {
    int32_t connectTimeout = 10000;  // milliseconds
    int32_t readTimeout = 30000;     // milliseconds without a byte arriving
    int verifyDepth = 2;             // certificate chain depth
    // The body may not grow beyond this; a longer reply fails with hfTooLarge.
    std::size_t maxBytes = 64u * 1024u * 1024u;
    // Called after each piece of the body with the bytes received so far.
    std::function<void(const TransferInfo&, int64_t received)> onWork;
    // Called once when the transfer has ended (also after a failure), if onWork was set.
    std::function<void()> onWorkEnd;
    // When it becomes true the transfer stops with a failure.
    const std::atomic<bool>* cancel = nullptr;
};

struct HttpGetResult {
    bool ok = false;
    std::string body;
    HttpFailure failure = HttpFailure::hfNone;
    std::string message;  // the failure in words; for an HTTP status error the status line
};

// GET `url` (https only; redirects are not followed). A reply status outside 2xx is a failure.
HttpGetResult UpdateHttpGet(const std::string& url, const HttpGetOptions& options);

}  // namespace keyvio
