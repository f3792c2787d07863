/*
 * Turns libsecret's callback calls into coroutines for reading, writing and deleting keyring
 * entries. Each operation allocates a call record with a Completer and the key, hands it to
 * libsecret as user data and awaits a copy of that Completer. The callback takes the record back
 * into a unique_ptr, so it is freed on every return, and reports a GError as a SecureStoreError
 * worded by describe(). One static schema serves all three operations, so they match the same
 * entries.
 */
#include "core/platform/secure_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <variant>

#include "core/async/completer.h"
#include "vesk/deployment.h"

namespace vesk {

namespace {

const SecretSchema* schema() {
  // Static because the schema keeps only the pointer from c_str(), which must stay valid as long
  // as the schema does.
  static const std::string name(deployment::kAppId);
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = name.c_str();
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // An attribute without a name ends the list.
    out.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// GError messages of the keyring come from D-Bus and never carry the secret, but a write's
// message is still checked so that no path can put the value into a log or a screen.
std::string describe(const char* op, const std::string& key, const GError* error,
                     const std::string* secret = nullptr) {
  std::string detail = error && error->message ? error->message : "unknown failure";
  // The empty check matters: find("") matches at position 0, so an empty secret would otherwise
  // withhold every message.
  if (secret && !secret->empty() && detail.find(*secret) != std::string::npos) {
    detail = "detail withheld";
  }
  return std::string("keyring ") + op + " of \"" + key + "\" failed: " + detail;
}

// Carries the value as well as the key, so that a failure message can be searched for the secret
// before it is reported.
struct WriteCall {
  Completer<std::monostate> done;
  std::string key;
  std::string value;
};

}  // namespace

Task<std::optional<std::string>> LibsecretStore::read(std::string key) {
  struct Call {
    Completer<std::optional<std::string>> done;
    std::string key;
  };
  auto* call = new Call{{}, key};
  // Copied before the record is handed over, because the callback deletes the record.
  Completer<std::optional<std::string>> done = call->done;
  secret_password_lookup(
      schema(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_finish(result, &error);
        if (error) {
          auto message = describe("read", call->key, error);
          g_error_free(error);
          call->done.fail(std::make_exception_ptr(SecureStoreError(message)));
          return;
        }
        std::optional<std::string> value;
        // Null without an error means there is no such entry, and the caller gets an empty
        // optional rather than a failure.
        if (secret) {
          value.emplace(secret);
          secret_password_free(secret);  // wipes the copy libsecret made
        }
        call->done.complete(std::move(value));
      },
      call, "key", key.c_str(), nullptr);
  co_return co_await done;
}

Task<void> LibsecretStore::write(std::string key, std::string value) {
  auto* call = new WriteCall{{}, key, value};
  Completer<std::monostate> done = call->done;
  // The label is for people browsing the keyring; lookups go by the schema and the "key"
  // attribute.
  const std::string label = "Vesk Dovi: " + key;
  secret_password_store(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<WriteCall> call(static_cast<WriteCall*>(data));
        GError* error = nullptr;
        gboolean ok = secret_password_store_finish(result, &error);
        // A false result without an error counts as a failure too, and describe() then says
        // "unknown failure".
        if (error || !ok) {
          auto message = describe("write", call->key, error, &call->value);
          if (error) g_error_free(error);
          call->done.fail(std::make_exception_ptr(SecureStoreError(message)));
          return;
        }
        call->done.complete({});
      },
      call, "key", key.c_str(), nullptr);
  co_await done;
}

Task<void> LibsecretStore::remove(std::string key) {
  struct Call {
    Completer<std::monostate> done;
    std::string key;
  };
  auto* call = new Call{{}, key};
  Completer<std::monostate> done = call->done;
  secret_password_clear(
      schema(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        // false without an error only means there was nothing to delete.
        secret_password_clear_finish(result, &error);
        // Only an error fails the call, so removing the same key twice succeeds both times.
        if (error) {
          auto message = describe("delete", call->key, error);
          g_error_free(error);
          call->done.fail(std::make_exception_ptr(SecureStoreError(message)));
          return;
        }
        call->done.complete({});
      },
      call, "key", key.c_str(), nullptr);
  co_await done;
}

}  // namespace vesk
