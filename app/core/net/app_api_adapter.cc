/*
 * Sends a request through one of four inner clients and, when the request carries a deadline, ends
 * it with a timeout error. fetch deals with the deadline and passes the request to send, which
 * picks the client from the parsed URL and the request options.
 */
#include "core/net/app_api_adapter.h"

#include "common/origin_marker.h"
#include "core/async/cancel.h"
#include "core/net/api_options.h"
#include "core/net/front_client.h"
#include "core/net/service_tunnel.h"

namespace vesk::net {

AppApiAdapter::AppApiAdapter(ServiceTunnel& tunnel, Scheduler& scheduler,
                             const TransportConfig& base)
    : scheduler_(scheduler),
      tunnelAware_(tunnel.createHttpClient()),
      front_(reserveApiHttpClient(base)),
      directFront_(reserveApiHttpClient(base)) {
  TransportConfig direct = base;
  direct.tlsHook = nullptr;
  direct.findProxy = [](const Url&) { return std::string("DIRECT"); };
  direct_ = HttpClient::create(std::make_shared<HttpTransport>(std::move(direct)));
}

AppApiAdapter::~AppApiAdapter() = default;

Task<HttpResponse> AppApiAdapter::fetch(HttpRequest request) {
  auto deadline = request.options.get(kVeskApiDeadline);
  if (!deadline) co_return co_await send(std::move(request));

  // The deadline is a point on the scheduler's clock: 10000 read at 9400 leaves 600 ms, and at
  // 10000 or later nothing is sent.
  const int64_t left = *deadline - scheduler_.nowMs();
  auto cutOff = [left] {
    return HttpError(
        HttpErrorKind::receiveTimeout,
        "No complete response within " + std::to_string(std::max<int64_t>(left, 0)) + " ms");
  };
  if (left <= 0) throw cutOff();

  // The caller's own cancel still works; the deadline fires a signal of its own.
  CancelSource local;
  auto passOn = request.cancel.onCancel([local]() mutable { local.cancel(); });
  auto timedOut = std::make_shared<bool>(false);
  TimerId timer = scheduler_.after(left, [local, timedOut]() mutable {
    *timedOut = true;
    local.cancel();
  });
  request.cancel = local.token();

  std::optional<HttpResponse> response;
  std::optional<HttpError> failure;
  try {
    response.emplace(co_await send(std::move(request)));
  } catch (const HttpError& e) {
    failure.emplace(e);
  }
  // Reached after a response and after an HttpError, so the timer stops on both paths. A response
  // that arrived wins even if the timer has fired.
  scheduler_.cancel(timer);
  if (response) co_return std::move(*response);
  // Both cancels look alike in the error; the flag tells them apart. Other failures keep their own
  // kind.
  if (*timedOut && failure->kind() == HttpErrorKind::cancelled) throw cutOff();
  throw std::move(*failure);
}

Task<HttpResponse> AppApiAdapter::send(HttpRequest request) {
  // An unparsable URL is not rejected here; it goes on to direct_ or tunnelAware_.
  auto url = Url::parse(request.url);
  const bool direct =
      request.options.getOr(kVeskApiDirect, false) || (url && ServiceTunnel::isProviderCheck(*url));
  if (direct) request.freshConnection = true;

  std::shared_ptr<HttpClient> carrier;
  if (url && common::isRegionalFront(url->host)) {
    request.followRedirects = false;
    carrier = direct ? directFront_ : front_;
  } else {
    carrier = direct ? direct_ : tunnelAware_;
  }
  co_return co_await carrier->adapter().fetch(std::move(request));
}

void AppApiAdapter::close() {
  front_->close();
  directFront_->close();
  direct_->close();
  tunnelAware_->close();
}

}  // namespace vesk::net
