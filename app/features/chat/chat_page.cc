/*
 * Builds the assistant chat page and keeps it in step with a ChatPageModel. Buttons and keys call
 * the model, the model reports through signalChanged, and render sets the widgets from the model's
 * state. In the other direction the model reaches the page through callbacks that the constructor
 * puts into the ports: reading and writing the composer, scrolling to the end and closing. Render
 * may run at any time, so the message rows and the photo draft are each rebuilt only when a key of
 * their content differs from the one last shown.
 */
#include "features/chat/chat_page.h"

#include <gtkmm.h>

#include <algorithm>
#include <utility>

#include "core/async/scheduler.h"
#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/model/failures.h"
#include "core/net/url.h"
#include "core/telegram/open_link.h"
#include "core/theme/easing.h"
#include "core/theme/motion.h"
#include "core/theme/motion_entrance.h"
#include "core/theme/theme.h"
#include "features/android_auto/connection/auto_status.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/chat/chat_account.h"
#include "features/chat/chat_style.h"
#include "features/chat/linked_text.h"
#include "features/chat/support_chat.h"
#include "features/chat/vindra_mark.h"
#include "features/common/cosmic_background.h"
#include "features/common/max_width.h"
#include "features/common/page_navigator.h"
#include "features/notifications/notification_center.h"
#include "vesk/deployment.h"

namespace vesk {

namespace {

constexpr int kStars = 130;
constexpr int kMaxContentWidth = 690;
constexpr int kMaxBubbleWidth = 540;
constexpr double kBubbleShare = 0.84;
constexpr int kPreviewHeight = 150;
constexpr int kDraftSide = 54;
// In microseconds, the unit of the frame clock.
constexpr int64_t kJumpUs = 250'000;

// Bytes that do not decode give an empty pointer, which fit and cover pass on, so callers test the
// result instead of catching errors. The loader has to be closed before the picture is taken from
// it, as closing ends the decoding and can itself report an error.
Glib::RefPtr<Gdk::Pixbuf> pixbufOf(const std::string& jpeg) {
  try {
    auto loader = Gdk::PixbufLoader::create();
    loader->write(reinterpret_cast<const guint8*>(jpeg.data()), jpeg.size());
    loader->close();
    return loader->get_pixbuf();
  } catch (const Glib::Error&) {
    return {};
  }
}

// Scaled to fit in width x height, aspect kept.
Glib::RefPtr<Gdk::Pixbuf> fit(const Glib::RefPtr<Gdk::Pixbuf>& src, int width, int height) {
  if (!src) return {};
  // The smaller ratio makes both sides fit: 1032x600 into 516x150 gives 0.5 and 0.25, so the
  // result is 258x150. The cap at 1 below keeps small pictures at their own size.
  double k = std::min(double(width) / src->get_width(), double(height) / src->get_height());
  k = std::min(k, 1.0);
  // A side must not be scaled to 0: 10000x10 into 516x150 has a factor of 0.0516 and a height of
  // 0.516, which is cut to 0 and raised to 1.
  return src->scale_simple(std::max(1, int(src->get_width() * k)),
                           std::max(1, int(src->get_height() * k)), Gdk::INTERP_BILINEAR);
}

// Scaled to cover side x side and cropped in the middle.
Glib::RefPtr<Gdk::Pixbuf> cover(const Glib::RefPtr<Gdk::Pixbuf>& src, int side) {
  if (!src) return {};
  // The larger ratio leaves no gap: 200x100 to a side of 54 gives 0.27 and 0.54, so the picture
  // becomes 108x54 and loses 27 on the left and on the right.
  double k = std::max(double(side) / src->get_width(), double(side) / src->get_height());
  // Raised to at least side, so the square cut out below lies inside the scaled picture even if
  // the product falls short through rounding.
  int w = std::max(side, int(src->get_width() * k + 0.5));
  int h = std::max(side, int(src->get_height() * k + 0.5));
  auto scaled = src->scale_simple(w, h, Gdk::INTERP_BILINEAR);
  return Gdk::Pixbuf::create_subpixbuf(scaled, (w - side) / 2, (h - side) / 2, side, side);
}

// An action shows a button only for an https URL with a host.
bool openableAction(const ChatAction& action) {
  if (action.type != "open_url") return false;
  auto url = net::Url::parse(action.value);
  return url && url->scheme == "https" && !url->host.empty();
}

// A column whose natural width is held to a share of the page's width and to a fixed maximum, so
// that long messages wrap before they span the list. It reads the page's current width at each
// measurement, so the cap follows a resized window.
class BubbleWidth : public Gtk::Box {
 public:
  explicit BubbleWidth(Gtk::Widget& window)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), window_(window) {}

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Box::get_preferred_width_vfunc(minimum, natural);
    // A page 500 wide gives 420; one 1000 wide would give 840 and is held to 540.
    int cap = std::min(kMaxBubbleWidth, int(window_.get_allocated_width() * kBubbleShare));
    // Before its first allocation a GTK widget reports a width of 1, which gives a cap of 0 here;
    // the box's own request then stands.
    if (cap > 0) {
      natural = std::min(natural, cap);
      // GTK requires a minimum no larger than the natural width, so it comes down with it.
      minimum = std::min(minimum, natural);
    }
  }

 private:
  Gtk::Widget& window_;
};

}  // namespace

// Wires the page to the app's services. The callbacks that work on the page's own widgets are not
// set here: the constructor adds them, whichever ports it was given. The page is needed for the
// photo picker.
ChatPagePorts ChatPage::appPorts(Gtk::Widget& page) {
  ChatPagePorts ports;
  ports.model.api = chatApiProvider();
  ports.model.account = &appChatAccount();
  ports.model.scheduler = &MainLoopScheduler::instance();
  // The coroutine captures nothing, so it does not depend on this lambda object staying alive
  // while it waits.
  ports.model.vpnStatus = []() -> Task<std::string> {
    Task<AutoStatus> reading = autoVpnProvider().status();
    AutoStatus status = co_await std::move(reading);
    co_return std::string(autoStatusName(status));
  };
  ports.model.appVersion = std::string(deployment::kAppVersion);
  ports.model.pickPhoto = chatPhotoPickerProvider(page);
  ports.model.assistantReplied = [](const std::string& text) {
    notificationCenterProvider().assistantReplied(text);
  };
  ports.openSupport = [](Gtk::Widget& from, int64_t accountId) {
    spawn(SupportChat::open(from, accountId), "opening the support chat");
  };
  ports.openBot = [](Gtk::Widget& from) {
    spawn(openVeskBot(BotCaller{whileShown(from), {}}), "opening the bot");
  };
  ports.openLink = [](const std::string& url) {
    spawn(openLinkOutside(url), "opening a chat link");
  };
  return ports;
}

void ChatPage::push(Gtk::Widget& from, std::optional<std::string> screen, std::string vpnStatus) {
  // Without a navigator around the opener there is nowhere to show the page, and nothing is built.
  PageNavigator* navigator = PageNavigator::of(from);
  if (!navigator) return;
  // The picker needs the page, which needs its ports: the page fills them in itself.
  auto* page =
      Gtk::make_managed<ChatPage>(std::move(screen), std::move(vpnStatus), ChatPagePorts{});
  page->setOpener(from);
  // The route exists only once the page is pushed, and leave does nothing without it. A close
  // requested while the page is still being built waits for an idle callback, and so finds the
  // route in place.
  page->attachRoute(navigator->push(*page));
}

ChatPage::ChatPage(std::optional<std::string> screen, std::string vpnStatus, ChatPagePorts ports)
    : ChatFrame(composer_.field(), 14),
      ports_(std::move(ports)),
      composer_([] { return tr("Сообщение…", "Message…", "消息…"); },
                [] { return tr("Сообщение", "Message", "消息"); }) {
  // A missing api stands for no ports at all: the whole set is replaced, including anything else
  // that was passed in.
  if (!ports_.model.api) ports_ = appPorts(*this);
  get_style_context()->add_class("vesk-page");
  get_style_context()->add_class("vesk-chat-page");
  ensureChatStyle(*this);

  // These four have to be in place before create is handed the model's ports below. They hold
  // this, which is why the destructor disposes of the model.
  ports_.model.readComposer = [this] { return composer_.text(); };
  ports_.model.writeComposer = [this](const std::string& text) { composer_.setText(text); };
  ports_.model.jumpToBottom = [this] { jumpToBottom(); };
  ports_.model.close = [this] {
    // After the frame: the page leaves its navigator while it is still there.
    Glib::signal_idle().connect_once(sigc::track_obj([this] { leave(); }, *this));
  };
  model_ = ChatPageModel::create(screen, std::move(vpnStatus), ports_.model);

  // Title bar.
  auto* mark = Gtk::make_managed<VindraMark>(35);
  Relabel::label(title_,
                 [] { return tr("Ассистент Vesk Sarn", "Vesk Sarn assistant", "Vesk Sarn 助手"); });
  // A narrow window wraps the title between words rather than cutting it.
  title_.set_line_wrap(true);
  title_.set_line_wrap_mode(Pango::WRAP_WORD);
  title_.set_xalign(0);
  title_.get_style_context()->add_class("vesk-heading");
  support_.set_image_from_icon_name("user-available-symbolic", Gtk::ICON_SIZE_BUTTON);
  // Visible by the page's state alone, never by a show_all around it.
  support_.set_no_show_all(true);
  // A show_all from outside stops at support_ and does not reach its image, so the image is shown
  // by hand; otherwise the button would appear empty.
  support_.get_image()->show();
  support_.set_relief(Gtk::RELIEF_NONE);
  nameIconButton(support_,
                 [] { return tr("Написать в поддержку", "Message support", "联系客服"); });
  styleFramed(support_);
  support_.signal_clicked().connect([this] {
    auto signedIn = ports_.model.account->signedIn();
    // The button opens the page, and gets the focus back when it leaves.
    if (signedIn && ports_.openSupport) ports_.openSupport(support_, signedIn->accountId);
  });
  reset_.set_image_from_icon_name("document-new-symbolic", Gtk::ICON_SIZE_BUTTON);
  reset_.set_relief(Gtk::RELIEF_NONE);
  nameIconButton(reset_, [] { return tr("Новый разговор", "New conversation", "新对话"); });
  styleFramed(reset_);
  reset_.signal_clicked().connect(
      [this] { spawn(model_->reset(), "resetting the assistant chat"); });
  header_.set_margin_start(8);
  header_.set_margin_end(8);
  header_.pack_start(*mark, Gtk::PACK_SHRINK);
  header_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  header_.pack_start(support_, Gtk::PACK_SHRINK);
  header_.pack_start(reset_, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);

  // Body: spinner, empty state or the list.
  spinner_.set_size_request(32, 32);
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  spinner_.set_valign(Gtk::ALIGN_CENTER);
  spinner_.start();
  auto* bigMark = Gtk::make_managed<VindraMark>(72);
  auto* heading = Gtk::make_managed<Gtk::Label>();
  Relabel::label(*heading,
                 [] { return tr("Спросите ассистента", "Ask the assistant", "向助手提问"); });
  heading->get_style_context()->add_class("vesk-heading");
  auto* hint = Gtk::make_managed<Gtk::Label>();
  Relabel::label(*hint, [] {
    return tr("Подписка, оплата, подключение, серверы —\nпомогу разобраться.",
              "Subscription, payment, connection, servers —\nI’ll help you sort it out.",
              "订阅、付款、连接、服务器——\n我来帮你解决。");
  });
  hint->set_justify(Gtk::JUSTIFY_CENTER);
  hint->get_style_context()->add_class("vesk-muted");
  empty_.pack_start(*bigMark, Gtk::PACK_SHRINK);
  empty_.pack_start(*heading, Gtk::PACK_SHRINK);
  empty_.pack_start(*hint, Gtk::PACK_SHRINK);
  empty_.set_valign(Gtk::ALIGN_CENTER);
  empty_.set_halign(Gtk::ALIGN_CENTER);
  // render switches between the three children by these names.
  body_.add(spinner_, "loading");
  body_.add(empty_, "empty");
  body_.add(scroll_, "list");
  body_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  // The width limit sits inside the background, so the stars fill the whole page while the content
  // stays within 690.
  auto* width = Gtk::make_managed<MaxWidth>(body_, kMaxContentWidth);
  auto* stars = Gtk::make_managed<CosmicBackground>(*width, kStars);
  stars->set_vexpand(true);
  pack_start(*stars, Gtk::PACK_EXPAND_WIDGET);

  // Error area.
  error_.set_line_wrap(true);
  error_.set_justify(Gtk::JUSTIFY_CENTER);
  error_.get_style_context()->add_class("vesk-error");
  Relabel::button(bot_, [] {
    return tr("Открыть Telegram-бота", "Open the Telegram bot", "打开 Telegram 机器人");
  });
  bot_.set_relief(Gtk::RELIEF_NONE);
  styleFramed(bot_);
  bot_.set_halign(Gtk::ALIGN_CENTER);
  bot_.signal_clicked().connect([this] {
    if (ports_.openBot) ports_.openBot(*this);
  });
  errorBox_.pack_start(error_, Gtk::PACK_SHRINK);
  errorBox_.pack_start(bot_, Gtk::PACK_SHRINK);
  errorBox_.set_margin_start(12);
  errorBox_.set_margin_end(12);
  errorReveal_.add(errorBox_);
  errorReveal_.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  // A duration of 0 makes the area appear and go at once when animations are off.
  errorReveal_.set_transition_duration(animationsEnabled(nullptr) ? 220 : 0);
  pack_start(errorReveal_, Gtk::PACK_SHRINK);

  // Composer.
  draft_.set_margin_start(12);
  draft_.set_margin_end(12);
  draft_.set_margin_top(6);
  draftReveal_.add(draft_);
  draftReveal_.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  draftReveal_.set_transition_duration(animationsEnabled(nullptr) ? 220 : 0);
  pack_start(draftReveal_, Gtk::PACK_SHRINK);

  attach_.set_image_from_icon_name("mail-attachment-symbolic", Gtk::ICON_SIZE_BUTTON);
  attach_.set_relief(Gtk::RELIEF_NONE);
  nameIconButton(attach_, [] { return tr("Прикрепить фото", "Attach photo", "附加照片"); });
  styleFramed(attach_);
  attach_.set_valign(Gtk::ALIGN_END);
  attach_.signal_clicked().connect(
      [this] { spawn(model_->pickAttachment(), "picking a chat attachment"); });
  // Enter sends; Shift+Enter starts a new line.
  composer_.field().signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        if ((event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) &&
            !(event->state & GDK_SHIFT_MASK)) {
          spawn(model_->send(), "sending a chat message");
          // The handler is connected ahead of the field's own, so true keeps the newline out of
          // the text, while false lets Shift+Enter and the other keys through to it.
          return true;
        }
        return false;
      },
      false);
  composer_.signalSend().connect([this] { spawn(model_->send(), "sending a chat message"); });
  attachSpinner_.set_size_request(16, 16);
  attachSpinner_.set_no_show_all(true);
  // Without a screen the two photo controls stay out of the composer. Each goes directly before
  // the field, so the order becomes attach button, spinner, field, Send.
  if (model_->screen()) {
    composer_.addLeading(attach_);
    composer_.addLeading(attachSpinner_);
  }
  pack_start(composer_, Gtk::PACK_SHRINK);

  show_all_children();
  // Connected before start, so that no change the model reports while starting is missed.
  changed_ = model_->signalChanged().connect([this] { render(); });
  model_->start();
  Relabel::follow(*this, [this] {
    // Some row texts, such as the note about an attached photo, are taken from tr once when the
    // row is built. Clearing the key makes render build the rows again in the new language.
    renderedKey_.clear();
    render();
  });
}

ChatPage::~ChatPage() {
  // Disconnected first, so that nothing the model reports while it is being disposed of reaches
  // render on a page half gone.
  changed_.disconnect();
  model_->dispose();
}

// Counts the typing row too: three messages with a reply on its way give 4.
size_t ChatPage::rowCount() const { return rows_.get_children().size(); }

void ChatPage::jumpToBottom() {
  // Waits for an idle moment, which gives rows added in the current event a chance to be measured,
  // so that the end includes them. track_obj drops the call if the page is destroyed first.
  Glib::signal_idle().connect_once(sigc::track_obj(
      [this] {
        auto adj = scroll_.get_vadjustment();
        const double end = adj->get_upper() - adj->get_page_size();
        if (!animationsEnabled(this)) {
          adj->set_value(end);
          return;
        }
        // 250 ms to the end with the ease-out curve, on the frame clock.
        const double from = adj->get_value();
        // Taken from the frame clock, as the ticks are, so the two can be subtracted: 125,000
        // microseconds after the start, t is 0.5.
        const int64_t start = frameTimeOf(scroll_);
        scroll_.add_tick_callback([adj, from, start](const Glib::RefPtr<Gdk::FrameClock>& clock) {
          const double t = std::min(1.0, double(clock->get_frame_time() - start) / kJumpUs);
          // The end is read again on each frame, so rows that grow or arrive during the movement
          // are still scrolled to.
          const double to = adj->get_upper() - adj->get_page_size();
          adj->set_value(from + (to - from) * kEaseOut.transform(t));
          // False ends the tick callback once the full time has passed.
          return t < 1.0;
        });
      },
      *this));
}

// Builds one message row: a column with the bubble, holding photo and text, and under it the
// action buttons. The widget returned has no parent yet, and the caller must pack it. Own messages
// stand at the end side, the others at the start.
Gtk::Widget* ChatPage::bubbleFor(const ChatMessage& message) {
  const bool mine = message.isUser();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  column->set_halign(mine ? Gtk::ALIGN_END : Gtk::ALIGN_START);
  auto* bubble = Gtk::make_managed<BubbleWidth>(*this);
  bubble->get_style_context()->add_class(mine ? "vesk-chat-bubble-user" : "vesk-chat-bubble-other");
  bubble->set_halign(mine ? Gtk::ALIGN_END : Gtk::ALIGN_START);
  // Set once something stands for the photo, be it the picture or the note. It keeps the two from
  // both showing and puts a little space above the text.
  bool photoMark = false;
  if (const std::string* preview = model_->previewOf(message.id)) {
    // A preview that does not decode is skipped, and the note below takes its place if the message
    // has a photo. The picture is held to 516x150, which leaves 24 of the widest bubble free.
    if (auto pixbuf = fit(pixbufOf(*preview), kMaxBubbleWidth - 24, kPreviewHeight)) {
      auto* image = Gtk::make_managed<Gtk::Image>(pixbuf);
      image->set_halign(Gtk::ALIGN_START);
      Relabel::accessibleName(*image,
                              [] { return tr("Отправленное фото", "Sent photo", "已发送的照片"); });
      bubble->pack_start(*image, Gtk::PACK_SHRINK);
      photoMark = true;
    }
  }
  if (!photoMark && message.hasPhoto) {
    auto* attached =
        Gtk::make_managed<Gtk::Label>(tr("Фото прикреплено", "Photo attached", "已附照片"));
    attached->set_xalign(0);
    attached->get_style_context()->add_class("vesk-muted");
    bubble->pack_start(*attached, Gtk::PACK_SHRINK);
    photoMark = true;
  }
  if (!message.content.empty()) {
    auto* text = Gtk::make_managed<LinkedText>(message.content, [this](const std::string& url) {
      if (ports_.openLink) ports_.openLink(url);
    });
    if (photoMark) text->set_margin_top(4);
    bubble->pack_start(*text, Gtk::PACK_SHRINK);
  }
  column->pack_start(*bubble, Gtk::PACK_SHRINK);
  if (const auto* actions = model_->actionsOf(message.id)) {
    for (const ChatAction& action : *actions) {
      // An action that cannot be opened gets no button, while the message and its other actions
      // still show.
      if (!openableAction(action)) continue;
      auto* button = Gtk::make_managed<Gtk::Button>();
      auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
      auto* label = Gtk::make_managed<Gtk::Label>();
      label->set_text(action.label);
      inner->pack_start(*label, Gtk::PACK_SHRINK);
      inner->pack_start(*Gtk::make_managed<Gtk::Image>("send-to-symbolic", Gtk::ICON_SIZE_BUTTON),
                        Gtk::PACK_SHRINK);
      button->add(*inner);
      button->set_halign(Gtk::ALIGN_START);
      stylePrimary(*button);
      // The click may come long after this loop, so the handler keeps its own copy of the address
      // instead of a reference into the model's list.
      std::string url = action.value;
      button->signal_clicked().connect([this, url] {
        if (ports_.openLink) ports_.openLink(url);
      });
      column->pack_start(*button, Gtk::PACK_SHRINK);
    }
  }
  return column;
}

void ChatPage::rebuildRows() {
  // A key of what the list shows, so an unchanged list is not rebuilt (and does not replay
  // its entrances).
  std::string key = model_->sending() ? "typing|" : "|";
  for (const auto& m : model_->messages()) {
    // While sending, message 7 with 12 bytes and a preview and message 8 with 40 bytes and none
    // give "typing|7:12:p;8:40:-;".
    key += std::to_string(m.id) + ":" + std::to_string(m.content.size()) + ":" +
           (model_->previewOf(m.id) ? "p" : "-") + ";";
  }
  if (key == renderedKey_) return;
  renderedKey_ = key;
  // A link or button of a row that held the focus gives it to the same row of the new list.
  const int focusedRow = clearRows();
  // clearRows has just removed the old typing row, and a managed widget does not outlive that, so
  // the pointer must not be kept.
  typing_ = nullptr;
  const auto& messages = model_->messages();
  // With five messages the entrance goes to indexes 3 and 4. Adding 2 to i, rather than taking 2
  // from the size, keeps the unsigned value from wrapping when there are fewer than two messages.
  for (size_t i = 0; i < messages.size(); ++i) {
    Gtk::Widget* bubble = bubbleFor(messages[i]);
    // The last two rows slide in.
    if (i + 2 >= messages.size()) bubble = Gtk::make_managed<MotionEntrance>(*bubble, 12);
    bubble->show_all();
    rows_.pack_start(*bubble, Gtk::PACK_SHRINK);
  }
  // The typing row comes after the messages and looks like a bubble from the other side, with a
  // spinner in place of text.
  if (model_->sending()) {
    auto* bubble = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    bubble->get_style_context()->add_class("vesk-chat-bubble-other");
    bubble->set_halign(Gtk::ALIGN_START);
    auto* spin = Gtk::make_managed<Gtk::Spinner>();
    spin->set_size_request(16, 16);
    spin->start();
    bubble->pack_start(*spin, Gtk::PACK_SHRINK);
    typing_ = Gtk::make_managed<MotionEntrance>(*bubble, 12);
    typing_->show_all();
    rows_.pack_start(*typing_, Gtk::PACK_SHRINK);
  }
  // With -1 nothing happens. If the new list is shorter, or the row has nothing that takes the
  // focus, the focus goes to the composer's field.
  refocusRow(focusedRow);
}

void ChatPage::lock(Gtk::Widget& control, bool locked) {
  // An insensitive control loses the focus: the field next to it takes it instead.
  if (locked && control.is_focus()) composer_.field().grab_focus();
  control.set_sensitive(!locked);
}

// Brings the widgets in line with the model. It keeps no state of its own beyond the two keys, so
// calling it again without a change leaves rows, draft and focus as they are.
void ChatPage::render() {
  // A closed model has nothing more to show. The page hides at once, while leaving the navigator
  // waits for the idle callback of the close port.
  if (model_->closed()) {
    hide();
    return;
  }
  const bool signedIn = ports_.model.account && ports_.model.account->signedIn().has_value();
  support_.set_visible(signedIn && !model_->guest());
  // There is nothing to reset in an empty conversation, and none may be reset while a reply is on
  // its way.
  lock(reset_, model_->messages().empty() || model_->sending());

  // Loading comes before the other states. An empty conversation that is sending counts as a list,
  // because the typing row has to be seen.
  if (model_->loading()) {
    body_.set_visible_child("loading");
  } else if (model_->messages().empty() && !model_->sending()) {
    body_.set_visible_child("empty");
  } else {
    body_.set_visible_child("list");
  }
  rebuildRows();

  if (const auto& error = model_->error()) {
    error_.set_text(chatPageErrorText(*error));
    errorReveal_.set_reveal_child(true);
  } else {
    // The text stays in the label, so the area does not go blank while it slides shut.
    errorReveal_.set_reveal_child(false);
  }

  // The pending photo's row, keyed by the photo.
  const std::string draftKey = model_->pendingPhoto() ? *model_->pendingPhoto() : std::string();
  // The key is the picture's own bytes. As long as they stay the same, a change elsewhere in the
  // model neither decodes the photo again nor takes the focus from the remove button.
  if (draftKey != shownDraft_) {
    shownDraft_ = draftKey;
    for (Gtk::Widget* child : draft_.get_children()) {
      // The field takes the focus of a remove button that goes.
      if (child->is_focus()) composer_.field().grab_focus();
      draft_.remove(*child);
    }
    if (model_->pendingPhoto()) {
      auto* image =
          Gtk::make_managed<Gtk::Image>(cover(pixbufOf(*model_->pendingPhoto()), kDraftSide));
      // Keeps the square's place in the row even when the photo does not decode and the image is
      // empty.
      image->set_size_request(kDraftSide, kDraftSide);
      Relabel::accessibleName(*image,
                              [] { return tr("Превью фото", "Photo preview", "照片预览"); });
      auto* label =
          Gtk::make_managed<Gtk::Label>(tr("Фото во вложении", "Photo attachment", "照片附件"));
      label->set_xalign(0);
      auto* remove = Gtk::make_managed<Gtk::Button>();
      remove->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
      remove->set_relief(Gtk::RELIEF_NONE);
      remove->set_name("chat-photo-remove");
      Relabel::tooltip(*remove, [] { return tr("Убрать фото", "Remove photo", "移除照片"); });
      styleFramed(*remove);
      remove->signal_clicked().connect([this] { model_->removePendingPhoto(); });
      draft_.pack_start(*image, Gtk::PACK_SHRINK);
      draft_.pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
      draft_.pack_start(*remove, Gtk::PACK_SHRINK);
      draft_.show_all();
    }
  }
  draftReveal_.set_reveal_child(model_->pendingPhoto().has_value());
  const bool locked = model_->busy() || model_->picking();
  // The draft row may come from an earlier render, so its remove button is looked up among the
  // children each time. The image and the label are no buttons and are passed over.
  for (Gtk::Widget* child : draft_.get_children()) {
    if (auto* button = dynamic_cast<Gtk::Button*>(child)) lock(*button, locked);
  }
  // Locked before it is hidden: picking locks it too, so a focus it holds has moved to the field
  // by the time the button disappears.
  lock(attach_, locked);
  attach_.set_visible(!model_->picking());
  // The spinner takes the attach button's place while a photo is picked; without a screen neither
  // is part of the composer.
  attachSpinner_.set_visible(model_->picking() && model_->screen().has_value());
  if (model_->picking())
    attachSpinner_.start();
  else
    attachSpinner_.stop();
  // Send waits for the picker as well.
  lock(composer_.sendButton(), locked);
}

}  // namespace vesk
