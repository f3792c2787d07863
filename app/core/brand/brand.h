// Brand texts and addresses.
#pragma once

#include <string>

namespace vesk {

class Brand {
 public:
  Brand() = delete;

  // "Your subscription is inactive." in the current language.
  static std::string inactiveSubscription();
  // The privacy page with the anchor "ru" while the interface is Russian, else "en".
  static std::string privacyPolicy();
  // The footer line: the years and the maker's company.
  static std::string footerNotice();
};

}  // namespace vesk
