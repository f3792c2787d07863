// Answers a 401 of the API client by one token refresh and one repeat with the new token.
#pragma once

#include "core/net/http_client.h"

namespace vesk::net {

// Marks a repeat, so it is never refreshed and repeated again.
inline constexpr const char* kAuthRetriedHeader = "X-Vesksarn-Auth-Retried";

class JwtAuthInterceptor final : public HttpHandler {
 public:
  // The repeat goes through the client that runs the chain, from its start.
  Task<ResultStep> onResponse(HttpClient& client, const HttpRequest& request,
                              HttpResponse response) override;
};

}  // namespace vesk::net
