#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

// The one place where a check of the server's own certificate is hung into OpenSSL, for the
// app's transport and the engine's HTTPS call alike. The check runs inside the handshake, after
// the chain and the host name have passed, so it only ever sees a certificate that OpenSSL
// already trusts for `host`, and it runs before any byte of the request is sent.
namespace vesk::common {

// Decides on the leaf certificate (DER; empty if OpenSSL could not encode it) presented for
// `host`: nothing to accept, or the reason for refusing. An exception counts as a refusal.
using LeafCheck = std::function<std::optional<std::string>(std::span<const std::uint8_t> leafDer,
                                                           std::string_view host)>;

// Makes `ctx` verify the peer for `host` (an IP address or a DNS name; no partial wildcards)
// and run `check` on the leaf once the chain verified. The check lives as long as `ctx`. False
// when OpenSSL refused a setting; the context must then not be used.
bool installLeafCheck(SSL_CTX* ctx, std::string_view host, LeafCheck check);

}  // namespace vesk::common
