// An HTTP adapter whose requests wait until the test answers them, so a test decides the
// order in which overlapping calls finish. A cancelled request fails as cancelled at once.
#pragma once

#include <string>
#include <vector>

#include "core/async/completer.h"
#include "core/net/http_adapter.h"

namespace vesk::testing {

class PendingAdapter final : public net::HttpAdapter {
 public:
  struct Call {
    net::HttpRequest request;
    Completer<net::HttpResponse> answer;
  };

  Task<net::HttpResponse> fetch(net::HttpRequest request) override {
    Completer<net::HttpResponse> answer;
    calls_.push_back({request, answer});
    auto registration = request.cancel.onCancel([answer]() mutable {
      answer.fail(std::make_exception_ptr(
          net::HttpError(net::HttpErrorKind::cancelled, "Request cancelled")));
    });
    co_return co_await answer;
  }
  void close() override {}

  const std::vector<Call>& calls() const { return calls_; }
  size_t count() const { return calls_.size(); }
  const net::HttpRequest& request(size_t i) const { return calls_.at(i).request; }
  // Pending calls (not answered, failed or cancelled yet).
  size_t pending() const {
    size_t n = 0;
    for (const auto& c : calls_) n += c.answer.isCompleted() ? 0 : 1;
    return n;
  }

  void answer(size_t i, int status, std::string body = "") {
    net::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.url = calls_.at(i).request.url;
    Completer<net::HttpResponse> c = calls_.at(i).answer;
    c.complete(std::move(response));
  }
  void failNetwork(size_t i) {
    Completer<net::HttpResponse> c = calls_.at(i).answer;
    c.fail(std::make_exception_ptr(
        net::HttpError(net::HttpErrorKind::connectionError, "Connection refused")));
  }

 private:
  std::vector<Call> calls_;
};

}  // namespace vesk::testing
