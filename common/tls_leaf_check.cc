/*
 * Hangs the caller's leaf check into OpenSSL's certificate verification. installLeafCheck stores
 * the host and the check in the context's extra data and sets onVerify as the callback; during a
 * handshake onVerify goes from the store to the connection, from there to its context, and so back
 * to the stored check. The context owns that entry and frees it through freeInstalled.
 */
#include "common/tls_leaf_check.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <utility>

namespace vesk::common {
namespace {

struct Installed {
  std::string host;
  LeafCheck check;
};

void freeInstalled(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Installed*>(ptr);
}

int installedIndex() {
  // One slot number for the whole process, taken on first use; the static makes that first use
  // thread-safe.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeInstalled);
  return index;
}

int onVerify(int ok, X509_STORE_CTX* store) {
  if (!ok) return 0;
  // Intermediate and root certificates passed the ordinary checks; the rule is the leaf's.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* installed =
      ssl ? static_cast<Installed*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), installedIndex()))
          : nullptr;
  // Installed but lost: refuse rather than let a connection past the check.
  if (!installed) return 0;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  // Starting from null makes i2d_X509 allocate the buffer, which is freed below whether the leaf
  // is accepted or not.
  unsigned char* der = nullptr;
  const int len = leaf ? i2d_X509(leaf, &der) : -1;
  bool accepted = false;
  // An exception must not travel through OpenSSL's C frames, so it ends here.
  try {
    accepted = !installed->check(
        std::span<const std::uint8_t>(der, len > 0 ? static_cast<size_t>(len) : 0),
        installed->host);
  } catch (...) {
    accepted = false;  // a check that cannot decide refuses
  }
  OPENSSL_free(der);
  if (accepted) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

bool installLeafCheck(SSL_CTX* ctx, std::string_view host, LeafCheck check) {
  if (!ctx || !check || host.empty()) return false;
  const std::string name(host);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // A DNS name fails to parse as an address and falls through to the host setting.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1 &&
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
    return false;
  }
  auto* installed = new Installed{name, std::move(check)};
  auto* earlier = static_cast<Installed*>(SSL_CTX_get_ex_data(ctx, installedIndex()));
  if (SSL_CTX_set_ex_data(ctx, installedIndex(), installed) != 1) {
    delete installed;
    return false;
  }
  // Replacing the slot does not free its old value. It goes last, so a failed replacement leaves
  // the earlier check in force.
  delete earlier;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, onVerify);
  return true;
}

}  // namespace vesk::common
