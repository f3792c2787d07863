// The six data items of the privacy notice, in the current language.
#pragma once

#include <string>
#include <vector>

namespace vesk {

struct PrivacyNoticeItem {
  enum class Icon { badge, devices, gauge, pin, chat, bell };
  Icon icon;
  std::string title;
  std::string text;
};

std::vector<PrivacyNoticeItem> privacyNoticeItems();

// The notice's other texts.
std::string privacyNoticeHeading();
std::string privacyNoticeLead();
std::string privacyNoticeClosing();
std::string privacyPolicyButtonText();
std::string continueButtonText();

}  // namespace vesk
