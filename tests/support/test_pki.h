#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

// A tiny PKI for tests: one CA made at test start that signs leaf certificates with
// exactly the names a test asks for, including shapes no real CA would issue (no
// subjectAltName at all, two subjectAltName extensions).
namespace vesk::testing {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct LeafSpec {
  std::string commonName{};
  // dNSName entries of the subjectAltName extension, in order.
  std::vector<std::string> dnsNames{};
  // iPAddress entries ("127.0.0.1", "::1"), after the DNS names.
  std::vector<std::string> ipAddresses{};
  // False leaves the subjectAltName extension out entirely (dnsNames/ipAddresses unused).
  bool withSan = true;
  bool sanCritical = false;
  // Non-empty: a second subjectAltName extension with these DNS names follows the first.
  // OpenSSL itself rejects such a certificate in a handshake; it serves DER-level tests.
  std::vector<std::string> secondSanDnsNames{};
  int validDays = 30;
};

// A leaf certificate and its private key.
class TestCert {
 public:
  TestCert(X509Ptr cert, PkeyPtr key);

  std::string certPem() const;
  std::string keyPem() const;  // unencrypted PKCS#8
  std::vector<std::uint8_t> certDer() const;
  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

  // Writes the certificate and the key (mode 0600) as PEM files.
  void writeFiles(const std::filesystem::path& certPath,
                  const std::filesystem::path& keyPath) const;

 private:
  X509Ptr cert_;
  PkeyPtr key_;
};

// A self-signed CA (EC P-256) that issues leaf certificates.
class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "Vesk Test CA");

  TestCert issue(const LeafSpec& spec) const;

  const TestCert& ca() const { return ca_; }
  std::string certPem() const { return ca_.certPem(); }
  // Writes the CA certificate as a PEM bundle that clients can trust (CURLOPT_CAINFO).
  void writeBundle(const std::filesystem::path& path) const;

 private:
  TestCert ca_;
};

}  // namespace vesk::testing
