// vesk-engine: the privileged tunnel engine. It takes no arguments; any argument ends it with
// status 2 before anything is read or written.
#include <string_view>

#include "engine/main_desktop.h"

namespace {

// Until the API client and the core process are wired in, every fetch fails as the service
// being unreachable and no core can be launched.
class UnavailableCores final : public vesk::engine::CoreStarter {
 public:
  vesk::engine::CoreStart startCore(const vesk::engine::Cancellation&, std::string_view) override {
    return {nullptr, "core_launch", {}};
  }
  void killAll() override {}
};

vesk::engine::FetchResult unavailableFetch(const vesk::engine::Cancellation&,
                                           const vesk::engine::ProfileRequest&) {
  return {{}, std::nullopt, "service unavailable"};
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) return 2;
  UnavailableCores cores;
  return vesk::engine::runDesktop(unavailableFetch, cores);
}
