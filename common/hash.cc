/*
 * Hashes with OpenSSL's EVP interface and spells the digest in hex; the short id is a prefix of
 * that same hex, so both change together.
 */
#include "common/hash.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace vesk {

std::string sha256Hex(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    throw std::runtime_error("sha256 unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, two digits for each byte: 0x0A becomes "0a", keeping its leading zero.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// 24 digits are the first 12 bytes of the digest.
std::string qualityId(std::string_view text) { return sha256Hex(text).substr(0, 24); }

}  // namespace vesk
