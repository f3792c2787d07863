/*
 * Shows a native image chooser and delivers its answer later from an idle callback. The Dialog
 * record held in dialog_ marks a pick as open and owns both the native dialog and the caller's
 * function. Idle callbacks hold alive_ weakly, so an answer still queued when the service is
 * destroyed is dropped.
 */
#include "core/platform/services/file_chooser.h"

#include "core/platform/services/platform_services.h"

#include <gtkmm.h>

namespace vesk::services {

struct FileChooser::Dialog {
  Glib::RefPtr<Gtk::FileChooserNative> native;
  std::function<void(std::optional<std::string>)> done;
};

void FileChooser::registerWith(Gtk::Widget& view) {
  PlatformServices::of(view).add(std::make_unique<FileChooser>(view));
}

FileChooser::FileChooser(Gtk::Widget& view) : view_(view), alive_(std::make_shared<bool>(true)) {}

FileChooser::~FileChooser() {
  if (dialog_) {
    // Nobody is left to hear the answer.
    dialog_->done = nullptr;
    dialog_->native->hide();
  }
}

bool FileChooser::isOpen() const { return dialog_ != nullptr; }

void FileChooser::pickImage(const std::string& title,
                            std::function<void(std::optional<std::string>)> done) {
  if (dialog_) {
    // Deferred, so that the caller never sees done run inside pickImage.
    Glib::signal_idle().connect_once([alive = std::weak_ptr<bool>(alive_), done = std::move(done)] {
      if (!alive.expired() && done) done(std::nullopt);
    });
    return;
  }
  auto* parent = PlatformServices::windowOf(view_);
  auto native = Gtk::FileChooserNative::create(title, Gtk::FILE_CHOOSER_ACTION_OPEN);
  if (parent != nullptr) native->set_transient_for(*parent);
  native->set_modal(true);
  native->set_select_multiple(false);
  auto filter = Gtk::FileFilter::create();
  // Every format the image decoder reads, by MIME type and by extension.
  filter->add_pixbuf_formats();
  native->add_filter(filter);
  native->set_filter(filter);

  auto dialog = std::make_shared<Dialog>(Dialog{native, std::move(done)});
  dialog_ = dialog;
  // Weak, because Dialog owns the native object and that object owns this handler; a strong
  // pointer would form a cycle and leak both.
  std::weak_ptr<Dialog> weak = dialog;
  native->signal_response().connect([this, weak](int response) {
    auto dialog = weak.lock();
    if (!dialog || dialog != dialog_) return;
    std::optional<std::string> path;
    if (response == Gtk::RESPONSE_ACCEPT) {
      if (auto file = dialog->native->get_file()) {
        auto local = file->get_path();
        // A file without a local path, such as one on a remote mount, is reported as none although
        // the user accepted it.
        if (!local.empty()) path = local;
      }
    }
    // Cleared before the callback is queued, so isOpen() is already false when it runs and it may
    // start another pick.
    dialog_.reset();
    auto callback = std::move(dialog->done);
    // Out of the dialog's own signal, which must not see its dialog freed under it.
    Glib::signal_idle().connect_once(
        [alive = std::weak_ptr<bool>(alive_), dialog, callback = std::move(callback), path] {
          if (!alive.expired() && callback) callback(path);
        });
  });
  native->show();
}

}  // namespace vesk::services
