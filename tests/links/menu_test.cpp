/*
 * Tests the application menu bar and what each menu choice does. The first test turns the result
 * of build_menu_bar into one text line per item through describe and compares it with
 * expected_bar, once with the "updater" plugin in the configuration and once without. The
 * MenuActions fixture runs the real setup step on the headless backend, waits for the tasks that
 * setup starts, records the task count and clears the recorded calls. Each test therefore sees
 * only the backend calls, console output and tasks caused by its own choices. choose sends a menu
 * event for a window label and joins tasks before reading the calls, so asynchronous handlers have
 * finished before anything is asserted.
 */
#include <gtest/gtest.h>

#include "shell/menu.hpp"
#include "shell/shell.hpp"
#include "links/child_window.hpp"
#include "support/headless_app.hpp"

namespace quillaret::shell {
namespace {

using platform::MenuBar;
using platform::MenuItem;
using platform::PredefinedMenuItem;
using testing::HeadlessApp;
using testing::ScopedEnv;

// The deployment's application origin and hosts, whichever it is.
const std::string app_origin = testing::deployed::app_origin();
// app_host appears in the text of the home item, and app_origin is the address that nav_home
// navigates to, so the expectations hold for any deployment.
const std::string app_host = testing::deployed::app_host();
const std::string api_host = testing::deployed::api_host();

// Gives each predefined kind the short word that describe prints, and shows a separator as "---"
// so separators stand out in the expected lists; "?" is reached only for a value outside the
// listed cases.
std::string predefined_name(PredefinedMenuItem item) {
    switch (item) {
        case PredefinedMenuItem::separator: return "---";
        case PredefinedMenuItem::about: return "about";
        case PredefinedMenuItem::hide: return "hide";
        case PredefinedMenuItem::hide_others: return "hide_others";
        case PredefinedMenuItem::show_all: return "show_all";
        case PredefinedMenuItem::quit: return "quit";
        case PredefinedMenuItem::close_window: return "close_window";
        case PredefinedMenuItem::undo: return "undo";
        case PredefinedMenuItem::redo: return "redo";
        case PredefinedMenuItem::cut: return "cut";
        case PredefinedMenuItem::copy: return "copy";
        case PredefinedMenuItem::paste: return "paste";
        case PredefinedMenuItem::select_all: return "select_all";
        case PredefinedMenuItem::minimize: return "minimize";
        case PredefinedMenuItem::maximize: return "maximize";
    }
    return "?";
}

// One line per item: "Menu: [id] text <accelerator>" for custom items, "Menu: kind text" for
// predefined ones, so that a difference in order, text, id or key shows in the diff.
std::vector<std::string> describe(const MenuBar& bar) {
    // A menu with no items adds no lines here, which is why the titles are also checked on their
    // own further down.
    std::vector<std::string> lines;
    for (const auto& menu : bar.menus) {
        for (const MenuItem& item : menu.items) {
            std::string line = menu.title + ": ";
            // item.kind holds a string id for a custom item; any other item is read as a
            // PredefinedMenuItem.
            if (const auto* id = std::get_if<std::string>(&item.kind)) {
                line += "[" + *id + "] " + item.text;
            } else {
                line += predefined_name(std::get<PredefinedMenuItem>(item.kind));
                // A predefined item shows its text only when it has one, e.g. "quit quillaret
                // beenden" but a bare "undo".
                if (!item.text.empty()) line += " " + item.text;
            }
            // The accelerator is appended in angle brackets, e.g. "[print_native] Drucken…
            // <CmdOrCtrl+P>".
            if (!item.accelerator.empty()) line += " <" + item.accelerator + ">";
            lines.push_back(line);
        }
    }
    return lines;
}

// The updater adds a separator and check_updates right after about; with_updater false gives
// about, "---", quit as the first three lines instead of five.
std::vector<std::string> expected_bar(bool with_updater) {
    std::vector<std::string> lines = {"quillaret: about Über quillaret"};
    if (with_updater) {
        lines.push_back("quillaret: ---");
        lines.push_back("quillaret: [check_updates] Nach Updates suchen…");
    }
    // The fixed lines go after the optional updater lines, in the order the bar must list them,
    // since the comparison is order-sensitive.
    for (const std::string& line : std::vector<std::string>{
             "quillaret: ---",
             "quillaret: quit quillaret beenden",
             "Ablage: [print_native] Drucken… <CmdOrCtrl+P>",
             "Ablage: ---",
             "Ablage: close_window Fenster schließen",
             "Bearbeiten: undo",
             "Bearbeiten: redo",
             "Bearbeiten: ---",
             "Bearbeiten: cut",
             "Bearbeiten: copy",
             "Bearbeiten: paste",
             "Bearbeiten: select_all",
             "Darstellung: [toggle_sidebar] Seitenmenü ein-/ausblenden <CmdOrCtrl+\\>",
             "Darstellung: ---",
             "Darstellung: [reload] Neu laden <CmdOrCtrl+R>",
             "Darstellung: ---",
             "Darstellung: [nav_back] Zurück <CmdOrCtrl+[>",
             "Darstellung: [nav_forward] Vorwärts <CmdOrCtrl+]>",
             ("Darstellung: [nav_home] Startseite (" + app_host + ") <CmdOrCtrl+Shift+H>"),
             "Fenster: minimize",
             "Fenster: maximize",
             "Hilfe: [open_website] " + testing::deployed::website_domain() + " öffnen",
         }) {
        lines.emplace_back(line);
    }
    return lines;
}

TEST(MenuBar, ItemsWithAndWithoutTheUpdaterSection) {
    HeadlessApp h;
    // config is a copy held by value, so erasing the plugin below changes only what this test
    // passes to build_menu_bar, not the application's state.
    context::ConfigurationRecord config = h.app.state<context::ApplicationContext>().config;
    // Stops the test if the plugin is missing, because the with-updater expectation below would
    // then be checked against the wrong configuration.
    ASSERT_TRUE(config.plugins.contains("updater")) << "the built-in configuration has one";
    EXPECT_EQ(describe(build_menu_bar(config)), expected_bar(true));

    config.plugins.erase("updater");
    EXPECT_EQ(describe(build_menu_bar(config)), expected_bar(false));

    // Checks menu order and titles directly, because describe prints nothing for a menu with no
    // items.
    std::vector<std::string> titles;
    for (const auto& menu : build_menu_bar(config).menus) titles.push_back(menu.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"quillaret", "Ablage", "Bearbeiten", "Darstellung",
                                                "Fenster", "Hilfe"}));
}

// Runs setup once per test, then resets the calls and the task baseline so that each assertion
// counts only what choose caused.
class MenuActions : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion here stops the test before any menu event is sent to a bar that is not
        // there.
        ASSERT_TRUE(setup_application(h.app));
        ASSERT_TRUE(h.backend->menu_bar) << "setup installs the menu bar";
        // The quiet check that setup starts is over before the menu is used.
        h.backend->join_tasks();
        // Baseline for tasks_started; without it, the check that setup starts would count as a
        // task started by a menu choice.
        m_tasks_after_setup = h.backend->tasks_spawned();
        // Clears setup's own backend calls, so that choose returns only the calls made by the
        // chosen item.
        h.backend->clear_calls();
    }
    // Tasks started since the setup step.
    std::size_t tasks_started() const { return h.backend->tasks_spawned() - m_tasks_after_setup; }
    // Closes window `main` and leaves a child window open, as a user can.
    void only_a_child_window_left() { testing::leave_only_a_child_window(h); }
    // Chooses the item as the user does: through the handler the setup step installed.
    std::vector<std::string> choose(std::string_view id, std::string_view window = "main") {
        h.backend->menu_event(id, window);
        h.backend->join_tasks();
        return h.backend->calls();
    }

    // Declared before h, so these environment settings are in place when the application is built
    // and are undone only after it is destroyed.
    ScopedEnv spike{"QUILLARET_SPIKE_LOCAL", std::nullopt};
    ScopedEnv app_url{"QUILLARET_APP_URL", std::nullopt};
    HeadlessApp h;
    std::size_t m_tasks_after_setup = 0;
};

// Pairs a menu id with the one backend call it must produce, written as the backend records it:
// verb, webview label, argument.
struct ContentAction {
    const char* id;
    std::string call;
};
// Every call targets the webview labelled "content"; nav_home navigates it to the application
// origin plus "/".
const ContentAction content_actions[] = {
    {"reload", "reload content"},
    {"nav_back", "eval content window.history.back()"},
    {"nav_forward", "eval content window.history.forward()"},
    {"toggle_sidebar",
     "eval content window.__QUILLARET_DESKTOP__ && window.__QUILLARET_DESKTOP__.toggleSidebar()"},
    {"nav_home", ("navigate content " + app_origin + "/")},
    {"print_native", "print content"},
};

// Calls are cleared after each action, so each action must produce exactly its one call, write
// nothing to the console and start no task.
TEST_F(MenuActions, ContentActionsReachTheContentWebview) {
    for (const auto& action : content_actions) {
        SCOPED_TRACE(action.id);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(choose(action.id), std::vector<std::string>{action.call});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        h.backend->clear_calls();
    }
    EXPECT_EQ(tasks_started(), 0u);
}

// choose still names window "main" here. With main closed, no action may fall back to the
// remaining child's webview, which the last two checks confirm.
TEST_F(MenuActions, ContentActionsDoNothingWithoutTheContentWebview) {
    only_a_child_window_left();
    for (const auto& action : content_actions) {
        SCOPED_TRACE(action.id);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(choose(action.id), std::vector<std::string>{});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_TRUE(h.backend->webviews.at("child-1").evaluated.empty());
    EXPECT_EQ(h.backend->webviews.at("child-1").prints, 0);
}

// In a child window the page actions act on that window's own web view, also once the main
// window is closed; home still goes to the main window's content.
TEST_F(MenuActions, PageActionsInAChildWindowActOnItsWebview) {
    // Builds child-1 directly on the backend, showing an application page, so the events below can
    // name it as their window.
    platform::WindowConfig window;
    window.label = "child-1";
    window.title = "child";
    platform::WebviewConfig view;
    view.label = "child-1";
    view.url = platform::WebviewUrl::external(app_origin + "/x");
    ASSERT_TRUE(h.backend->create_webview_window(window, view));
    // First pass with main open, second after closing it; the child's page actions must behave the
    // same in both.
    for (bool main_open : {true, false}) {
        SCOPED_TRACE(main_open ? "main window open" : "only the child window left");
        if (!main_open) h.backend->close_window(h.app, "main");
        h.backend->clear_calls();
        const ContentAction in_child[] = {
            {"reload", "reload child-1"},
            {"nav_back", "eval child-1 window.history.back()"},
            {"nav_forward", "eval child-1 window.history.forward()"},
            {"toggle_sidebar",
             "eval child-1 window.__QUILLARET_DESKTOP__ && window.__QUILLARET_DESKTOP__.toggleSidebar()"},
            {"nav_home", main_open ? "navigate content " + app_origin + "/" : ""},
            {"print_native", "print child-1"},
        };
        for (const auto& action : in_child) {
            SCOPED_TRACE(action.id);
            const std::vector<std::string> expected =
                !action.call.empty() ? std::vector<std::string>{action.call} : std::vector<std::string>{};
            EXPECT_EQ(choose(action.id, "child-1"), expected);
            h.backend->clear_calls();
        }
    }
    // One print per pass, both on the child's own webview.
    EXPECT_EQ(h.backend->webviews.at("child-1").prints, 2);
}

TEST_F(MenuActions, ScriptAndNavigationErrorsAreDroppedSilently) {
    // print is not failed here and print_native is not chosen, because a print failure is reported
    // (see the next test).
    h.backend->fail("eval");
    h.backend->fail("navigate");
    h.backend->fail("reload");
    for (const char* id : {"reload", "nav_back", "nav_forward", "toggle_sidebar", "nav_home"}) {
        SCOPED_TRACE(id);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        choose(id);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

// A failed print writes exactly one line to stderr carrying the backend's message. After the
// failure is cleared, reload and print work again, so the failure left the handler usable.
TEST_F(MenuActions, PrintFailureWritesOneLineAndTheMenuStaysUsable) {
    h.backend->fail("print", "Drucker nicht bereit");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    choose("print_native");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[desktop][print] Native print failed: Drucker nicht bereit\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    h.backend->clear_failures();
    h.backend->clear_calls();
    EXPECT_EQ(choose("reload"), std::vector<std::string>{"reload content"});
    h.backend->clear_calls();
    EXPECT_EQ(choose("print_native"), std::vector<std::string>{"print content"});
}

// open_website does not depend on the content view. Both passes must produce an open_url call and
// an announcement on stdout.
TEST_F(MenuActions, WebsiteGoesToTheSystemBrowserWithOrWithoutContent) {
    for (bool with_content : {true, false}) {
        SCOPED_TRACE(with_content ? "with content" : "only a child window");
        if (!with_content) only_a_child_window_left();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(choose("open_website"), std::vector<std::string>{"open_url " + testing::deployed::website()});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "[desktop][external] Opening in system browser: " + testing::deployed::website() + "\n");
        h.backend->clear_calls();
    }

    h.backend->fail("open_url", "no handler for https");
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    choose("open_website");
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[desktop][external] Failed opening " + testing::deployed::website() + ": no handler for https\n");
}

// check_updates makes no backend call of its own; its only visible effect is one new task per
// activation, whether or not content exists.
TEST_F(MenuActions, CheckForUpdatesStartsATaskWithOrWithoutContent) {
    EXPECT_EQ(choose("check_updates"), std::vector<std::string>{});
    EXPECT_EQ(tasks_started(), 1u);
    only_a_child_window_left();
    choose("check_updates");
    EXPECT_EQ(tasks_started(), 2u) << "every activation starts a check of its own";
}

// Near misses must all be ignored: the bare command name "print", different case, trailing space
// or newline, the empty id and the item's visible label.
TEST_F(MenuActions, OtherIdsDoNothing) {
    // The page command's name is not the menu's id, and ids compare exactly.
    for (const char* id : {"nav_reload", "Reload", "reload ", "", "print", "check_updates\n",
                           "Nach Updates suchen…"}) {
        SCOPED_TRACE(id);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(choose(id), std::vector<std::string>{});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(tasks_started(), 0u);
}

}  // namespace
}  // namespace quillaret::shell
