// Certificates for the TLS tests, made at test time with OpenSSL into a directory the test owns:
// a certificate authority, and certificates it issues for chosen names and IP addresses, valid,
// expired or not yet valid. Nothing is committed; every run makes fresh keys (EC P-256).
//
// Ownership and threads: the object owns its CA key; the files belong to the directory's owner.
// One thread at a time.
#pragma once
#include <string>
#include <vector>

namespace k7test {

class TestPki {
public:
    // A certificate and its key, as PEM files (the CA's certificate is not in cert's file).
    struct Issued {
        std::string cert;
        std::string key;
    };

    // Makes a CA named commonName and writes its certificate to dir/<fileStem>-ca.pem.
    TestPki(const std::string& dir, const std::string& fileStem = "test", const std::string& commonName = "k7 test CA");
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // The CA's certificate (what a peer trusts).
    const std::string& CaFile() const { return m_CaFile; }

    // Issues a certificate to dir/<name>.pem and its key to dir/<name>.key, for the DNS names
    // and IP addresses given (subject alternative names), valid from validFromDays to
    // validToDays days from now (negative: in the past).
    Issued Issue(const std::string& name, const std::vector<std::string>& dnsNames,
                 const std::vector<std::string>& ipAddresses, long validFromDays = -1, long validToDays = 30);

private:
    std::string m_Dir;
    std::string m_CaFile;
    void* m_pCaKey = nullptr;   // EVP_PKEY
    void* m_pCaCert = nullptr;  // X509
};

}  // namespace k7test
