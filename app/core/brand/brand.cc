/*
 * Supplies brand texts from the deployment's constants; the language is looked up in each call
 * that needs it and nothing is cached here.
 */
#include "core/brand/brand.h"

#include "core/i18n/app_lang.h"
#include "core/i18n/tr.h"
#include "vesk/deployment.h"

namespace vesk {

std::string Brand::inactiveSubscription() {
  return tr("Ваша подписка неактивна.", "Your subscription is inactive.", "您的订阅未激活。");
}

std::string Brand::privacyPolicy() {
  std::string url(deployment::kPrivacyUrl);
  return url + (AppLang::current() == AppLang::ru ? "#ru" : "#en");
}

std::string Brand::footerNotice() { return std::string(deployment::kFooterNotice); }

}  // namespace vesk
