/*
 * Builds a throwaway certificate chain in memory with OpenSSL and turns it into PEM text or files.
 * MakeTestCertificates creates a self-signed CA first and then a server certificate signed with
 * the CA's key; both go through NewCertificate, which differs by role only in issuer and
 * extensions. Each call makes new keys, so a client has to trust the CA of the current run.
 * Failures while building come out as std::runtime_error with the prefix "certificate: ", and the
 * smart pointers release whatever was made before the throw.
 */
#include "server/TestCertificates.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sim::server {

namespace {

// Adds the oldest entry of OpenSSL's error queue for this thread to the message, or nothing when
// the queue is empty.
[[noreturn]] void Fail(const std::string& what) {
    unsigned long e = ERR_get_error();
    char buf[256] = {0};
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    throw std::runtime_error("certificate: " + what + (e ? std::string(": ") + buf : ""));
}

PKeyPtr NewKey() {
    PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) Fail("key generation failed");
    return key;
}

// Parses "/A=v/B=w" into the name; a "/" inside a value cannot be expressed (not needed here).
void SetSubject(X509_NAME* name, const std::string& oneLine) {
    // Walks from slash to slash. For "/C=US/CN=host" the first round finds the next slash at 5 and
    // takes "C=US", and the second takes "CN=host" and stops. An empty string adds nothing and
    // leaves the name empty, while a trailing slash leaves an empty attribute, which is refused.
    std::size_t pos = 0;
    while (pos < oneLine.size()) {
        if (oneLine[pos] != '/') throw std::runtime_error("certificate: subject must start with /");
        std::size_t next = oneLine.find('/', pos + 1);
        std::string attr =
            oneLine.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        // Only the first equals sign separates, so a value may contain others.
        std::size_t eq = attr.find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::runtime_error("certificate: bad subject attribute '" + attr + "'");
        std::string key = attr.substr(0, eq), value = attr.substr(eq + 1);
        if (!X509_NAME_add_entry_by_txt(name, key.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                        -1, 0))
            Fail("bad subject attribute " + key);
        if (next == std::string::npos) break;
        pos = next;
    }
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values such as "hash" and "keyid:always" are computed from the certificates in this context,
    // so the subject's public key and the issuer's key identifier must be in place before the
    // call.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) Fail("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so ext still belongs to this function.
    X509_EXTENSION_free(ext);
}

// A null issuerCert makes the certificate its own issuer, in which case issuerKey must be the
// private key that matches key. altNames is used only when isCA is false.
X509Ptr NewCertificate(EVP_PKEY* key, const std::string& subject, X509* issuerCert,
                       EVP_PKEY* issuerKey, bool isCA, const std::vector<std::string>& altNames) {
    X509Ptr cert(X509_new());
    if (!cert) Fail("X509_new");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) Fail("RAND_bytes");
    // With the top bit clear the number fits in 16 bytes of DER, with no extra zero byte to keep
    // it positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past lets a client whose clock runs slightly behind accept the
    // certificate. The end is 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    SetSubject(X509_get_subject_name(cert.get()), subject);
    X509* issuer = issuerCert ? issuerCert : cert.get();
    // Must follow SetSubject: for the self-signed CA the issuer name is copied from the subject
    // just filled in.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (isCA) {
        AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
        AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), issuer, NID_key_usage,
                     "critical,digitalSignature,keyEncipherment");
        AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
        if (!altNames.empty()) {
            std::string san;
            for (const auto& n : altNames) san += (san.empty() ? "" : ",") + n;
            AddExtension(cert.get(), issuer, NID_subject_alt_name, san);
        }
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    if (!X509_sign(cert.get(), issuerKey, EVP_sha256())) Fail("signing failed");
    return cert;
}

bool IsIPv4(const std::string& s) {
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

std::vector<std::string> DefaultAltNames(const std::string& commonName) {
    std::vector<std::string> names{"DNS:localhost", "IP:127.0.0.1"};
    if (!commonName.empty() && commonName != "localhost" && commonName != "127.0.0.1")
        names.push_back((IsIPv4(commonName) ? "IP:" : "DNS:") + commonName);
    return names;
}

TestCertificates MakeTestCertificates(const CertificateRequest& request) {
    TestCertificates c;
    c.caKey = NewKey();
    // The CA must be complete before the server certificate is made, which takes its issuer name
    // and authority key identifier from it.
    c.caCert = NewCertificate(c.caKey.get(), "/O=Keyvio Simulator/CN=Keyvio Simulator Test CA",
                              nullptr, c.caKey.get(), true, {});
    c.serverKey = NewKey();
    // A given subject is used as it stands and commonName is then ignored. The alternative names
    // come from the request alone; nothing is derived from the subject here.
    std::string subject = request.subject;
    if (subject.empty()) {
        subject = "/O=Keyvio Simulator";
        if (!request.commonName.empty()) subject += "/CN=" + request.commonName;
    }
    c.serverCert = NewCertificate(c.serverKey.get(), subject, c.caCert.get(), c.caKey.get(), false,
                                  request.altNames);
    return c;
}

// Takes ownership of bio. The data pointer refers to the BIO's own buffer, so the text is copied
// before the BIO is freed.
static std::string BioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data ? data : "", n > 0 ? static_cast<std::size_t>(n) : 0);
    BIO_free(bio);
    return s;
}

std::string CertificateToPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return BioText(bio);
}

std::string PrivateKeyToPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(bio);
}

// Existing files of the same names are overwritten. The CA's private key is not written, so the
// folder's contents cannot be used to sign further certificates with this CA.
void WriteCertificates(const TestCertificates& certs, const std::string& folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    auto write = [&](const std::string& name, const std::string& text, bool secret) {
        fs::path p = fs::path(folder) / name;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("certificate: cannot write " + p.string());
        out << text;
        out.close();
        if (secret)
            fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::replace);
    };
    write("ca.pem", CertificateToPem(certs.caCert.get()), false);
    write("server.pem", CertificateToPem(certs.serverCert.get()), false);
    write("server-key.pem", PrivateKeyToPem(certs.serverKey.get()), true);
}

}  // namespace sim::server
