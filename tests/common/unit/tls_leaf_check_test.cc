/*
 * Drives installLeafCheck through real TLS handshakes held in memory, with no sockets or threads.
 * shake() builds a server that presents a test leaf and a client that trusts the shared CA,
 * installs the hook on the client's context, and lets both sides take turns. The tests then
 * compare the outcome, the client's verify result and what the hook was given. Together they fix
 * the order of the checks: chain and host name come first, and the caller's check runs only on a
 * leaf that passed both.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/tls_leaf_check.h"
#include "support/test_pki.h"

namespace {

using vesk::common::installLeafCheck;
using vesk::testing::LeafSpec;
using vesk::testing::TestCa;
using vesk::testing::TestCert;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Shared by the tests that issue leaves and by shake(), which puts this CA's certificate in the
// client's store. Separate instances would have different keys, and the chain would not verify.
TestCa& ca() {
  static TestCa instance;
  return instance;
}

// What the hook was given, copied out because der and host arrive as views that need not outlive
// the call.
struct Seen {
  int calls = 0;
  std::vector<std::uint8_t> der;
  std::string host;
};

// One TLS handshake in memory between a server presenting `leaf` and a client that trusts
// the test CA and carries the hook for `host`.
struct Handshake {
  bool established = false;
  long verifyResult = X509_V_OK;
};

Handshake shake(const TestCert& leaf, const std::string& host, vesk::common::LeafCheck check) {
  CtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
  EXPECT_EQ(SSL_CTX_use_certificate(serverCtx.get(), leaf.cert()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(serverCtx.get(), leaf.key()), 1);

  CtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx.get()), ca().ca().cert());
  EXPECT_TRUE(installLeafCheck(clientCtx.get(), host, std::move(check)));

  SslPtr server(SSL_new(serverCtx.get()));
  SslPtr client(SSL_new(clientCtx.get()));
  BIO* clientSide = nullptr;
  BIO* serverSide = nullptr;
  BIO_new_bio_pair(&clientSide, 0, &serverSide, 0);
  // The same BIO serves for reading and writing, and the SSL object takes over its one reference,
  // so neither end is freed here.
  SSL_set_bio(client.get(), clientSide, clientSide);
  SSL_set_bio(server.get(), serverSide, serverSide);
  SSL_set_tlsext_host_name(client.get(), host.c_str());
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  Handshake result;
  // Neither side blocks: a call returns when it needs bytes the other has yet to write, so they
  // are called in turn. The bound ends the loop if they never finish.
  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(client.get());
    const int s = SSL_do_handshake(server.get());
    // Both must report 1, since one side can finish before the other: in TLS 1.3 the client
    // completes first, and the server still has to read its Finished message.
    if (c == 1 && s == 1) {
      result.established = true;
      break;
    }
    const int ce = SSL_get_error(client.get(), c);
    if (c != 1 && ce != SSL_ERROR_WANT_READ && ce != SSL_ERROR_WANT_WRITE) break;
  }
  result.verifyResult = SSL_get_verify_result(client.get());
  return result;
}

TEST(TlsLeafCheck, SeesTheVerifiedLeafAndItsHostAndAccepts) {
  TestCert leaf = ca().issue(
      {.commonName = "front-a.vesk.test", .dnsNames = {"front-a.vesk.test", "origin-a.vesk.test"}});
  auto seen = std::make_shared<Seen>();
  Handshake h = shake(leaf, "front-a.vesk.test",
                      [seen](std::span<const std::uint8_t> der,
                             std::string_view host) -> std::optional<std::string> {
                        ++seen->calls;
                        seen->der.assign(der.begin(), der.end());
                        seen->host = std::string(host);
                        return std::nullopt;
                      });
  EXPECT_TRUE(h.established);
  EXPECT_EQ(h.verifyResult, X509_V_OK);
  EXPECT_EQ(seen->calls, 1);  // the leaf only, not the CA
  EXPECT_EQ(seen->der, leaf.certDer());
  EXPECT_EQ(seen->host, "front-a.vesk.test");
}

// An exception may not pass through OpenSSL's C frames, so it has to be caught around the check;
// it ends in the same verify error as a returned message.
TEST(TlsLeafCheck, RefusalOrExceptionStopsTheHandshake) {
  TestCert leaf =
      ca().issue({.commonName = "front-a.vesk.test", .dnsNames = {"front-a.vesk.test"}});
  Handshake refused =
      shake(leaf, "front-a.vesk.test", [](std::span<const std::uint8_t>, std::string_view) {
        return std::optional<std::string>("no origin");
      });
  EXPECT_FALSE(refused.established);
  EXPECT_EQ(refused.verifyResult, X509_V_ERR_APPLICATION_VERIFICATION);

  Handshake thrown =
      shake(leaf, "front-a.vesk.test",
            [](std::span<const std::uint8_t>, std::string_view) -> std::optional<std::string> {
              throw std::runtime_error("broken check");
            });
  EXPECT_FALSE(thrown.established);
  EXPECT_EQ(thrown.verifyResult, X509_V_ERR_APPLICATION_VERIFICATION);
}

TEST(TlsLeafCheck, ChainAndHostNameFailuresStopBeforeTheCheck) {
  struct Case {
    const char* name;
    LeafSpec spec;
    std::string host;
    bool otherCa;
    long verifyResult;
  };
  // f*.vesk.test would fit front-a.vesk.test if a star could stand for part of a label, so
  // PartialWildcard shows that such a name is refused.
  const std::vector<Case> cases = {
      {"OtherHost",
       {.commonName = "front-b.vesk.test", .dnsNames = {"front-b.vesk.test"}},
       "front-a.vesk.test",
       false,
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"PartialWildcard",
       {.commonName = "f*.vesk.test", .dnsNames = {"f*.vesk.test"}},
       "front-a.vesk.test",
       false,
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"OtherIp",
       {.commonName = "ip", .ipAddresses = {"127.0.0.2"}},
       "127.0.0.1",
       false,
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"UntrustedCa",
       {.commonName = "front-a.vesk.test", .dnsNames = {"front-a.vesk.test"}},
       "front-a.vesk.test",
       true,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCa other("Other CA");
    // The client trusts only ca(), so it can find no issuer for a leaf from the other CA.
    TestCert leaf = c.otherCa ? other.issue(c.spec) : ca().issue(c.spec);
    int calls = 0;
    Handshake h = shake(
        leaf, c.host,
        [&calls](std::span<const std::uint8_t>, std::string_view) -> std::optional<std::string> {
          ++calls;
          return std::nullopt;
        });
    EXPECT_FALSE(h.established);
    EXPECT_EQ(h.verifyResult, c.verifyResult);
    EXPECT_EQ(calls, 0);
  }
}

TEST(TlsLeafCheck, IpAddressHostIsCheckedAsAnAddress) {
  TestCert leaf = ca().issue({.commonName = "loopback", .ipAddresses = {"127.0.0.1"}});
  int calls = 0;
  Handshake h = shake(
      leaf, "127.0.0.1",
      [&calls](std::span<const std::uint8_t>, std::string_view) -> std::optional<std::string> {
        ++calls;
        return std::nullopt;
      });
  EXPECT_TRUE(h.established);
  EXPECT_EQ(calls, 1);
}

TEST(TlsLeafCheck, RefusesToInstallWithoutAHostOrACheck) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_FALSE(installLeafCheck(
      ctx.get(), "", [](std::span<const std::uint8_t>, std::string_view) { return std::nullopt; }));
  // A null check is refused at installation, not at the first handshake.
  EXPECT_FALSE(installLeafCheck(ctx.get(), "front-a.vesk.test", nullptr));
}

}  // namespace
