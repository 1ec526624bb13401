#include "PeerCheck.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstdlib>

#include "messages/MessageQueue.h"

namespace keyvio {

namespace {

std::string Lower(std::string s) {
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // signed char above 7F would give.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void Refuse(const std::string& text) {
    PostLoggedError(text);
    PostShortStatus("Error");
}

// Index of the TPeerCheck pointer in the SSL_CTX of a connection.
int PeerCheckIndex() {
    // Requested from OpenSSL once per process: storing and fetching the pointer must use the same
    // index, and a static local is initialised once even when threads race.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int VerifyCallback(int preverifyOk, X509_STORE_CTX* store) {
    // OpenSSL calls this from C code, which an exception must not pass through; it ends in a
    // refusal instead.
    try {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        const TPeerCheck* check = ssl ? static_cast<const TPeerCheck*>(SSL_CTX_get_ex_data(
                                            SSL_get_SSL_CTX(ssl), PeerCheckIndex()))
                                      : nullptr;
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        // Without the stored check or a certificate there is nothing to compare, so the answer is
        // a refusal.
        if (!check || !cert) return 0;
        std::string subject;
        if (char* line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0)) {
            subject = line;
            OPENSSL_free(line);
        }
        int depth = X509_STORE_CTX_get_error_depth(store);
        int error = X509_STORE_CTX_get_error(store);
        // When OpenSSL had accepted the certificate, its error code still says OK, so a refusal by
        // VerifyPeer sets one to give the failed handshake a cause. If OpenSSL had already
        // refused, its own code is kept.
        bool ok = VerifyPeer(subject, preverifyOk != 0, depth, error, check->host);
        if (!ok && preverifyOk)
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return ok ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

CURLcode SslCtxCallback(CURL*, void* sslctx, void* userptr) {
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    if (!SSL_CTX_set_ex_data(ctx, PeerCheckIndex(), userptr)) return CURLE_SSL_CERTPROBLEM;
    // libcurl calls this after applying its own TLS settings, so this mode and callback replace
    // the ones it had set.
    SSL_CTX_set_verify(ctx,
                       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                       VerifyCallback);
    SSL_CTX_set_verify_depth(ctx, static_cast<const TPeerCheck*>(userptr)->depth);
    return CURLE_OK;
}

}  // namespace

bool VerifyPeer(const std::string& subject, bool AOk, int ADepth, int /*AError*/,
                const std::string& host) {
    if (ADepth != 0) return AOk;
    std::string lower = Lower(subject);
    std::size_t at = lower.find("/cn=");
    if (at == std::string::npos) {
        Refuse("Invalid server certificate, missing common name: " + subject);
        return false;
    }
    std::size_t start = at + 4;
    std::size_t end = lower.find('/', start);
    std::string commonName = lower.substr(start, end == std::string::npos ? end : end - start);
    std::string lowerHost = Lower(host);
    if (commonName.empty() || commonName[0] != '*') {
        if (commonName == lowerHost) return AOk;
        Refuse("Invalid server certificate, invalid common name: " + lowerHost + ":" + commonName);
        return false;
    }
    // A wildcard stands for whole leading labels only: "*.example.org". A star not followed by a
    // dot ("*example.org") would let any host that merely ends in those letters through.
    std::string suffix = commonName.substr(1);
    if (suffix.size() > 1 && suffix[0] == '.' && lowerHost.size() >= suffix.size() &&
        lowerHost.compare(lowerHost.size() - suffix.size(), suffix.size(), suffix) == 0)
        return AOk;
    Refuse("Invalid server certificate, invalid common name: " + lowerHost + ":" + suffix);
    return false;
}

namespace {

// The per-certificate check works on OpenSSL's objects: libcurl must be built on OpenSSL.
bool TlsBackendIsOpenSSL(std::string& error) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* backend = info && info->ssl_version ? info->ssl_version : "";
    // The match is anchored at the start, so "LibreSSL/" followed by a version does not pass.
    if (std::string(backend).rfind("OpenSSL/", 0) == 0) return true;
    error =
        std::string("libcurl's TLS library is not OpenSSL (") + (*backend ? backend : "none") + ")";
    return false;
}

}  // namespace

bool InstallPeerCheck(CURL* curl, TPeerCheck* check, std::string& error) {
    if (!TlsBackendIsOpenSSL(error)) return false;
    // Keeps the name and reason of the first option that fails. The chain below stops there,
    // because ok && skips the remaining calls.
    auto set = [&](const char* name, CURLcode rc) {
        if (rc != CURLE_OK && error.empty())
            error = std::string(name) + ": " + curl_easy_strerror(rc);
        return rc == CURLE_OK;
    };
    error.clear();
    bool ok = set("CURLOPT_SSL_VERIFYPEER", curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    ok = ok && set("CURLOPT_SSL_VERIFYHOST", curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    ok = ok && set("CURLOPT_SSL_CTX_FUNCTION",
                   curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SslCtxCallback));
    ok = ok && set("CURLOPT_SSL_CTX_DATA",
                   curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(check)));
    // libcurl does not read SSL_CERT_FILE itself.
    if (const char* file = std::getenv("SSL_CERT_FILE"); ok && file && *file)
        ok = set("CURLOPT_CAINFO", curl_easy_setopt(curl, CURLOPT_CAINFO, file));
    return ok;
}

std::string HostOfURL(const std::string& url) {
    std::string host;
    CURLU* u = curl_url();
    if (!u) return host;
    // With flags 0 a URL without a scheme does not parse, and the returned host stays empty.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
            host = Lower(part);
            curl_free(part);
        }
    }
    curl_url_cleanup(u);
    return host;
}

}  // namespace keyvio
