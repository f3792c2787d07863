// An HTTP client: defaults, a chain of handlers and an adapter that carries the requests.
//
// A request passes every handler's onRequest in list order, then the adapter; its response
// passes every onResponse in list order, or its failure every onError in list order.
// - onRequest answers the request to go on with, or ends the call at once with a response
//   or a failure (the response and error handlers do not run then);
// - onResponse answers the response to go on with, or a failure that ends the call;
// - onError answers the failure to go on with, or a response that ends the call.
// A handler repeats a request by sending a copy through a client again (the whole chain
// runs for the copy).
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/async/task.h"
#include "core/net/http_adapter.h"
#include "core/net/http_types.h"

namespace vesk::net {

class HttpClient;

using RequestStep = std::variant<HttpRequest, HttpResponse, HttpError>;
using ResultStep = std::variant<HttpResponse, HttpError>;

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // `client` is the client running the chain.
  virtual Task<RequestStep> onRequest(HttpClient& client, HttpRequest request);
  virtual Task<ResultStep> onResponse(HttpClient& client, const HttpRequest& request,
                                      HttpResponse response);
  virtual Task<ResultStep> onError(HttpClient& client, const HttpRequest& request, HttpError error);
};

struct ClientDefaults {
  // Prefixed to a request URL that begins with "/"; e.g. "https://host/v1".
  std::string baseUrl{};
  // Sent unless the request carries a field of the same name.
  HttpHeaders headers{};
  // Each limit the request leaves unset.
  HttpLimits limits{};
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static std::shared_ptr<HttpClient> create(std::shared_ptr<HttpAdapter> adapter,
                                            ClientDefaults defaults = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Handlers run in the order they were added.
  void addHandler(std::shared_ptr<HttpHandler> handler);

  // The response, or throws HttpError. A status that the request's status rule refuses
  // (by default 600 and above) fails as a bad response that carries it.
  Task<HttpResponse> send(HttpRequest request);

  const ClientDefaults& defaults() const { return defaults_; }
  HttpAdapter& adapter() { return *adapter_; }
  // Closes the adapter: open requests are cut.
  void close() { adapter_->close(); }

 private:
  HttpClient(std::shared_ptr<HttpAdapter> adapter, ClientDefaults defaults);
  static Task<HttpResponse> run(std::shared_ptr<HttpClient> self, HttpRequest request);
  HttpRequest withDefaults(HttpRequest request) const;

  std::shared_ptr<HttpAdapter> adapter_;
  ClientDefaults defaults_;
  std::vector<std::shared_ptr<HttpHandler>> handlers_;
};

}  // namespace vesk::net
