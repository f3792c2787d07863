/*
 * Gives a failure kind its fixed English phrase, as a string literal that the caller must not
 * free.
 */
#include "core/net/http_types.h"

namespace vesk::net {

const char* toString(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::connectionError:
      return "connection error";
    case HttpErrorKind::connectTimeout:
      return "connect timeout";
    case HttpErrorKind::sendTimeout:
      return "send timeout";
    case HttpErrorKind::receiveTimeout:
      return "receive timeout";
    case HttpErrorKind::cancelled:
      return "cancelled";
    case HttpErrorKind::badCertificate:
      return "bad certificate";
    case HttpErrorKind::badResponse:
      return "bad response";
    case HttpErrorKind::other:
      return "other";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each named kind.
  return "other";
}

}  // namespace vesk::net
