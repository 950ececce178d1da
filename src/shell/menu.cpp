/*
 * Builds the native menu bar and routes clicks on its custom items to the shell's commands.
 * build_menu_bar assembles six menus from the configuration. install_menu_bar hands that bar to
 * the backend with a callback that keeps a copy of the app. The callback passes each click's item
 * id and window label through forward_menu_event to handle_menu_event. The ids of the custom items
 * must match the strings that handle_menu_event compares.
 */
#include "shell/menu.hpp"

#include "platform/log.hpp"
#include "quillaret/deployment.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"
#include "shell/navigation.hpp"
#include "shell/updates.hpp"

namespace quillaret::shell {

using platform::App;
using platform::Menu;
using platform::MenuBar;
using platform::MenuItem;
using platform::PredefinedMenuItem;

namespace {

// The host of the built-in origin, used in the home item's label; when the origin does not parse,
// the whole origin text is shown instead.
std::string app_host() {
    auto origin = url::Url::parse(deployment::app_origin);
    return origin ? std::string(origin->host()) : std::string(deployment::app_origin);
}

}  // namespace

MenuBar build_menu_bar(const context::ConfigurationRecord& config) {
    Menu app_menu{"quillaret", {MenuItem::predefined(PredefinedMenuItem::about, "Über quillaret")}};
    // The update item and its separator appear only when the configuration lists the updater
    // plugin; otherwise the menu holds About, a separator and Quit.
    if (config.plugins.contains("updater")) {
        app_menu.items.push_back(MenuItem::separator());
        app_menu.items.push_back(MenuItem::custom("check_updates", "Nach Updates suchen…"));
    }
    app_menu.items.push_back(MenuItem::separator());
    app_menu.items.push_back(MenuItem::predefined(PredefinedMenuItem::quit, "quillaret beenden"));

    Menu file{"Ablage",
              {MenuItem::custom("print_native", "Drucken…", "CmdOrCtrl+P"), MenuItem::separator(),
               MenuItem::predefined(PredefinedMenuItem::close_window, "Fenster schließen")}};

    Menu edit{"Bearbeiten",
              {MenuItem::predefined(PredefinedMenuItem::undo),
               MenuItem::predefined(PredefinedMenuItem::redo), MenuItem::separator(),
               MenuItem::predefined(PredefinedMenuItem::cut),
               MenuItem::predefined(PredefinedMenuItem::copy),
               MenuItem::predefined(PredefinedMenuItem::paste),
               MenuItem::predefined(PredefinedMenuItem::select_all)}};

    // The item id "reload" is matched in handle_menu_event, which calls nav_reload, not a page
    // script.
    Menu view{"Darstellung",
              {MenuItem::custom("toggle_sidebar", "Seitenmenü ein-/ausblenden", "CmdOrCtrl+\\"),
               MenuItem::separator(), MenuItem::custom("reload", "Neu laden", "CmdOrCtrl+R"),
               MenuItem::separator(), MenuItem::custom("nav_back", "Zurück", "CmdOrCtrl+["),
               MenuItem::custom("nav_forward", "Vorwärts", "CmdOrCtrl+]"),
               MenuItem::custom("nav_home", "Startseite (" + app_host() + ")",
                                "CmdOrCtrl+Shift+H")}};

    Menu window{"Fenster",
                {MenuItem::predefined(PredefinedMenuItem::minimize),
                 MenuItem::predefined(PredefinedMenuItem::maximize)}};

    Menu help{"Hilfe",
              {MenuItem::custom("open_website",
                                std::string(deployment::website_domain) + " öffnen")}};

    return MenuBar{{std::move(app_menu), std::move(file), std::move(edit), std::move(view),
                    std::move(window), std::move(help)}};
}

// The lambda captures `app` by value, so it stays usable after this returns; it is mutable because
// forward_menu_event takes a non-const App reference.
platform::Result<void> install_menu_bar(App& app, const context::ConfigurationRecord& config) {
    return app.backend().set_menu_bar(
        build_menu_bar(config), [app](std::string_view id, std::string_view window) mutable {
            forward_menu_event(app, id, window);
        });
}

void forward_menu_event(App& app, std::string_view id, std::string_view window) {
    handle_menu_event(app, id, window);
}

void handle_menu_event(App& app, std::string_view id, std::string_view window) {
    // The page of the window the menu was used in: a child window's web view carries the
    // window's label. The actions do nothing without that web view, and drop their errors.
    const std::string_view page = window == MAIN_WINDOW ? CONTENT_WEBVIEW : window;
    // For example, used in window "child-2", reload acts on the web view "child-2"; used in
    // `main`, it acts on `content`. nav_home always loads `content`, whatever the window. Any
    // other id has no effect.
    if (id == "reload") {
        (void)nav_reload(app, page);
    } else if (id == "nav_back") {
        (void)nav_back(app, page);
    } else if (id == "nav_forward") {
        (void)nav_forward(app, page);
    } else if (id == "toggle_sidebar") {
        (void)toggle_sidebar(app, page);
    } else if (id == "nav_home") {
        (void)nav_home(app);
    } else if (id == "print_native") {
        auto& backend = app.backend();
        // The web view's existence is checked first; there is no title-bar redirect as in
        // print_current_window, and a failure is only logged.
        if (!backend.has_webview(page)) return;
        if (auto printed = backend.print(page); !printed) {
            log::err("[desktop][print] Native print failed: " + printed.error().message);
        }
    } else if (id == "open_website") {
        // An address that fails to parse opens nothing, and nothing is logged.
        if (auto website = url::Url::parse(deployment::website)) open_in_system_browser(app, *website);
    } else if (id == "check_updates") {
        // The update check runs as a spawned task with its own copy of the app, so the menu
        // callback returns at once.
        app.backend().spawn([handle = app] { menu_update_check(handle); });
    }
}

}  // namespace quillaret::shell
