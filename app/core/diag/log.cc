/*
 * Writes diagnostic lines to GLib's structured log, each with the place in the source it came
 * from. Caught exceptions are sorted by type into expected failures and unexpected ones, which
 * decides the level. Both forms of caught() meet in the one that inspects the exception in flight,
 * and every line leaves through emit().
 */
#include "core/diag/log.h"

#include <cxxabi.h>
#include <glib.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "core/async/time.h"
#include "core/auth/auth_errors.h"
#include "core/chat/chat_records.h"
#include "core/net/http_types.h"

namespace vesk::diag {
namespace {

constexpr const char* kDomain = "vesk-app";

std::string_view fileName(const char* path) {
  std::string_view p(path ? path : "");
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void emit(GLogLevelFlags level, std::string_view what, const SourcePlace& where) {
  // The fields below hold raw pointers with length -1, meaning null-terminated. A string_view
  // promises no terminator, hence the copies, which must live until the log call returns.
  const std::string message(what);
  const std::string line = std::to_string(where.line());
  const std::string file(fileName(where.file_name()));
  // PRIORITY takes syslog numbers: 7 is debug, 4 is warning.
  const GLogField fields[] = {
      {"GLIB_DOMAIN", kDomain, -1},     {"PRIORITY", level == G_LOG_LEVEL_DEBUG ? "7" : "4", -1},
      {"MESSAGE", message.c_str(), -1}, {"CODE_FILE", file.c_str(), -1},
      {"CODE_LINE", line.c_str(), -1},  {"CODE_FUNC", where.function_name(), -1},
  };
  g_log_structured_array(level, fields, G_N_ELEMENTS(fields));
}

std::string typeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, so the pointer is released with free. If demangling
  // fails, the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

void expected(std::string_view what, SourcePlace where) { emit(G_LOG_LEVEL_DEBUG, what, where); }

void unexpected(std::string_view what, SourcePlace where) {
  emit(G_LOG_LEVEL_WARNING, what, where);
}

void caught(std::string_view operation, SourcePlace where) {
  const std::string prefix =
      (operation.empty() ? std::string("Unnamed operation") : std::string(operation)) + " failed: ";
  std::exception_ptr current = std::current_exception();
  // Outside a catch block there is no current exception, and rethrowing a null pointer is
  // undefined behaviour, so this case gets its own warning.
  if (!current) {
    unexpected(prefix + "caught nothing", where);
    return;
  }
  try {
    // Rethrowing lets the handlers pick by type. The first match wins, so std::exception must stay
    // below the specific types or it would take any that derive from it.
    std::rethrow_exception(current);
  } catch (const net::HttpError& e) {
    std::string what = prefix + "Network failure: " + net::toString(e.kind());
    if (e.tlsHandshake()) what += " (TLS handshake)";
    if (e.response()) what += " (status " + std::to_string(e.response()->status) + ")";
    expected(what, where);
  } catch (const TimeoutError&) {
    expected(prefix + "Timed out", where);
  } catch (const AuthApiException& e) {
    std::string what = prefix + "Sign-in service failure: " + toString(e.code());
    if (e.httpStatus()) what += " (status " + std::to_string(*e.httpStatus()) + ")";
    expected(what, where);
  } catch (const AccountApiException& e) {
    expected(prefix + "Account service failure: " + toString(e.code()), where);
  } catch (const ChatApiException& e) {
    expected(prefix + "Chat service failure: " + toString(e.code()), where);
  } catch (const std::exception& e) {
    // typeid on a reference to a polymorphic class gives the type actually thrown, not
    // std::exception.
    unexpected(prefix + "Unexpected failure: " + typeName(typeid(e)), where);
  } catch (...) {
    unexpected(prefix + "Unexpected failure of an unknown type", where);
  }
}

void caught(std::string_view operation, const std::exception_ptr& failure, SourcePlace where) {
  if (!failure) return;
  try {
    // Throwing the kept failure makes it the current exception, which the other overload looks up.
    // Passing `where` on keeps the original caller's place in the line.
    std::rethrow_exception(failure);
  } catch (...) {
    caught(operation, where);
  }
}

}  // namespace vesk::diag
