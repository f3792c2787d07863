/*
 * Shows the update offer as a button and passes short messages on to the page around it. The model
 * decides what is offered: its change signal and a language change both lead to render, which
 * reads the model's state afresh and shows, relabels or hides the widget. A click goes to the
 * model's press, whose outcome may come back later through the snack port as a label laid over the
 * page for four seconds.
 */
#include "features/update/update_notice.h"

#include "core/theme/theme.h"

#include <gtkmm.h>
#include <sigc++/adaptors/track_obj.h>

#include "core/async/scheduler.h"
#include "core/i18n/relabel.h"
#include "core/platform/lifecycle.h"
#include "core/theme/motion_entrance.h"
#include "features/common/auto_scaffold.h"
#include "features/update/update_check.h"
#include "features/update/update_download_notifier.h"
#include "features/update/update_installer.h"

namespace vesk::update {
namespace {

constexpr int kSnackMs = 4000;

constexpr const char* kCss = "/app/veskdovi/style/update_notice.css";

void installCss() { addFeatureStyles(kCss); }

UpdateNoticeModel::Ports appPorts() {
  UpdateNoticeModel::Ports ports;
  ports.updates = &appUpdateProvider();
  ports.downloads = &updateDownloadProvider();
  ports.installer = &updateInstallerProvider();
  ports.lifecycle = &appLifecycle();
  ports.scheduler = &MainLoopScheduler::instance();
  ports.opener = openLinkOutside;
  ports.platform = platformKey();
  ports.sites = UpdateSites::deployed();
  return ports;
}

}  // namespace

UpdateNotice::UpdateNotice(std::optional<UpdateNoticeModel::Ports> ports) {
  installCss();
  get_style_context()->add_class("vesk-update-notice-slot");
  row_.pack_start(icon_, Gtk::PACK_SHRINK);
  row_.pack_start(label_, Gtk::PACK_SHRINK);
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  button_.add(row_);
  button_.set_relief(Gtk::RELIEF_NONE);
  button_.set_halign(Gtk::ALIGN_START);
  button_.get_style_context()->add_class("vesk-update-notice");
  entrance_ = Gtk::make_managed<MotionEntrance>(button_, 0);
  add(*entrance_);
  set_halign(Gtk::ALIGN_START);
  set_visible_window(false);
  // The frame shows all its children; this one decides for itself when it takes space.
  set_no_show_all(true);

  // The snack port is set here whether the ports were given or built by appPorts, and it must be
  // set before the model is made, since the model copies it in its constructor.
  UpdateNoticeModel::Ports p = ports ? std::move(*ports) : appPorts();
  // The snack bar is reached through a guard that ends with this widget.
  auto alive = std::make_shared<bool>(true);
  p.snack = [this, alive](const std::string& text) {
    if (*alive) showSnack(text);
  };
  // The callback owns a heap copy of the shared pointer. It clears the flag as the widget is
  // destroyed, then frees that copy; the lambda in the port keeps the flag itself readable.
  add_destroy_notify_callback(new std::shared_ptr<bool>(alive), [](void* data) -> void* {
    auto* held = static_cast<std::shared_ptr<bool>*>(data);
    **held = false;
    delete held;
    return nullptr;
  });
  model_ = std::make_unique<UpdateNoticeModel>(std::move(p));
  changed_ = model_->signalChanged().connect([this] { render(); });
  button_.signal_clicked().connect([this] { model_->press(); });
  Relabel::follow(*this, [this] { render(); });
}

// The model is the first member and so is destroyed last, after the button and label. Cutting the
// connection first keeps a late change from rendering into widgets that are gone.
UpdateNotice::~UpdateNotice() { changed_.disconnect(); }

void UpdateNotice::render() {
  auto shown = model_->shown();
  if (!shown) {
    last_.reset();
    hide();
    return;
  }
  label_.set_text(UpdateNoticeModel::label(*shown));
  if (auto accessible = button_.get_accessible()) {
    accessible->set_name(UpdateNoticeModel::accessibleName(*shown));
  }
  // The entrance plays only for a new offer or a new ready state. A language change renders the
  // same value and stays still, while hiding resets last_, so an offer that comes back plays it
  // again.
  const bool changed = last_ != shown;
  last_ = shown;
  // The notice ignores show_all on itself because of set_no_show_all, so its content is shown
  // through the child and the notice by a plain show.
  entrance_->show_all();
  show();
  if (changed) entrance_->restart();
}

void UpdateNotice::showSnack(const std::string& text) {
  // The message belongs to the page, not to the header row the notice sits in.
  Gtk::Widget* at = get_parent();
  while (at && !dynamic_cast<AutoScaffold*>(at)) at = at->get_parent();
  auto* page = dynamic_cast<Gtk::Overlay*>(at);
  if (!page) {
    g_message("update: %s", text.c_str());
    return;
  }
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_text(text);
  label->set_line_wrap(true);
  // With wrapping on, a width of one character keeps the label from asking for its full text
  // width; the fill alignment then stretches it across the page.
  label->set_max_width_chars(1);
  label->get_style_context()->add_class("vesk-update-snack");
  label->set_valign(Gtk::ALIGN_END);
  label->set_halign(Gtk::ALIGN_FILL);
  page->add_overlay(*label);
  label->show();
  // Removed with the page when the page goes first.
  Glib::signal_timeout().connect_once(
      sigc::track_obj([page, label] { static_cast<Gtk::Container*>(page)->remove(*label); },
                      *label),
      kSnackMs);
}

}  // namespace vesk::update
