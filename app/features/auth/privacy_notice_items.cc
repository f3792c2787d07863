/*
 * Supplies the wording of a data notice, with each translated text given to tr in Russian, English
 * and Chinese, in that order. Nothing is cached: a call builds its strings anew, so asking again
 * after a language change gives the new language. Callers may pick items by index, so the list
 * must not change its length or order with the language.
 */
#include "features/auth/privacy_notice_items.h"

#include "core/i18n/tr.h"

namespace vesk {

// The order here is the order of the rows on the page. The page asks for one string at a time, so
// filling the titles and texts of six rows takes twelve calls, besides the one that counts the
// rows.
std::vector<PrivacyNoticeItem> privacyNoticeItems() {
  using Icon = PrivacyNoticeItem::Icon;
  // Adjacent literals are joined with nothing between them, so a piece that ends between two words
  // needs its trailing space. The commas separate the languages: leaving one out would join two
  // translations into one argument.
  return {
      {Icon::badge, "Telegram ID",
       tr("Чтобы войти в аккаунт и прислать вам код подтверждения.",
          "To sign in to your account and send you a confirmation code.",
          "用于登录您的账户并向您发送验证码。")},
      {Icon::devices, tr("Данные устройства", "Device information", "设备信息"),
       tr("Система, модель и версия приложения — чтобы различать ваши устройства в аккаунте.",
          "System, model and app version — to tell your devices apart in your account.",
          "系统、型号和应用版本——用于在您的账户中区分您的设备。")},
      {Icon::gauge, tr("Качество соединения", "Connection quality", "连接质量"),
       tr("Чтобы выбрать и проверить маршрут, Dovi записывает тип сети, попытки подключения, "
          "текущий сервер и объём отправленных и полученных данных по каждому устройству.",
          "To select and check a route, Dovi records network type, connection attempts, the "
          "current server and the amount of data sent and received per device.",
          "为了选择和检查线路，Dovi 会记录网络类型、连接尝试、当前服务器以及每台设备发送和"
          "接收的数据量。")},
      {Icon::pin, tr("Регион и город", "Region and city", "地区和城市"),
       tr("Только если вы разрешите: ваш регион, ближайший город и оператор сети, но никогда не "
          "точный адрес. Тоже только в общей статистике.",
          "Only if you allow it: your region, the nearest city and your network operator, never "
          "your exact address. Also only in overall statistics.",
          "仅在您允许时：您的地区、最近的城市和网络运营商，绝不包括您的确切地址。同样仅用于"
          "总体统计。")},
      {Icon::chat, tr("Переписка", "Conversations", "对话"),
       // Desktop notifications, not a phone platform's push service, carry replies here.
       tr("Сотрудник поддержки получает ваше сообщение в Telegram. Переписка сохраняется в "
          "вашем аккаунте Dovi. Уведомления на рабочем столе сообщают об ответах и открывают "
          "чат; кнопка чата показывает число непрочитанных. Текст сообщений показывается в "
          "приложении. У ассистента отдельный чат.",
          "A support agent receives your message in Telegram. Your conversation is saved in "
          "your Dovi account. Desktop notifications tell you about replies and open the chat; "
          "the chat button shows the unread count. The message text is shown in the app. The "
          "assistant has a separate chat.",
          "客服人员会在 Telegram 中收到您的消息。您的对话保存在您的 Dovi 账户中。桌面通知会"
          "提醒您有回复并打开聊天；聊天按钮显示未读数量。消息文本显示在应用中。助手有单独"
          "的聊天。")},
      {Icon::bell, tr("Уведомления", "Notifications", "通知"),
       tr("Чтобы присылать напоминания и ответы, если вы их включили.",
          "To send reminders and replies, if you turned them on.",
          "用于发送提醒和回复（如果您已开启）。")},
  };
}

// This function and the four below are handed to Relabel by name, so they must stay callable
// without arguments. Even a defaulted parameter would break that use.
std::string privacyNoticeHeading() { return tr("Ваши данные", "Your data", "您的数据"); }

// Ends in a colon in all three languages because the items follow directly below.
std::string privacyNoticeLead() {
  return tr("Коротко: что использует приложение и зачем:", "In short: what the app uses and why:",
            "简而言之：应用使用哪些数据以及原因：");
}

// Stands after the last item inside the scrolling part, so a short window may show it only after
// scrolling.
std::string privacyNoticeClosing() {
  return tr(
      "Мы не видим, какие сайты вы открываете и что делаете в сети, и не записываем "
      "это. Мы не продаём ваши данные.",
      "We don't see which sites you open or what you do online, and we don't record it. "
      "We don't sell your data.",
      "我们看不到您打开了哪些网站或在网上做了什么，也不会记录这些。我们不出售您的数据。");
}

std::string privacyPolicyButtonText() {
  return tr("Политика конфиденциальности", "Privacy policy", "隐私政策");
}

std::string continueButtonText() { return tr("Продолжить", "Continue", "继续"); }

}  // namespace vesk
