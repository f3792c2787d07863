/*
 * Checks the test certificate authority with OpenSSL itself, since other tests rely on its
 * certificates to succeed or fail for the intended reason. Leaves are issued in memory from a
 * LeafSpec and inspected for chain, names and SAN layout; one is also written out as PEM and
 * loaded into a server context. The OpenSSL objects created directly here are raw pointers, freed
 * by hand at the end of their test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "support/test_pki.h"

using vesk::testing::LeafSpec;
using vesk::testing::TestCa;

// The fake HTTPS service trusts these certificates to pass a real client's chain and
// host-name checks, so a leaf must verify against its CA and carry exactly the asked names.
TEST(TestPki, LeafVerifiesAgainstItsCaAndNamesItsHosts) {
  TestCa ca;
  auto leaf = ca.issue({.commonName = "front-a.test",
                        .dnsNames = {"front-a.test", "origin-a.test"},
                        .ipAddresses = {"127.0.0.1"}});

  X509_STORE* store = X509_STORE_new();
  ASSERT_EQ(X509_STORE_add_cert(store, ca.ca().cert()), 1);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(ctx, store, leaf.cert(), nullptr), 1);
  // Makes verification also demand that the leaf may serve as a TLS server, not just that its
  // signature chains to the CA.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context uses the store, so it goes first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);

  EXPECT_EQ(X509_check_host(leaf.cert(), "origin-a.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(leaf.cert(), "other.test", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(leaf.cert(), "127.0.0.1", 0), 1);
  EXPECT_NE(leaf.certPem().find("BEGIN CERTIFICATE"), std::string::npos);
  // This header means unencrypted PKCS#8; an older key format would carry the algorithm's name, as
  // in BEGIN RSA PRIVATE KEY.
  EXPECT_NE(leaf.keyPem().find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST(TestPki, SanShapes) {
  TestCa ca;
  auto none = ca.issue({.commonName = "cn-only.test", .withSan = false});
  EXPECT_EQ(X509_get_ext_by_NID(none.cert(), NID_subject_alt_name, -1), -1);

  auto twice = ca.issue({.dnsNames = {"a.test"}, .secondSanDnsNames = {"b.test"}});
  int first = X509_get_ext_by_NID(twice.cert(), NID_subject_alt_name, -1);
  ASSERT_GE(first, 0);
  // The search starts after the index passed in, so a larger result is a second SAN; -1 for none
  // would fail.
  EXPECT_GT(X509_get_ext_by_NID(twice.cert(), NID_subject_alt_name, first), first);

  auto critical = ca.issue({.dnsNames = {"a.test"}, .sanCritical = true});
  int at = X509_get_ext_by_NID(critical.cert(), NID_subject_alt_name, -1);
  ASSERT_GE(at, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(critical.cert(), at)), 1);
}

// The fake service loads its certificates from files, one pair per SNI name.
TEST(TestPki, WrittenFilesLoadIntoAServerContext) {
  TestCa ca;
  auto leaf = ca.issue({.commonName = "front-b.test", .dnsNames = {"front-b.test"}});
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-pki-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  // mkdtemp has replaced the X characters in place, so the path is taken only now.
  std::filesystem::path dir = tmpl;
  leaf.writeFiles(dir / "leaf.pem", dir / "leaf.key");
  ca.writeBundle(dir / "ca.pem");

  EXPECT_EQ(std::filesystem::status(dir / "leaf.key").permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, (dir / "leaf.pem").c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir / "leaf.key").c_str(), SSL_FILETYPE_PEM), 1);
  // Confirms that the two files belong together: the loaded key matches the leaf's public key.
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, (dir / "ca.pem").c_str(), nullptr), 1);
  SSL_CTX_free(ctx);
  std::filesystem::remove_all(dir);
}
