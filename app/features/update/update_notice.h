// The update notice in the page frame's header: a button that offers the checked update
// ("Install update" once the package is downloaded and verified, else "Please update the
// app"); it takes no space while there is nothing to offer or the download runs.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <memory>
#include <optional>

#include "core/brand/icon_art.h"
#include "features/update/update_notice_model.h"

namespace vesk {
class MotionEntrance;
}

namespace vesk::update {

class UpdateNotice : public Gtk::EventBox {
 public:
  // Null ports take the app's providers, lifecycle and main loop.
  explicit UpdateNotice(std::optional<UpdateNoticeModel::Ports> ports = std::nullopt);
  ~UpdateNotice() override;

  UpdateNoticeModel& model() { return *model_; }
  Gtk::Button& button() { return button_; }
  Gtk::Label& text() { return label_; }

 private:
  void render();
  void showSnack(const std::string& text);

  std::unique_ptr<UpdateNoticeModel> model_;
  Gtk::Button button_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  // Drawn, not taken from the icon theme: the notice sits on the home screen, which loads no
  // SVG loader.
  ArtIcon icon_{IconArt::update, 18};
  Gtk::Label label_;
  MotionEntrance* entrance_ = nullptr;
  std::optional<UpdateNoticeModel::Shown> last_;
  sigc::connection changed_;
};

}  // namespace vesk::update
