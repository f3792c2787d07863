/*
 * Carries a call through its stages: defaults are filled in, handlers may rewrite or end it, the
 * adapter fetches it, and handlers then see the outcome. It all runs in one coroutine that holds a
 * shared pointer to the client, so the client may be let go while its calls run. What a handler or
 * the adapter throws leaves here as an HttpError. Handlers and defaults belong to the client and
 * are shared by its calls.
 */
#include "core/net/http_client.h"

#include "core/diag/log.h"

#include <exception>

namespace vesk::net {

// The three default steps hand their input on unchanged, so a handler overrides just the stages it
// cares about.
Task<RequestStep> HttpHandler::onRequest(HttpClient&, HttpRequest request) {
  co_return std::move(request);
}

Task<ResultStep> HttpHandler::onResponse(HttpClient&, const HttpRequest&, HttpResponse response) {
  co_return std::move(response);
}

Task<ResultStep> HttpHandler::onError(HttpClient&, const HttpRequest&, HttpError error) {
  co_return std::move(error);
}

// The constructor is private, so make_shared cannot reach it; send needs the client to be owned by
// a shared_ptr because it calls shared_from_this.
std::shared_ptr<HttpClient> HttpClient::create(std::shared_ptr<HttpAdapter> adapter,
                                               ClientDefaults defaults) {
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(adapter), std::move(defaults)));
}

HttpClient::HttpClient(std::shared_ptr<HttpAdapter> adapter, ClientDefaults defaults)
    : adapter_(std::move(adapter)), defaults_(std::move(defaults)) {}

void HttpClient::addHandler(std::shared_ptr<HttpHandler> handler) {
  handlers_.push_back(std::move(handler));
}

HttpRequest HttpClient::withDefaults(HttpRequest request) const {
  // One trailing slash of the base is dropped: a base ending in /v1/ and the URL /x give /v1/x. A
  // URL that does not begin with a slash is left as it is.
  if (!defaults_.baseUrl.empty() && request.url.starts_with("/")) {
    std::string base = defaults_.baseUrl;
    if (base.ends_with("/")) base.pop_back();
    request.url = base + request.url;
  }
  for (const auto& [name, value] : defaults_.headers.fields()) {
    // The test sees fields added by earlier passes too, so of two defaults with one name only the
    // first goes in.
    if (!request.headers.has(name)) request.headers.add(name, value);
  }
  HttpLimits& l = request.limits;
  if (!l.connect) l.connect = defaults_.limits.connect;
  if (!l.send) l.send = defaults_.limits.send;
  if (!l.receive) l.receive = defaults_.limits.receive;
  if (!l.body) l.body = defaults_.limits.body;
  if (!l.stall) l.stall = defaults_.limits.stall;
  return request;
}

Task<HttpResponse> HttpClient::send(HttpRequest request) {
  return run(shared_from_this(), std::move(request));
}

namespace {

// A handler that throws anything but an HttpError fails the call as an other failure.
HttpError asHttpError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    return e;
  } catch (const std::exception& e) {
    return HttpError(HttpErrorKind::other, e.what());
  } catch (...) {
    vesk::diag::caught("sending a request");
    return HttpError(HttpErrorKind::other, "Request handler failed");
  }
}

}  // namespace

Task<HttpResponse> HttpClient::run(std::shared_ptr<HttpClient> self, HttpRequest request) {
  request = self->withDefaults(std::move(request));
  // A copy, so a handler added while this call is suspended neither joins it nor upsets the loops
  // below.
  auto handlers = self->handlers_;

  for (auto& handler : handlers) {
    std::optional<RequestStep> step;
    std::exception_ptr thrown;
    try {
      step.emplace(co_await handler->onRequest(*self, std::move(request)));
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) throw asHttpError(thrown);
    if (auto* next = std::get_if<HttpRequest>(&*step)) {
      request = std::move(*next);
    } else if (auto* response = std::get_if<HttpResponse>(&*step)) {
      co_return std::move(*response);
    } else {
      throw std::get<HttpError>(std::move(*step));
    }
  }

  std::optional<ResultStep> outcome;
  try {
    // The adapter gets a copy, because the handlers below still need the request. A throw from
    // acceptStatus is caught here too and goes to the error handlers like a failed fetch.
    HttpResponse response = co_await self->adapter_->fetch(request);
    const bool accepted =
        request.acceptStatus ? request.acceptStatus(response.status) : response.status < 600;
    if (accepted) {
      outcome.emplace(std::move(response));
    } else {
      std::string text = "Status " + std::to_string(response.status) + " is not a response";
      outcome.emplace(
          HttpError(HttpErrorKind::badResponse, text).withResponse(std::move(response)));
    }
  } catch (...) {
    outcome.emplace(asHttpError(std::current_exception()));
  }

  if (std::holds_alternative<HttpResponse>(*outcome)) {
    HttpResponse response = std::get<HttpResponse>(std::move(*outcome));
    for (auto& handler : handlers) {
      std::optional<ResultStep> step;
      std::exception_ptr thrown;
      try {
        step.emplace(co_await handler->onResponse(*self, request, std::move(response)));
      } catch (...) {
        thrown = std::current_exception();
      }
      if (thrown) throw asHttpError(thrown);
      if (auto* error = std::get_if<HttpError>(&*step)) throw std::move(*error);
      response = std::get<HttpResponse>(std::move(*step));
    }
    co_return response;
  }

  HttpError error = std::get<HttpError>(std::move(*outcome));
  for (auto& handler : handlers) {
    std::optional<ResultStep> step;
    std::exception_ptr thrown;
    try {
      // Each handler gets a copy of the failure, and the failure it answers replaces that one for
      // the next; the last is thrown.
      step.emplace(co_await handler->onError(*self, request, error));
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) throw asHttpError(thrown);
    if (auto* response = std::get_if<HttpResponse>(&*step)) co_return std::move(*response);
    error = std::get<HttpError>(std::move(*step));
  }
  throw error;
}

}  // namespace vesk::net
