/*
 * Turns a count of remaining seconds into a phrase of at most two units, rounded down, in the
 * current language. subscriptionTimeLabel splits the seconds and joins the parts, and unitName
 * picks each noun, using russianPluralForm for Russian.
 */
#include "features/android_auto/connection/subscription_time_label.h"

#include <vector>

#include "core/i18n/app_lang.h"
#include "core/i18n/tr.h"

namespace vesk {
namespace {

// The values index the rows of the tables in unitName, so both must keep the same order.
enum class Unit { day, hour, minute };

std::string unitName(Unit unit, int64_t n, AppLang lang) {
  static const char* const english[3][2] = {
      {"day", "days"}, {"hour", "hours"}, {"minute", "minutes"}};
  static const char* const russian[3][3] = {
      {"день", "дня", "дней"}, {"час", "часа", "часов"}, {"минута", "минуты", "минут"}};
  static const char* const chinese[3] = {"天", "小时", "分钟"};
  const int u = static_cast<int>(unit);
  switch (lang.value()) {
    case AppLang::en:
      return english[u][n == 1 ? 0 : 1];
    case AppLang::ru:
      return russian[u][russianPluralForm(n)];
    case AppLang::zh:
      return chinese[u];
  }
  return english[u][1];
}

}  // namespace

int russianPluralForm(int64_t n) {
  const int64_t mod100 = n % 100;
  const int64_t mod10 = n % 10;
  // The teens go first, since their last digit would mislead: 112 leaves 12 and gives 2, while 22
  // passes on and gives 1.
  if (mod100 >= 11 && mod100 <= 14) return 2;
  if (mod10 == 1) return 0;
  if (mod10 >= 2 && mod10 <= 4) return 1;
  return 2;
}

std::string subscriptionTimeLabel(int64_t d) {
  if (d <= 0)
    return tr("Ваша подписка закончилась", "Your subscription has expired", "您的订阅已到期");
  // Past this check at least one whole minute remains, so the list of parts below cannot be empty.
  if (d < 60) {
    return tr("Подписка закончится меньше чем через минуту",
              "Less than a minute of subscription left", "订阅剩余不到一分钟");
  }
  const AppLang lang = AppLang::current();
  const int64_t days = d / 86400;
  const int64_t hours = d % 86400 / 3600;
  const int64_t minutes = d % 3600 / 60;
  std::vector<std::pair<int64_t, Unit>> parts;
  if (days > 0) parts.emplace_back(days, Unit::day);
  if (hours > 0) parts.emplace_back(hours, Unit::hour);
  // Minutes appear only under one day: 3660 gives "1 hour 1 minute", but 86460 gives just "1 day".
  if (days == 0 && minutes > 0) parts.emplace_back(minutes, Unit::minute);
  std::string joined;
  for (const auto& [n, unit] : parts) {
    if (!joined.empty()) joined += ' ';
    joined += std::to_string(n) + " " + unitName(unit, n, lang);
  }
  return tr("До конца подписки — " + joined, "Subscription: " + joined + " left",
            "订阅剩余 " + joined);
}

}  // namespace vesk
