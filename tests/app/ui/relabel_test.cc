/*
 * Checks that texts on live widgets change together with the app language, and that the choice is
 * stored. A language picked through the notifier, directly or by a flag, is written to the prefs
 * and passed on by Relabel, which runs the text functions bound to the widgets again. A Relabel
 * object therefore has to exist before a language is chosen. The later tests apply this to the
 * flag row, with its focus and keyboard handling, and to the privacy notice.
 */
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/memory_prefs.h"
#include "app/stored_names.h"
#include "app/ui/ui_support.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/language_flags.h"
#include "core/i18n/load_app_lang.h"
#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/theme/theme.h"
#include "features/auth/privacy_notice.h"
#include "features/auth/privacy_notice_seen.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

// The returned function calls tr each time it runs, so it gives the text of the language current
// at that moment. It keeps the bare pointers, so the arguments must outlive it, as string literals
// do.
TextFn text(const char* ru, const char* en, const char* zh) {
  return [=] { return tr(ru, en, zh); };
}

class RelabelTest : public testing::Test {
 protected:
  // tr takes no language argument and reads shared state, so a language left by an earlier test is
  // replaced here by loading a stored "en".
  void SetUp() override {
    prefs_.setString(stored::kAppLang, "en");
    loadAppLang(&prefs_);
  }
  test::MemoryPrefs prefs_;
};

TEST_F(RelabelTest, EveryBoundTextOfALiveWindowFollowsTheLanguage) {
  AppLangNotifier notifier(&prefs_);
  // Declared after the notifier it refers to, so it is destroyed first.
  Relabel relabel(notifier);
  Gtk::Window window;
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  Gtk::Label label;
  Gtk::Button plain;
  Gtk::Button styled;
  styled.add(*Gtk::make_managed<Gtk::Label>());
  // The label must already be the button's child at this point, because styling puts a wrapper
  // around that child. Relabel::button then has to find the label inside the wrapper; replacing
  // the child would lose the press feedback.
  stylePrimary(styled);
  box.add(label);
  box.add(plain);
  box.add(styled);
  window.add(box);

  Relabel::title(window, text("Окно", "Window", "窗口"));
  Relabel::label(label, text("Метка", "Label", "标签"));
  Relabel::button(plain, text("Кнопка", "Button", "按钮"));
  Relabel::button(styled, text("Далее", "Next", "下一步"));
  Relabel::tooltip(label, text("Подсказка", "Tip", "提示"));
  Relabel::accessibleName(plain, text("Имя", "Name", "名称"));
  test::showAndWaitDrawn(window);

  EXPECT_EQ(window.get_title(), "Window");
  EXPECT_EQ(label.get_text(), "Label");

  // The new texts are in place when this returns, so the checks need no event pumping.
  notifier.choose(AppLang::zh);
  EXPECT_EQ(window.get_title(), "窗口");
  EXPECT_EQ(label.get_text(), "标签");
  EXPECT_EQ(label.get_tooltip_text(), "提示");
  EXPECT_EQ(plain.get_label(), "按钮");
  EXPECT_EQ(plain.get_accessible()->get_name(), "名称");
  // The styled button keeps its press-feedback wrapper; only its label changes.
  auto* wrapper = dynamic_cast<Gtk::Bin*>(styled.get_child());
  ASSERT_NE(wrapper, nullptr);
  auto* inner = dynamic_cast<Gtk::Label*>(wrapper->get_child());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->get_text(), "下一步");
  EXPECT_EQ(prefs_.getString(stored::kAppLang), "zh");
}

TEST_F(RelabelTest, UnchangedLanguageDoesNothingAndDeadWidgetsAreLeftAlone) {
  AppLangNotifier notifier(&prefs_);
  Relabel relabel(notifier);
  int refreshes = 0;
  // Allocated by hand, not managed by a container, so the test can destroy it while the notifier
  // and Relabel live on.
  auto* label = new Gtk::Label();
  // follow runs the function once at binding, which makes the count 1. Choosing the current "en"
  // leaves it at 1, "ru" makes it 2, and "zh" after the deletion leaves it at 2.
  Relabel::follow(*label, [&] { ++refreshes; });
  EXPECT_EQ(refreshes, 1);
  notifier.choose(AppLang::en);
  EXPECT_EQ(refreshes, 1);
  notifier.choose(AppLang::ru);
  EXPECT_EQ(refreshes, 2);
  delete label;
  notifier.choose(AppLang::zh);  // must not touch the deleted label
  EXPECT_EQ(refreshes, 2);
  // Shows that the last change did reach Relabel, so the unchanged count comes from the dead label
  // being skipped.
  EXPECT_EQ(relabel.language(), AppLang(AppLang::zh));
}

TEST_F(RelabelTest, FlagRowSwitchesAndShowsTheSelection) {
  AppLangNotifier notifier(&prefs_);
  Relabel relabel(notifier);
  Gtk::Window window;
  Gtk::Entry below;
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  LanguageFlags flags(notifier, &below);
  box.add(flags);
  box.add(below);
  window.add(box);
  test::showAndWaitDrawn(window);
  below.grab_focus();  // GTK focuses the first flag of a new window

  EXPECT_TRUE(flags.flag(AppLang::en).selected());
  flags.flag(AppLang::zh).clicked();
  EXPECT_EQ(notifier.state(), AppLang(AppLang::zh));
  EXPECT_EQ(prefs_.getString(stored::kAppLang), "zh");
  // Goes through all languages, so the flag that lost the selection is checked as well as the one
  // that gained it.
  for (AppLang::Value v : AppLang::all()) {
    LanguageFlag& flag = flags.flag(v);
    bool selected = v == AppLang::zh;
    EXPECT_EQ(flag.selected(), selected);
    EXPECT_EQ(flag.get_active(), selected) << "assistive technology sees the selection";
    EXPECT_DOUBLE_EQ(flag.ringWidth(), selected ? 2 : 1);
    EXPECT_DOUBLE_EQ(flag.opacityNow(), selected ? 1.0 : 0.55);
    EXPECT_EQ(flag.get_tooltip_text(), std::string(AppLang(v).nativeName()));
  }

  // A keyboard-focused, unselected flag: full opacity and the 3 px ring.
  LanguageFlag& ru = flags.flag(AppLang::ru);
  ru.grab_focus();
  // Focus may arrive only after events are processed, and the ring and opacity depend on it.
  test::pumpUntil([&] { return ru.has_focus(); });
  EXPECT_DOUBLE_EQ(ru.ringWidth(), 3);
  EXPECT_DOUBLE_EQ(ru.opacityNow(), 1.0);

  // Down moves the focus to the row's target.
  GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference to the event's window, so the event must own one of its own.
  key->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  key->key.keyval = GDK_KEY_Down;
  // GTK expects a key event to name its device and warns about a synthesized one that has none.
  gdk_event_set_device(
      key,
      gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(key->key.window))));
  // Sends the event straight to the flag, so the window's own key handling cannot move the focus
  // instead.
  gtk_widget_event(GTK_WIDGET(ru.gobj()), key);
  gdk_event_free(key);
  EXPECT_TRUE(below.has_focus());
}

TEST_F(RelabelTest, PrivacyNoticeSwitchesItsTextsAtOnce) {
  AppLangNotifier notifier(&prefs_);
  Relabel relabel(notifier);
  PrivacyNoticeSeen seen(&prefs_);
  seen.build();
  std::vector<std::string> opened;
  Gtk::Window window;
  window.set_default_size(450, 720);
  // The opener only records the link and reports false, so no browser is started.
  PrivacyNotice notice(notifier, seen, [&](std::string link) {
    opened.push_back(link);
    return ready(false);
  });
  window.add(notice);
  test::showAndWaitDrawn(window);

  // Walks the widget tree afresh on each call and returns copies of the label texts, so a result
  // taken before a language change does not follow it. The walker is a std::function because it
  // calls itself.
  auto labels = [&] {
    std::vector<std::string> texts;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
      if (auto* label = dynamic_cast<Gtk::Label*>(&w)) texts.push_back(label->get_text());
      if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
        for (Gtk::Widget* child : c->get_children()) walk(*child);
      }
    };
    walk(notice);
    return texts;
  };
  auto has = [](const std::vector<std::string>& texts, const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  };
  EXPECT_TRUE(has(labels(), "Your data"));
  EXPECT_TRUE(notice.continueButton().has_focus()) << "Continue has the initial focus";

  notice.privacyPolicyButton().clicked();
  ASSERT_EQ(opened.size(), 1u);
  // The link's last three characters carry the language, so the policy opens in the one on screen.
  EXPECT_EQ(opened[0].substr(opened[0].size() - 3), "#en");

  notifier.choose(AppLang::zh);
  auto zh = labels();
  EXPECT_TRUE(has(zh, "您的数据"));
  EXPECT_TRUE(has(zh, "Telegram ID"));
  EXPECT_TRUE(has(zh, "继续"));
  EXPECT_FALSE(has(zh, "Your data"));

  bool accepted = false;
  // Connected before the click, since the signal is emitted while the click is handled.
  seen.signalChanged().connect([&](bool v) { accepted = v; });
  notice.continueButton().clicked();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(prefs_.getBool(stored::kPrivacyNotice), true);
}

}  // namespace
}  // namespace vesk
