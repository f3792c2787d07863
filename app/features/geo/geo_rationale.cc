/*
 * Asks for consent to the location report in a modal dialog and wraps that question for a view
 * that may vanish meanwhile. showGeoRationale turns the dialog's response signal into an awaited
 * answer. geoAskContextOf returns two callbacks that share one flag, kept in step with the view's
 * map and unmap signals.
 */
#include "features/geo/geo_rationale.h"

#include <gtkmm.h>

#include "core/async/completer.h"
#include "core/i18n/tr.h"
#include "core/theme/theme.h"

namespace vesk {
namespace {

std::string titleText() {
  return tr("Регион, город и оператор связи", "Region, city and network operator",
            "地区、城市和网络运营商");
}

std::string bodyText() {
  return tr(
      "Разрешите Vesk Dovi определять ваш регион и ближайший город — никогда не точный адрес. "
      "Так мы видим, где и в каких сетях работает приложение, и подбираем для Auto серверы "
      "лучше.\n\n"
      "Мы храним только общую статистику: сколько устройств в каждом регионе, городе и сети. "
      "Она не связана с вашим аккаунтом.",
      "Allow Vesk Dovi to find out your region and the nearest city — never your exact address. "
      "This shows us where and on which networks the app works, so we can pick better servers "
      "for Auto.\n\n"
      "We keep only overall statistics: how many devices there are in each region, city and "
      "network. They are not linked to your account.",
      "允许 Vesk Dovi 获取您所在的地区和最近的城市——绝不获取您的确切地址。这让我们了解应用在哪里、"
      "在哪些网络上运行，从而为 Auto 选择更好的服务器。\n\n"
      "我们只保留总体统计：每个地区、城市和网络中有多少台设备。这些数据与您的账户无关。");
}

}  // namespace

Task<bool> showGeoRationale(Gtk::Widget& parent) {
  // get_toplevel gives the topmost ancestor, which is not a window when the widget is in none; the
  // dialog then opens without a transient parent.
  auto* window = dynamic_cast<Gtk::Window*>(parent.get_toplevel());
  // This pointer lives in the coroutine's frame and so keeps the dialog alive while the answer is
  // awaited.
  auto dialog = std::make_shared<Gtk::Dialog>();
  dialog->set_modal(true);
  dialog->set_decorated(false);
  dialog->set_resizable(false);
  dialog->get_style_context()->add_class("vesk-geo-rationale");
  if (window && window->get_is_toplevel()) dialog->set_transient_for(*window);
  dialog->set_title(titleText());

  auto* box = dialog->get_content_area();
  box->set_spacing(12);
  box->set_border_width(24);
  auto* title = Gtk::make_managed<Gtk::Label>(titleText());
  title->set_xalign(0);
  title->set_line_wrap(true);
  title->get_style_context()->add_class("vesk-dialog-title");
  auto* body = Gtk::make_managed<Gtk::Label>(bodyText());
  body->set_xalign(0);
  body->set_line_wrap(true);
  // Caps the label's natural width at about 40 characters, so the long text wraps instead of
  // widening the dialog, which the user cannot resize.
  body->set_max_width_chars(40);
  box->pack_start(*title, Gtk::PACK_SHRINK);
  box->pack_start(*body, Gtk::PACK_SHRINK);

  auto* later = dialog->add_button(tr("Не сейчас", "Not now", "以后再说"), Gtk::RESPONSE_REJECT);
  auto* allow = dialog->add_button(tr("Разрешить", "Allow", "允许"), Gtk::RESPONSE_ACCEPT);
  styleFramed(*later);
  stylePrimary(*allow);

  Completer<bool> answer;
  // A weak pointer, because a handler owning the dialog that holds it would form a cycle and the
  // dialog would never be freed.
  dialog->signal_response().connect([answer, weak = std::weak_ptr<Gtk::Dialog>(dialog)](
                                        int response) mutable {
    // Every response other than ACCEPT counts as a refusal, including the one GTK sends when the
    // dialog is closed.
    answer.complete(response == Gtk::RESPONSE_ACCEPT);
    if (auto d = weak.lock()) d->hide();
  });
  dialog->show_all();
  bool allowed = co_await answer;
  co_return allowed;
}

GeoAskContext geoAskContextOf(Gtk::Widget& view) {
  // The view may be gone by the time the service answers: hold a tracked reference only.
  auto alive = std::make_shared<bool>(true);
  view.signal_unmap().connect([alive] { *alive = false; });
  // A view that is hidden and shown again counts as present once more.
  view.signal_map().connect([alive] { *alive = true; });
  *alive = view.get_mapped();
  Gtk::Widget* target = &view;
  return GeoAskContext{
      [alive] { return *alive; },
      [alive, target]() -> Task<bool> {
        // The flag is tested before the raw pointer is used, so a view that has been unmapped is
        // not touched.
        if (!*alive) co_return false;
        auto shown = showGeoRationale(*target);
        co_return co_await std::move(shown);
      },
  };
}

}  // namespace vesk
