/*
 * Builds a small certificate authority with OpenSSL and issues certificates signed by it, written
 * as PEM files for TLS tests. The constructor makes a self-signed P-256 root, writes its
 * certificate to disk and keeps the key and certificate in memory. Issue then creates a fresh key
 * and certificate per call, signs it with the kept root key and returns the two file paths. Both
 * go through the same order: fill in the fields, add the extensions, sign, write. Failures tested
 * by Check surface as exceptions.
 */
#include "k7TlsTestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace k7test {
namespace {

// Shared by all authorities in the program, so no two certificates carry the same issuer and
// serial number.
long g_nSerial = 1;

void Check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context lets the text values refer to real certificates: "hash" is computed from the
    // subject's public key, and "keyid" copies the issuer's subject key identifier. The key must
    // therefore be set before extensions are added.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Check(extension != nullptr, "extension");
    // The certificate stores its own copy, so the extension is freed afterwards; -1 appends it at
    // the end.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for key, named commonName, valid between the two offsets in days; issuer null
// makes it its own issuer.
X509* NewCertificate(EVP_PKEY* key, const std::string& commonName, long fromDays, long toDays, X509* issuer) {
    X509* cert = X509_new();
    Check(cert != nullptr, "X509_new");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), g_nSerial++);
    // The offset is in seconds from now: -2 days becomes -172800, a start two days in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // The name is copied. For a self-signed certificate the subject must already be filled in, or
    // the issuer would be empty.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
    return cert;
}

void WritePem(const std::string& path, X509* cert, X509* chained) {
    FILE* file = std::fopen(path.c_str(), "w");
    Check(file != nullptr, "cannot write a certificate file");
    PEM_write_X509(file, cert);
    if (chained)
        PEM_write_X509(file, chained);
    std::fclose(file);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    Check(file != nullptr, "cannot write a key file");
    // The null cipher writes the key unencrypted, so it loads without a passphrase.
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

std::string Join(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) {
    std::string names;
    for (const std::string& name : dnsNames)
        names += (names.empty() ? "DNS:" : ",DNS:") + name;
    for (const std::string& address : ipAddresses)
        names += (names.empty() ? "IP:" : ",IP:") + address;
    return names;
}

}  // namespace

TestPki::TestPki(const std::string& dir, const std::string& fileStem, const std::string& commonName)
    : m_Dir(dir), m_CaFile(dir + "/" + fileStem + "-ca.pem") {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Check(key != nullptr, "CA key");
    X509* cert = NewCertificate(key, commonName, -2, 365, nullptr);
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Issue depends on this identifier, since its "keyid" extension is copied from it.
    AddExtension(cert, cert, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension. X509_sign returns
    // the signature's size, or 0 on failure.
    Check(X509_sign(cert, key, EVP_sha256()) > 0, "CA signature");
    WritePem(m_CaFile, cert, nullptr);
    m_pCaKey = key;
    m_pCaCert = cert;
}

TestPki::~TestPki() {
    X509_free(static_cast<X509*>(m_pCaCert));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_pCaKey));
}

TestPki::Issued TestPki::Issue(const std::string& name, const std::vector<std::string>& dnsNames,
                               const std::vector<std::string>& ipAddresses, long validFromDays, long validToDays) {
    X509* ca = static_cast<X509*>(m_pCaCert);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Check(key != nullptr, "key");
    X509* cert = NewCertificate(key, name, validFromDays, validToDays, ca);
    AddExtension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, ca, NID_ext_key_usage, "serverAuth,clientAuth");
    AddExtension(cert, ca, NID_authority_key_identifier, "keyid");
    const std::string alternatives = Join(dnsNames, ipAddresses);
    if (!alternatives.empty())
        AddExtension(cert, ca, NID_subject_alt_name, alternatives);
    Check(X509_sign(cert, static_cast<EVP_PKEY*>(m_pCaKey), EVP_sha256()) > 0, "signature");
    // The name is both the common name and the file stem, so issuing the same name again in one
    // directory replaces the earlier pair.
    Issued issued{m_Dir + "/" + name + ".pem", m_Dir + "/" + name + ".key"};
    WritePem(issued.cert, cert, nullptr);
    WriteKey(issued.key, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return issued;
}

}  // namespace k7test
