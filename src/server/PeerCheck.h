// The server certificate check attached to every TLS connection the program makes.
#pragma once

#include <curl/curl.h>

#include <string>

namespace keyvio {

// Checks one certificate of the server's chain. `subject` is the certificate's subject in one-line
// form (/C=US/O=Org/CN=host), `AOk` the TLS layer's own verdict, `ADepth` the certificate's depth
// in the chain (0 = the server's own certificate), `AError` the layer's error code and `host` the
// host of the URL being requested. Below depth 0 the layer's verdict stands. At depth 0 the common
// name must equal the host (both lower-cased); a common name "*.suffix" accepts any host ending in
// ".suffix", but never the bare domain. A mismatch posts its error and refuses; a match returns the
// layer's verdict, so this check only ever narrows what the TLS layer decided.
bool VerifyPeer(const std::string& subject, bool AOk, int ADepth, int AError,
                const std::string& host);

// What the TLS callbacks of one libcurl handle need; must outlive every transfer of the handle.
struct TPeerCheck {
    std::string host;  // lower-cased host of the URL being requested
    int depth = 2;     // verification depth of the chain
};

// Sets up TLS on a libcurl handle: peer verification on (a server without a certificate is
// refused), verification depth `check->depth`, VerifyPeer for each certificate, and the trusted roots: the
// platform store, or the file named by the SSL_CERT_FILE environment variable when it is set.
// Call again after curl_easy_reset. False, with the reason in `error`, when any part of it could
// not be installed (for example a libcurl built on another TLS library than OpenSSL): the
// handle must then not be used, since it would accept any server.
bool InstallPeerCheck(CURL* curl, TPeerCheck* check, std::string& error);

// Lower-cased host part of a URL; empty when it cannot be parsed.
std::string HostOfURL(const std::string& url);

}  // namespace keyvio
