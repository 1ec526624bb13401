// Certificates for the simulated server's HTTPS listener: a test CA made at start and a server
// certificate signed by it, so a client can trust the CA (for example through SSL_CERT_FILE).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace sim::server {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

struct CertificateRequest {
    // Subject of the server certificate in one-line form ("/O=Org/CN=host"); when empty it is
    // "/O=Keyvio Simulator/CN=" + commonName (no CN attribute when commonName is empty too).
    std::string subject;
    std::string commonName = "127.0.0.1";
    // Subject alternative names such as "DNS:localhost" or "IP:127.0.0.1"; none when empty.
    std::vector<std::string> altNames;
};

struct TestCertificates {
    X509Ptr caCert;
    PKeyPtr caKey;
    X509Ptr serverCert;
    PKeyPtr serverKey;
};

// Makes a CA and a server certificate; throws std::runtime_error with the reason on failure.
TestCertificates MakeTestCertificates(const CertificateRequest& request);

// Writes ca.pem, server.pem and server-key.pem into folder (created if missing).
void WriteCertificates(const TestCertificates& certs, const std::string& folder);

std::string CertificateToPem(X509* cert);
std::string PrivateKeyToPem(EVP_PKEY* key);

// The default alternative names: localhost and 127.0.0.1, plus the common name when it is a
// host name (DNS) or an IPv4 address (IP).
std::vector<std::string> DefaultAltNames(const std::string& commonName);

}  // namespace sim::server
