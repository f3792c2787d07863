// The licence texts of third-party material that ships with the app. Texts are produced
// only when asked for; no screen of the app shows them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vesk {

struct LicenceEntry {
  std::string package;
  std::string text;
};

class LicenceRegistry {
 public:
  using TextSource = std::function<std::string()>;

  static LicenceRegistry& instance();

  void add(std::string package, TextSource text);
  // Every entry in the order it was added, with its text produced now.
  std::vector<LicenceEntry> entries() const;
  bool empty() const { return sources_.empty(); }

 private:
  struct Source {
    std::string package;
    TextSource text;
  };
  std::vector<Source> sources_;
};

// The app's entries: the attribution of the city, region and country data. Once per run.
void registerAppLicences();

}  // namespace vesk
