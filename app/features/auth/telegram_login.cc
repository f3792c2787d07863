/*
 * Shows the sign-in form for a TelegramLoginModel, which holds the step, the field contents and
 * the busy state. Edits, Enter and the buttons call the model; its change signal and Relabel both
 * lead to render(), which writes the model's state into widgets that buildForm() made once. Login
 * and code share one entry, refitted for each step. The form sits in a SignInLayout inside an
 * AutoScaffold, and frame() replaces only the scaffold when the step changes. shownCodeStep_ and
 * shownError_ remember what was drawn last, so that entrances play on changes only.
 */
#include "features/auth/telegram_login.h"

#include <gtkmm.h>

#include "core/i18n/language_flags.h"
#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/telegram/open_link.h"
#include "core/theme/motion_entrance.h"
#include "core/theme/motion_size.h"
#include "core/theme/theme.h"
#include "features/common/auto_scaffold.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

constexpr double kEntranceRise = 5;
constexpr int kSnackMs = 4000;
constexpr int kFieldIconPixels = 16;

constexpr const char* kCss = "/app/veskdovi/style/telegram_login.css";

void installCss() { addFeatureStyles(kCss); }

void wrap(Gtk::Label& label, float xalign = 0) {
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label.set_xalign(xalign);
  // One half is exact in binary, so this comparison holds for callers that pass 0.5f; other values
  // give left-justified lines.
  label.set_justify(xalign == 0.5f ? Gtk::JUSTIFY_CENTER : Gtk::JUSTIFY_LEFT);
  label.set_max_width_chars(1);  // width comes from the column, not from the text
}

void setText(Gtk::Label& label, const std::string& text) {
  // render() runs on every model change, and setting a label's text again would queue a needless
  // relayout.
  if (label.get_text() != text) label.set_text(text);
}

// A styled button wraps its label in the press-feedback box.
void setButtonText(Gtk::Button& button, const std::string& text) {
  // Descends through single-child containers to the label. A button whose content is a box, like
  // the main one, is left untouched, so render() sets that label directly.
  Gtk::Widget* child = button.get_child();
  while (auto* bin = dynamic_cast<Gtk::Bin*>(child)) child = bin->get_child();
  if (auto* label = dynamic_cast<Gtk::Label*>(child)) setText(*label, text);
}

// The purpose is a hint to input methods and on-screen keyboards. It filters nothing, which leaves
// the rules for typed text to the entry's formatter.
Gtk::InputPurpose purposeOf(LoginKeyboard keyboard) {
  switch (keyboard) {
    case LoginKeyboard::email:
      return Gtk::INPUT_PURPOSE_EMAIL;
    case LoginKeyboard::number:
      return Gtk::INPUT_PURPOSE_DIGITS;
    case LoginKeyboard::text:
      break;
  }
  return Gtk::INPUT_PURPOSE_FREE_FORM;
}

// The field's icon is decoration; left alone, assistive technology reads out its file name.
void silenceFieldIcon(Gtk::Entry& entry) {
  auto accessible = entry.get_accessible();
  if (!accessible) return;
  AtkObject* field = accessible->gobj();
  for (int i = 0, n = atk_object_get_n_accessible_children(field); i < n; ++i) {
    // The child arrives with a reference of its own, which is released below whatever its role.
    AtkObject* child = atk_object_ref_accessible_child(field, i);
    if (child == nullptr) continue;
    if (atk_object_get_role(child) == ATK_ROLE_ICON) atk_object_set_name(child, "");
    g_object_unref(child);
  }
}

std::string buildVersionText() {
  return std::string(deployment::kAppVersion) + " (" + std::string(deployment::kBuildNumber) + ")";
}

}  // namespace

// The order matters: frame() needs the layout and the model's step, and render() needs all of
// them, so the signals are connected only once these exist.
TelegramLogin::TelegramLogin(AppLangNotifier& lang, TelegramLoginModel::Ports ports) {
  installCss();
  set_visible_window(false);
  if (!ports.openBot) {
    auto shown = whileShown(*this);
    // The snack bar is reached through a guard that ends with this widget.
    auto alive = std::make_shared<bool>(true);
    // The callback takes a raw pointer, so it gets a heap copy of the shared pointer, clears the
    // flag and frees that copy. The flag itself lives on in the port's closure, which may still be
    // called after the widget is gone.
    add_destroy_notify_callback(new std::shared_ptr<bool>(alive), [](void* data) -> void* {
      auto* held = static_cast<std::shared_ptr<bool>*>(data);
      **held = false;
      delete held;
      return nullptr;
    });
    BotCaller caller{shown, [this, alive](const std::string& text) {
                       if (*alive) showSnack(text);
                     }};
    ports.openBot = [caller] { return openVeskBot(caller); };
  }
  flags_ = Gtk::make_managed<LanguageFlags>(lang, &entry_);
  buildForm();
  buildVersion_.get_style_context()->add_class("vesk-signin-build");
  buildVersion_.set_name("build-version");
  buildVersion_.set_ellipsize(Pango::ELLIPSIZE_END);
  buildVersion_.set_text(buildVersionText());
  layout_ = std::make_unique<SignInLayout>(form_, *flags_, buildVersion_);

  snackLabel_.get_style_context()->add_class("vesk-snack");
  wrap(snackLabel_, 0);
  snack_.add(snackLabel_);
  snack_.set_valign(Gtk::ALIGN_END);
  snack_.set_halign(Gtk::ALIGN_CENTER);
  snack_.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  snack_.set_reveal_child(false);
  snack_.set_no_show_all(true);
  overlay_.add_overlay(snack_);
  add(overlay_);

  model_ = TelegramLoginModel::create(std::move(ports));
  // The first frame is built here. As shownCodeStep_ is still empty, the first render() neither
  // rebuilds it nor plays the heading's or the code buttons' entrance.
  frame(model_->codeStep());
  changed_ = model_->signalChanged().connect([this] { render(); });
  // Widgets marked no-show-all stay hidden here; render() decides when they appear.
  show_all_children();
  Relabel::follow(*this, [this] { render(); });
}

TelegramLogin::~TelegramLogin() {
  // The handlers capture this widget, so they go first. The model is ended explicitly because the
  // entry's formatter holds a pointer to it as well.
  changed_.disconnect();
  fieldMapped_.disconnect();
  snackTimer_.disconnect();
  model_->dispose();
}

void TelegramLogin::buildForm() {
  form_.get_style_context()->add_class("vesk-signin-form");

  heading_.set_xalign(0);
  wrap(heading_);
  headingEntrance_ = Gtk::make_managed<MotionEntrance>(heading_, kEntranceRise);
  form_.pack_start(*headingEntrance_, Gtk::PACK_SHRINK);

  wrap(codeHint_);
  codeHint_.get_style_context()->add_class("vesk-muted");
  codeHint_.set_margin_bottom(14);
  codeHint_.set_no_show_all(true);
  form_.pack_start(codeHint_, Gtk::PACK_SHRINK);

  fieldLabel_.set_xalign(0);
  fieldLabel_.get_style_context()->add_class("vesk-signin-caption");
  fieldLabel_.set_margin_bottom(6);
  form_.pack_start(fieldLabel_, Gtk::PACK_SHRINK);

  entry_.get_style_context()->add_class("vesk-signin-field");
  entry_.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  entry_.set_activates_default(false);
  entry_.signal_activate().connect([this] { model_->submit(); });
  entry_.signal_state_flags_changed().connect([this](Gtk::StateFlags) { paintFieldIcon(); });
  entry_.signal_style_updated().connect([this] { paintFieldIcon(); });
  entry_.signalEdited().connect([this](const std::string& text) {
    // The model's step decides where the text goes, since the same entry carries the login and the
    // code.
    if (model_->codeStep()) {
      model_->setCodeText(text);
    } else {
      model_->setLoginText(text);
    }
  });
  form_.pack_start(entry_, Gtk::PACK_SHRINK);

  // The error slides in and out: the size follows, the text enters anew when it changes.
  wrap(error_);
  error_.get_style_context()->add_class("vesk-signin-error");
  error_.set_margin_top(10);
  error_.set_no_show_all(true);
  if (auto accessible = error_.get_accessible()) accessible->set_role(Atk::ROLE_NOTIFICATION);
  errorEntrance_ = Gtk::make_managed<MotionEntrance>(error_, kEntranceRise);
  errorSlot_.pack_start(*errorEntrance_, Gtk::PACK_SHRINK);
  form_.pack_start(*Gtk::make_managed<MotionSize>(errorSlot_, 0.0f, 0.0f), Gtk::PACK_SHRINK);

  auto* mainContent = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  mainContent->set_halign(Gtk::ALIGN_CENTER);
  mainContent->pack_start(mainLabel_, Gtk::PACK_SHRINK);
  mainContent->pack_start(mainIcon_, Gtk::PACK_SHRINK);
  main_.add(*mainContent);
  stylePrimary(main_);
  main_.set_margin_top(16);
  main_.signal_clicked().connect([this] { model_->submit(); });
  form_.pack_start(main_, Gtk::PACK_SHRINK);

  // The empty label gives setButtonText() something to find and fill on each render.
  resend_.add(*Gtk::make_managed<Gtk::Label>());
  styleFramed(resend_);
  resend_.signal_clicked().connect([this] { model_->requestCode(); });
  change_.add(*Gtk::make_managed<Gtk::Label>());
  styleFramed(change_);
  change_.signal_clicked().connect([this] { model_->changeLogin(); });
  codeButtons_.set_homogeneous(true);
  codeButtons_.pack_start(resend_, Gtk::PACK_EXPAND_WIDGET);
  codeButtons_.pack_start(change_, Gtk::PACK_EXPAND_WIDGET);
  codeButtons_.set_margin_top(8);
  codeButtonsEntrance_ = Gtk::make_managed<MotionEntrance>(codeButtons_, kEntranceRise);
  codeButtonsEntrance_->set_no_show_all(true);
  form_.pack_start(*codeButtonsEntrance_, Gtk::PACK_SHRINK);

  bot_.add(*Gtk::make_managed<Gtk::Label>());
  styleOutlined(bot_);
  bot_.set_margin_top(12);
  bot_.set_no_show_all(true);
  bot_.signal_clicked().connect([this] { model_->openBot(); });
  form_.pack_start(bot_, Gtk::PACK_SHRINK);

  wrap(inputHint_, 0.5f);
  inputHint_.get_style_context()->add_class("vesk-muted");
  inputHint_.get_style_context()->add_class("vesk-small");
  inputHint_.set_margin_top(14);
  inputHint_.set_no_show_all(true);
  form_.pack_start(inputHint_, Gtk::PACK_SHRINK);
}

void TelegramLogin::frame(bool codeStep) {
  // The frame tells the chat bubble which step is shown; the layout moves into the new one.
  if (scaffold_) {
    overlay_.remove();
    // A widget has one parent at a time, so the layout must leave the old scaffold before the new
    // one takes it. The form inside it moves along with its text and state.
    if (auto* parent = layout_->get_parent()) parent->remove(*layout_);
    scaffold_.reset();
  }
  scaffold_ =
      std::make_unique<AutoScaffold>(*layout_, std::string(codeStep ? "code" : "login"), "unknown");
  overlay_.add(*scaffold_);
  scaffold_->show_all();
}

// Rewrites the form from the model instead of tracking what changed; a repeat with the same state
// plays no entrance again.
void TelegramLogin::render() {
  if (!model_) return;
  const TelegramLoginModel& m = *model_;
  const bool codeStep = m.codeStep();
  // The very first run counts as a step change so that renderField() settles the autofocus; the
  // extra shownCodeStep_ tests keep it from rebuilding the frame.
  const bool stepChanged = !shownCodeStep_ || *shownCodeStep_ != codeStep;
  if (shownCodeStep_ && stepChanged) frame(codeStep);
  // The code form is taller: the layout then reserves 350 pixels for it instead of 280.
  layout_->setCodeStep(codeStep);

  setText(heading_, m.heading());
  auto headingStyle = heading_.get_style_context();
  if (codeStep) {
    headingStyle->remove_class("vesk-signin-title");
    headingStyle->add_class("vesk-heading");
  } else {
    headingStyle->remove_class("vesk-heading");
    headingStyle->add_class("vesk-signin-title");
  }
  heading_.set_margin_bottom(codeStep ? 8 : 18);
  if (stepChanged && shownCodeStep_) headingEntrance_->restart();

  codeHint_.set_visible(codeStep);
  if (codeStep) setText(codeHint_, m.codeHint());

  renderField(stepChanged);

  const std::optional<std::string> error = m.errorText();
  error_.set_visible(error.has_value());
  if (error) {
    setText(error_, *error);
    // The same error reported twice stays still, while a new text or step makes it enter anew. An
    // error that goes away is forgotten below, so it enters again if it returns.
    if (*error != shownError_ || stepChanged) errorEntrance_->restart();
  }
  shownError_ = error.value_or("");

  setText(mainLabel_, m.mainButtonText());
  mainIcon_.setArt(m.busy() ? IconArt::dots : IconArt::chevron);
  main_.set_sensitive(m.mainButtonEnabled());

  codeButtonsEntrance_->set_visible(codeStep);
  // Making the wrapper visible is not enough: show_all stopped at it, so the buttons inside still
  // need showing.
  if (codeStep) codeButtons_.show_all();
  setButtonText(resend_, m.resendButtonText());
  resend_.set_sensitive(m.resendButtonEnabled());
  setButtonText(change_, m.changeButtonText());
  change_.set_sensitive(!m.busy());
  if (stepChanged && codeStep && shownCodeStep_) codeButtonsEntrance_->restart();

  const std::optional<std::string> botText = m.botButtonText();
  bot_.set_visible(botText.has_value());
  if (botText) {
    // show_all passed over this button too, so its label has to be shown here.
    bot_.show_all_children();
    setButtonText(bot_, *botText);
  }
  bot_.set_sensitive(!m.busy());

  inputHint_.set_visible(!codeStep);
  if (!codeStep) setText(inputHint_, m.inputHint());

  // Stored last, because the comparisons above need the step that was drawn before.
  shownCodeStep_ = codeStep;
}

void TelegramLogin::renderField(bool stepChanged) {
  const TelegramLoginModel& m = *model_;
  const bool codeStep = m.codeStep();
  if (codeStep) {
    setText(fieldLabel_, tr("Код подтверждения", "Confirmation code", "验证码"));
    fieldArt_ = IconArt::key;
    entry_.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
    // Swapped together with the step, so that the rules for a code never edit a login. The closure
    // holds its own pointer to the model.
    entry_.setFormatter(
        [model = model_](const EditValue& o, const EditValue& p) { return model->editCode(o, p); });
    entry_.setTextQuietly(m.codeText());
  } else {
    setText(fieldLabel_, m.loginLabel());
    fieldArt_ = IconArt::badge;
    entry_.set_input_purpose(purposeOf(m.loginFieldSetup().keyboard));
    entry_.setFormatter([model = model_](const EditValue& o, const EditValue& p) {
      return model->editLogin(o, p);
    });
    entry_.setTextQuietly(m.loginText());
  }
  paintFieldIcon();
  // The caption is a separate label, so its text is also given to the entry as its accessible
  // name. The icon is silenced after paintFieldIcon(), which is what gives the entry one.
  if (auto accessible = entry_.get_accessible()) accessible->set_name(fieldLabel_.get_text());
  silenceFieldIcon(entry_);
  const bool editable = !m.busy();
  entry_.set_sensitive(editable);
  // The code field takes the focus when the code step begins, also when a restart restores
  // it. A disabled field loses the focus, so it takes it back whenever it becomes editable
  // again, unless the user has moved it elsewhere meanwhile.
  if (stepChanged) codeAutofocus_ = codeStep;
  // When a code check fails, for example, the field was disabled while busy and now returns. The
  // autofocus is already spent, so focusField(false) takes the focus only if no other widget holds
  // it.
  const bool regained = editable && !fieldEditable_;
  fieldEditable_ = editable;
  if (editable && codeAutofocus_) {
    codeAutofocus_ = false;
    focusField(true);
  } else if (regained) {
    focusField(false);
  }
}

void TelegramLogin::paintFieldIcon() {
  // The entry's style signals can fire before the first renderField() has chosen a picture.
  if (!fieldArt_) return;
  // An entry takes only an image as its icon: drawn in the colour the stylesheet gives the
  // icon in the field's present state (focus, disabled), and drawn anew when that changes.
  const Gdk::RGBA colour = childNodeColour(entry_, "image");
  // Many state changes leave the colour as it was; a new image is made only when the picture or
  // its colour differs.
  if (fieldIconArt_ == fieldArt_ && fieldIconColour_ && *fieldIconColour_ == colour) return;
  fieldIconArt_ = fieldArt_;
  fieldIconColour_ = colour;
  entry_.set_icon_from_pixbuf(iconArtPixbuf(*fieldArt_, kFieldIconPixels, colour),
                              Gtk::ENTRY_ICON_PRIMARY);
}

// Puts the cursor in the field at once, or when the field is next mapped if it is not on screen
// yet. With always false, a focus held by another widget is left there.
void TelegramLogin::focusField(bool always) {
  auto take = [this, always] {
    // Ends the wait, so that a later remapping does not pull the focus back.
    fieldMapped_.disconnect();
    auto* window = dynamic_cast<Gtk::Window*>(entry_.get_toplevel());
    // Checked at the moment of taking, as the field may have been disabled while it waited.
    if (window == nullptr || !entry_.is_sensitive()) return;
    if (!always && window->get_focus() != nullptr) return;
    // Without selecting: typing must not replace the login kept for editing.
    entry_.grab_focus_without_selecting();
    // Puts the cursor at the end, so typing continues the kept text.
    entry_.set_position(-1);
  };
  // Drops an earlier wait, so only the latest request counts.
  fieldMapped_.disconnect();
  if (entry_.get_mapped()) {
    take();
  } else {
    fieldMapped_ = entry_.signal_map().connect(take);
  }
}

void TelegramLogin::showSnack(const std::string& text) {
  snackLabel_.set_text(text);
  snack_.show();
  snackLabel_.show();
  snack_.set_reveal_child(true);
  // A new message gets its full time: one that comes 3 s after the first keeps the bar up until 7
  // s, where the old timer would have closed it at 4 s.
  snackTimer_.disconnect();
  snackTimer_ = Glib::signal_timeout().connect(
      [this] {
        snack_.set_reveal_child(false);
        return false;
      },
      kSnackMs);
}

}  // namespace vesk
