// The secure credential store: small secrets kept in the desktop keyring, by key.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "core/async/task.h"

namespace vesk {

// A keyring operation failed (locked, no keyring service, refused). The message names the
// operation and the key, never the secret.
struct SecureStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;

  // The value under key, or none when there is no such entry.
  virtual Task<std::optional<std::string>> read(std::string key) = 0;
  // Creates or replaces the entry.
  virtual Task<void> write(std::string key, std::string value) = 0;
  // Deleting an absent entry is not a failure.
  virtual Task<void> remove(std::string key) = 0;
};

// The store of the desktop's Secret Service (libsecret, asynchronous calls only): entries in
// the default collection under a schema named after the application identifier, with the key
// as the attribute "key".
class LibsecretStore final : public SecureStore {
 public:
  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;
};

}  // namespace vesk
