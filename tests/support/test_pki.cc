/*
 * Builds throwaway X.509 certificates with OpenSSL for tests: a self-signed CA, and leaf
 * certificates signed by its key. newCert fills in version, serial, validity, subject and public
 * key; the CA constructor and TestCa::issue then set the issuer, add extensions and sign. Signing
 * has to come last, because the signature covers the fields set before it. Failures caught by
 * check surface as std::runtime_error carrying OpenSSL's error text.
 */
#include "support/test_pki.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace vesk::testing {
namespace {

// ERR_get_error takes the oldest entry off OpenSSL's error queue, so the text names the first
// recorded cause; later entries stay queued.
[[noreturn]] void fail(const char* what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string("test PKI: ") + what + ": " + buf);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

PkeyPtr newKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Takes ownership of the BIO. The text is copied out first because data points into memory that
// BIO_free releases.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// The name returned belongs to the certificate, so it is edited in place and must not be freed. An
// empty commonName leaves a subject with O alone, which lets a test rely on the subjectAltName
// only.
void setName(X509* x, const std::string& commonName) {
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Vesk Test"), -1, -1,
                                   0) == 1,
        "subject O");
  if (!commonName.empty()) {
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0) == 1,
          "subject CN");
  }
}

// The result is unsigned and has no issuer yet; the caller must add both.
X509Ptr newCert(EVP_PKEY* key, const std::string& commonName, int validDays) {
  X509Ptr x(X509_new());
  check(x != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(x.get(), 2) == 1, "version");
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;  // keep the INTEGER positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr,
        "serial");
  BN_free(bn);
  // Start an hour back so clock skew between steps of a test never makes it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  // The cast widens before multiplying: 30 days become 2592000 seconds from now. A negative
  // validDays yields an already expired certificate.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(validDays) * 86400);
  setName(x.get(), commonName);
  check(X509_set_pubkey(x.get(), key) == 1, "public key");
  return x;
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. ctx supplies the certificates that "hash" and "keyid" are computed from.
void addConfExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "extension");
  check(X509_add_ext(x, ext, -1) == 1, "add extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

void addSan(X509* x, const std::vector<std::string>& dns, const std::vector<std::string>& ips,
            bool critical) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  check(names != nullptr, "SAN list");
  for (const auto& d : dns) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    check(gn != nullptr && s != nullptr && ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())),
          "SAN DNS name");
    // set0 hands the string to gn, and the push hands gn to the list, so the single
    // GENERAL_NAMES_free below releases them together.
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, gn);
  }
  for (const auto& ip : ips) {
    ASN1_OCTET_STRING* a = a2i_IPADDRESS(ip.c_str());
    check(a != nullptr, "SAN IP address");
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_IPADD, a);
    sk_GENERAL_NAME_push(names, gn);
  }
  // i2d rather than X509_add1_ext_i2d so that a second SAN extension is appended, not refused.
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, critical ? 1 : 0, names);
  GENERAL_NAMES_free(names);
  check(ext != nullptr, "SAN extension");
  check(X509_add_ext(x, ext, -1) == 1, "add SAN");
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert::TestCert(X509Ptr cert, PkeyPtr key) : cert_(std::move(cert)), key_(std::move(key)) {}

std::string TestCert::certPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert_.get()) == 1, "certificate PEM");
  return bioText(bio);
}

std::string TestCert::keyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr &&
            PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return bioText(bio);
}

// With a null buf, i2d_X509 allocates the output itself, hence the copy and OPENSSL_free.
std::vector<std::uint8_t> TestCert::certDer() const {
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert_.get(), &buf);
  check(len > 0, "certificate DER");
  std::vector<std::uint8_t> out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

void TestCert::writeFiles(const std::filesystem::path& certPath,
                          const std::filesystem::path& keyPath) const {
  {
    std::ofstream c(certPath, std::ios::binary | std::ios::trunc);
    c << certPem();
    if (!c) throw std::runtime_error("test PKI: cannot write " + certPath.string());
  }
  // Create the key file private from the start instead of narrowing it after the write.
  std::filesystem::remove(keyPath);
  // The stream asks for mode 0666, which the 077 mask cuts to 0600. The mask is process-wide, so
  // it is restored as soon as the open has created the file.
  mode_t old = umask(077);
  std::ofstream k(keyPath, std::ios::binary | std::ios::trunc);
  umask(old);
  k << keyPem();
  if (!k) throw std::runtime_error("test PKI: cannot write " + keyPath.string());
}

TestCa::TestCa(const std::string& commonName)
    : ca_([&] {
        PkeyPtr key = newKey();
        X509Ptr x = newCert(key.get(), commonName, 3650);
        check(X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) == 1, "issuer");
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The CA is both issuer and subject here, as it signs itself.
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        addConfExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        addConfExt(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        addConfExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
        // X509_sign returns the signature's length, so success is any positive value, not 1.
        check(X509_sign(x.get(), key.get(), EVP_sha256()) > 0, "CA signature");
        return TestCert(std::move(x), std::move(key));
      }()) {}

TestCert TestCa::issue(const LeafSpec& spec) const {
  PkeyPtr key = newKey();
  X509Ptr x = newCert(key.get(), spec.commonName, spec.validDays);
  check(X509_set_issuer_name(x.get(), X509_get_subject_name(ca_.cert())) == 1, "issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject differ here: "hash" reads the leaf's key, while "keyid:always" copies the
  // CA's subject key identifier and fails if the CA lacks one.
  X509V3_set_ctx(&ctx, ca_.cert(), x.get(), nullptr, nullptr, 0);
  // Ordinary extensions come first, so a reader must skip them to reach the names.
  addConfExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  addConfExt(x.get(), &ctx, NID_key_usage, "critical,digitalSignature");
  addConfExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth");
  addConfExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
  addConfExt(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (spec.withSan) addSan(x.get(), spec.dnsNames, spec.ipAddresses, spec.sanCritical);
  // Independent of withSan: with that false, this becomes the only subjectAltName extension.
  if (!spec.secondSanDnsNames.empty()) addSan(x.get(), spec.secondSanDnsNames, {}, false);
  check(X509_sign(x.get(), ca_.key(), EVP_sha256()) > 0, "leaf signature");
  return TestCert(std::move(x), std::move(key));
}

// Writes the CA certificate alone; its private key stays in memory.
void TestCa::writeBundle(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ca_.certPem();
  if (!out) throw std::runtime_error("test PKI: cannot write " + path.string());
}

}  // namespace vesk::testing
