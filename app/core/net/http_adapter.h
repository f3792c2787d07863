// The seam between an HttpClient and what carries its requests.
#pragma once

#include "core/async/task.h"
#include "core/net/http_types.h"

namespace vesk::net {

class HttpAdapter {
 public:
  virtual ~HttpAdapter() = default;

  // Sends one absolute request; any HTTP status is a response here. Throws HttpError.
  virtual Task<HttpResponse> fetch(HttpRequest request) = 0;
  // Cuts every open request (each fails as cancelled) and refuses new ones.
  virtual void close() = 0;
};

}  // namespace vesk::net
