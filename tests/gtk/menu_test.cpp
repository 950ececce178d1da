// The native menu bar's accelerators and the save dialog, driven as a user would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "window_pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;

// ---------------------------------------------------------------------------------------------
// Menus and the save dialog

TEST(GtkMenu, AcceleratorsReachTheHandlerAndCloseWindowCloses) {
    // The mutex guards ids and on_main, which the menu handler writes and the test body reads both
    // while polling and after run returns.
    std::mutex mutex;
    std::vector<std::string> ids;
    bool on_main = false;
    // Atomic because the window event handler sets it during the loop and the test reads it only
    // after run has returned.
    std::atomic<bool> close_requested{false};
    Harness harness;
    // With this false, returning from the body does not end the loop by itself, so the Ctrl+W sent
    // as the body's last step can still be handled before run returns.
    harness.body_ends_loop = false;
    // The autofocused input gives the keyboard a target inside the page, and the report lets
    // wait_report("ready") below know the page has loaded.
    harness.pages.add("/menu.html", page("<input id=field autofocus><script>report('ready', 1);</script>"));
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        platform::MenuBar bar;
        // Only the two custom items carry ids that reach the handler; the predefined items (about,
        // quit, close window) are handled by the backend and must never show up in ids.
        bar.menus.push_back({"quillaret", {platform::MenuItem::predefined(platform::PredefinedMenuItem::about, "Über quillaret"),
                                           platform::MenuItem::separator(),
                                           platform::MenuItem::predefined(platform::PredefinedMenuItem::quit, "quillaret beenden")}});
        bar.menus.push_back({"Ablage", {platform::MenuItem::custom("print_native", "Drucken…", "CmdOrCtrl+P"),
                                        platform::MenuItem::separator(),
                                        platform::MenuItem::predefined(platform::PredefinedMenuItem::close_window, "Fenster schließen")}});
        bar.menus.push_back({"Darstellung", {platform::MenuItem::custom("nav_home", "Startseite", "CmdOrCtrl+Shift+H")}});
        // Each call records "id window", for example "print_native main", and overwrites on_main,
        // so on_main ends up telling whether the last call ran on the main thread.
        ASSERT_TRUE(b.set_menu_bar(bar, [&](std::string_view id, std::string_view window) {
            std::lock_guard lock(mutex);
            ids.push_back(std::string(id) + " " + std::string(window));
            on_main = b.is_main_thread();
        }));
        // An accelerator with an unknown key name must make set_menu_bar fail. The later Ctrl+P
        // still reaching the first handler shows that the failed call left the earlier bar in
        // place.
        platform::MenuBar broken;
        broken.menus.push_back({"X", {platform::MenuItem::custom("x", "X", "CmdOrCtrl+Nonsense")}});
        EXPECT_FALSE(b.set_menu_bar(broken, nullptr));

        // The title is matched by the anchored xdotool search below, so it must stay exactly
        // "Menütest".
        ASSERT_TRUE(b.create_window(main_window("Menütest", true)));
        ASSERT_TRUE(b.set_window_event_handler("main", [&](const platform::WindowEvent& event) {
            if (std::holds_alternative<platform::WindowCloseRequested>(event)) close_requested = true;
        }));
        ASSERT_TRUE(b.add_webview("main", webview("content", "menu.html", {0, 0}, {800, 500})));
        ASSERT_TRUE(h.wait_report("ready"));
        // windowactivate --sync waits until the window is active, so the synthetic keys that
        // follow go to it and not to whatever had the focus.
        run_command("xdotool search --onlyvisible --name '^Menütest$' windowactivate --sync");
        run_command("xdotool key --clearmodifiers ctrl+p");
        // The test looks for the entry rather than counting entries, so the wait ends as soon as
        // this accelerator has been seen, whatever else arrived.
        EXPECT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return std::find(ids.begin(), ids.end(), "print_native main") != ids.end();
        }));
        run_command("xdotool key --clearmodifiers ctrl+shift+h");
        EXPECT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return std::find(ids.begin(), ids.end(), "nav_home main") != ids.end();
        }));
        // The predefined Close Window item closes the window as the user would.
        run_command("xdotool key --clearmodifiers ctrl+w");
    });
    // This proves the predefined item went through the window's close request rather than
    // destroying the window silently.
    EXPECT_TRUE(close_requested.load());
    EXPECT_EQ(harness.run_status, 0);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(on_main);
    // An exact match means each accelerator fired once, in order, and neither Ctrl+W nor the
    // rejected bar produced an id.
    EXPECT_EQ(ids, (std::vector<std::string>{"print_native main", "nav_home main"}));
}

namespace {

// What GTK shows of a window's menu, asked on the main thread.
struct MenuSeen {
    bool open = false;             // the menu is on screen
    bool first_selected = false;   // its first entry is selected
    bool submenu_open = false;     // the first entry's submenu is on screen
};

// The GTK calls run on the main thread through call. If the window or its menu is missing, all
// three flags stay false, so the callers' waits keep polling.
MenuSeen menu_seen(Harness& h, const std::string& label) {
    return h.backend->main_thread().call(
        [&] {
            MenuSeen seen;
            auto* window = h.backend->find_window(label);
            if (window == nullptr || !window->menu) return seen;
            seen.open = gtk_widget_get_mapped(window->menu.get()) != FALSE;
            // The list is freed at once. Its entries are widgets owned by the menu, so first stays
            // usable after g_list_free.
            GList* items = gtk_container_get_children(GTK_CONTAINER(window->menu.get()));
            GtkWidget* first = items != nullptr ? GTK_WIDGET(items->data) : nullptr;
            g_list_free(items);
            // Selected means the menu shell's selected item is its first child, which is the state
            // F10 is expected to leave.
            seen.first_selected = first != nullptr &&
                                  gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(window->menu.get())) == first;
            // Mapped is used as "on screen": a submenu that exists but is closed reports false.
            GtkWidget* submenu = first != nullptr ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(first)) : nullptr;
            seen.submenu_open = submenu != nullptr && gtk_widget_get_mapped(submenu) != FALSE;
            return seen;
        },
        MenuSeen{});
}

// The middle of the window's menu button on the screen; none when it has none.
std::optional<std::pair<int, int>> menu_button_spot(Harness& h, const std::string& label) {
    // The button's top left corner is translated into window coordinates, then shifted by the
    // window's screen origin, then moved by half the button's size. For example, origin (100, 50),
    // button at (760, 4), size 32×32 gives (876, 70).
    return h.backend->main_thread().call(
        [&]() -> std::optional<std::pair<int, int>> {
            auto* window = h.backend->find_window(label);
            // An unmapped button counts as none, so the wait at the call site keeps polling until
            // the title bar has been laid out and shown.
            if (window == nullptr || window->menu_button == nullptr ||
                !gtk_widget_get_mapped(window->menu_button)) {
                return std::nullopt;
            }
            int x = 0;
            int y = 0;
            gtk_widget_translate_coordinates(window->menu_button, window->window, 0, 0, &x, &y);
            int origin_x = 0;
            int origin_y = 0;
            gdk_window_get_origin(gtk_widget_get_window(window->window), &origin_x, &origin_y);
            return std::pair{origin_x + x + gtk_widget_get_allocated_width(window->menu_button) / 2,
                             origin_y + y + gtk_widget_get_allocated_height(window->menu_button) / 2};
        },
        std::optional<std::pair<int, int>>{});
}

}  // namespace

// The main window's own title bar carries a menu button beside the window buttons; F10 opens
// the same menu with its first entry selected. A child window has the menu and its keys too,
// and Ctrl+W there closes that window alone.
TEST(GtkMenu, MenuButtonF10AndChildWindowKeys) {
    std::mutex mutex;
    std::vector<std::string> ids;
    Harness harness;
    // This page fills the 40-pixel title bar strip and reports "bar" once it has loaded.
    harness.pages.add("/bar.html", page("<body style='margin:0;background:#f6f6f7'><script>report('bar', 1);</script>"));
    harness.pages.add("/menu.html", page("<input id=field autofocus><script>report('ready', 1);</script>"));
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        platform::MenuBar bar;
        bar.menus.push_back({"quillaret", {platform::MenuItem::predefined(platform::PredefinedMenuItem::quit, "quillaret beenden")}});
        bar.menus.push_back({"Ablage", {platform::MenuItem::custom("print_native", "Drucken…", "CmdOrCtrl+P"),
                                        platform::MenuItem::predefined(platform::PredefinedMenuItem::close_window, "Fenster schließen")}});
        ASSERT_TRUE(b.set_menu_bar(bar, [&](std::string_view id, std::string_view window) {
            std::lock_guard lock(mutex);
            ids.push_back(std::string(id) + " " + std::string(window));
        }));
        ASSERT_TRUE(b.create_window(main_window("Hauptfenster")));
        // window_titlebar marks this web view as the window's title bar; the menu button is
        // expected beside it. The content view below starts at y 40 so that the two views together
        // fill the 500-pixel height.
        auto titlebar = webview("titlebar", "bar.html", {0, 0}, {800, 40});
        titlebar.window_titlebar = true;
        ASSERT_TRUE(b.add_webview("main", titlebar));
        ASSERT_TRUE(b.add_webview("main", webview("content", "menu.html", {0, 40}, {800, 460})));
        ASSERT_TRUE(b.show_window("main"));
        ASSERT_TRUE(h.wait_report("bar"));
        ASSERT_TRUE(h.wait_report("ready"));
        run_command("xdotool search --onlyvisible --name '^Hauptfenster$' windowactivate --sync");

        // The mouse finds the menu at the end of the title bar.
        std::optional<std::pair<int, int>> spot;
        // spot is assigned inside the predicate, so after the wait it holds the position found on
        // the successful poll.
        ASSERT_TRUE(Harness::wait_until([&] { return (spot = menu_button_spot(h, "main")).has_value(); }));
        run_command("xdotool mousemove --sync " + std::to_string(spot->first) + " " +
                    std::to_string(spot->second) + " click 1");
        // The message after << is printed only on failure, and tells the mouse path apart from the
        // F10 path.
        EXPECT_TRUE(Harness::wait_until([&] { return menu_seen(h, "main").open; }, 5s)) << "the menu button opened nothing";
        run_command("xdotool key Escape");
        // The menu must be confirmed closed before F10, or the open check that follows could pass
        // on the menu the mouse opened.
        ASSERT_TRUE(Harness::wait_until([&] { return !menu_seen(h, "main").open; }, 5s));

        // F10: the same menu, its first entry selected, so that Right opens its submenu at once.
        run_command("xdotool key F10");
        ASSERT_TRUE(Harness::wait_until([&] { return menu_seen(h, "main").open; }, 5s)) << "F10 opened nothing";
        EXPECT_TRUE(menu_seen(h, "main").first_selected);
        run_command("xdotool key Right");
        EXPECT_TRUE(Harness::wait_until([&] { return menu_seen(h, "main").submenu_open; }, 5s));
        // Each Escape closes one level, submenu first. The wait makes sure nothing is left open
        // before the child window is made.
        run_command("xdotool key Escape Escape Escape");
        ASSERT_TRUE(Harness::wait_until([&] { return !menu_seen(h, "main").open; }, 5s));

        // A child window: ordinary decorations, no menu button, but the menu and its keys.
        platform::WindowConfig child;
        child.label = "child-1";
        child.title = "Kindfenster";
        child.inner_size = platform::LogicalSize{500, 400};
        // The child's window label and its web view label are both "child-1"; the handler receives
        // the window label.
        ASSERT_TRUE(b.create_webview_window(child, webview("child-1", "menu.html", {0, 0}, {500, 400})));
        // Two reports mean that both the main window's page and the child's page have loaded,
        // since both load menu.html.
        ASSERT_TRUE(Harness::wait_until([&] { return h.reports("ready").size() == 2; }));
        // An empty optional converts to false, so this checks that the child has no mapped menu
        // button.
        EXPECT_FALSE(menu_button_spot(h, "child-1"));
        run_command("xdotool search --onlyvisible --name '^Kindfenster$' windowactivate --sync");
        // The id must now arrive with "child-1", showing that the handler is told which window the
        // key was pressed in.
        run_command("xdotool key --clearmodifiers ctrl+p");
        EXPECT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return std::find(ids.begin(), ids.end(), "print_native child-1") != ids.end();
        }));
        run_command("xdotool key F10");
        EXPECT_TRUE(Harness::wait_until([&] { return menu_seen(h, "child-1").open; }, 5s));
        EXPECT_TRUE(menu_seen(h, "child-1").first_selected);
        run_command("xdotool key Escape");
        ASSERT_TRUE(Harness::wait_until([&] { return !menu_seen(h, "child-1").open; }, 5s));
        run_command("xdotool key --clearmodifiers ctrl+w");
        // After the child closes, the next line checks that main survived the same Ctrl+W.
        EXPECT_TRUE(Harness::wait_until([&] { return !b.has_window("child-1"); }));
        EXPECT_TRUE(b.has_window("main")) << "Ctrl+W closes the window it is pressed in";
    });
    EXPECT_EQ(harness.run_status, 0);
}

namespace {

// Whether the save panel is open and has the keyboard: GTK has seen it become the active window
// and one of its widgets has the focus, so that a key pressed now reaches it.
bool save_panel_has_keyboard(Harness& h) {
    // Every toplevel is scanned, and ready reflects the last visible file chooser found. The list
    // is freed, but the windows in it are not.
    return h.backend->main_thread().call(
        [] {
            bool ready = false;
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item != nullptr; item = item->next) {
                GtkWindow* window = GTK_WINDOW(item->data);
                if (!GTK_IS_FILE_CHOOSER(window)) continue;
                if (!gtk_widget_get_visible(GTK_WIDGET(window))) continue;
                ready = gtk_window_is_active(window) && gtk_window_has_toplevel_focus(window) &&
                        gtk_window_get_focus(window) != nullptr;
            }
            g_list_free(windows);
            return ready;
        },
        false);
}

}  // namespace

TEST(GtkSaveDialog, AnswersOnAThreadOfItsOwnOrNotAtAll) {
    Harness harness;
    // The folder is named by the process id, made the working folder, and removed at the end of
    // the test.
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("gtk-save-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    std::mutex mutex;
    std::vector<std::optional<platform::SaveDestination>> answers;
    std::vector<bool> on_main;
    // The callback records the choice together with whether it ran on the main thread; the test
    // expects false for both answers.
    auto callback = [&](std::optional<platform::SaveDestination> choice) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(choice));
        on_main.push_back(harness.backend->is_main_thread());
    };
    // xdotool prints one window id per line. Only the first is kept, and an empty result means no
    // visible window of the test program's class. This test makes no window of its own, so any hit
    // is the dialog.
    auto dialog_window = [] {
        std::string ids = run_command("xdotool search --onlyvisible --class gtk_window_tests 2>/dev/null");
        return ids.substr(0, ids.find('\n'));
    };
    harness.run([&](Harness& h) {
        // An empty window label asks for a panel with no parent window.
        h.backend->show_save_dialog("", "Monatsbericht.pdf", callback);
        std::string window;
        ASSERT_TRUE(Harness::wait_until([&] { return !(window = dialog_window()).empty(); }));
        run_command("xdotool windowactivate --sync " + window + " 2>/dev/null");
        // A key pressed before the chooser holds the focus would be lost, so the test waits for
        // the focus as well as for the window.
        ASSERT_TRUE(Harness::wait_until([&] { return save_panel_has_keyboard(h); }));
        // Return accepts the proposed name, which should give a destination whose file name is
        // "Monatsbericht.pdf".
        run_command("xdotool key --clearmodifiers Return");
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return answers.size() == 1;
        }));
        // The first panel must be gone before the second opens, or dialog_window could return the
        // old window's id.
        ASSERT_TRUE(Harness::wait_until([&] { return dialog_window().empty(); }));

        h.backend->show_save_dialog("", "Abbruch.pdf", callback);
        ASSERT_TRUE(Harness::wait_until([&] { return !(window = dialog_window()).empty(); }));
        run_command("xdotool windowactivate --sync " + window + " 2>/dev/null");
        ASSERT_TRUE(Harness::wait_until([&] { return save_panel_has_keyboard(h); }));
        // Escape cancels, which is expected to answer with an empty optional.
        run_command("xdotool key --clearmodifiers Escape");
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return answers.size() == 2;
        }));
    });
    // After the loop has ended the request cannot be posted: the callback is dropped unrun, at
    // once (once released it can never run).
    auto held_by_callback = std::make_shared<int>(0);
    std::weak_ptr<int> callback_alive = held_by_callback;
    // The lambda owns the only strong reference to the int. The weak pointer expires only once the
    // backend has destroyed the lambda and every copy of it, so an expired pointer right after the
    // call shows the callback was released before show_save_dialog returned.
    harness.backend->show_save_dialog(
        "", "Zu spät.pdf",
        [&callback, held = std::move(held_by_callback)](auto answer) { callback(std::move(answer)); });
    EXPECT_TRUE(callback_alive.expired()) << "the callback is still held";
    std::lock_guard lock(mutex);
    // Still two answers means the late callback, which would have appended through callback, never
    // ran.
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(answers[0]->path.filename(), "Monatsbericht.pdf");
    EXPECT_TRUE(answers[0]->path.is_absolute());
    EXPECT_FALSE(answers[1]);
    // Both answers were delivered off the main thread.
    EXPECT_EQ(on_main, (std::vector<bool>{false, false}));
    std::filesystem::remove_all(folder);
}

namespace {

// What the open save panel shows, read on the main thread.
struct OpenPanel {
    GtkWidget* dialog = nullptr;
    std::string title;
    bool over_main = false;
    bool has_parent = false;
    std::string folder;
    std::string name;
};

// The scan is posted to the main thread and the result is waited for, up to 10 seconds, through a
// promise. A timeout gives nullopt, just as when no panel is visible.
std::optional<OpenPanel> open_panel(platform::gtk::GtkBackend& backend) {
    std::promise<std::optional<OpenPanel>> seen;
    auto future = seen.get_future();
    backend.post_to_main([&] {
        std::optional<OpenPanel> found;
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) {
            GtkWidget* widget = GTK_WIDGET(item->data);
            // Only visible file choosers count; if several are visible, the last one in the list
            // wins.
            if (!GTK_IS_FILE_CHOOSER(widget) || !gtk_widget_get_visible(widget)) continue;
            OpenPanel panel;
            panel.dialog = widget;
            const gchar* title = gtk_window_get_title(GTK_WINDOW(widget));
            panel.title = title != nullptr ? title : "";
            GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(widget));
            panel.has_parent = parent != nullptr;
            // over_main stays false when the window labelled "main" does not exist.
            if (auto* main = backend.find_window("main")) panel.over_main = parent == GTK_WINDOW(main->window);
            // Both getters return newly allocated strings that may be null; each is copied and
            // then freed with g_free.
            if (gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(widget))) {
                panel.folder = folder;
                g_free(folder);
            }
            if (gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(widget))) {
                panel.name = name;
                g_free(name);
            }
            found = panel;
        }
        g_list_free(windows);
        seen.set_value(found);
    });
    if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace

// Started from a launcher, the program's working folder is "/": the panel still opens in the
// user's download folder, over the window whose page asked, under a German title.
TEST(GtkSaveDialog, OpensOverItsWindowInTheDownloadFolderUnderAGermanTitle) {
    // mkdtemp replaces the XXXXXX in place, so after it succeeds pattern holds the folder it made.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillaret-panel-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path home = pattern;
    std::filesystem::create_directories(home / "Downloads");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", (home / "Downloads").c_str(), 1);
    // "/" stands in for the working folder a launcher gives, so the expected folder can only come
    // from HOME or XDG_DOWNLOAD_DIR.
    ASSERT_EQ(chdir("/"), 0);

    std::mutex mutex;
    std::vector<std::optional<platform::SaveDestination>> answers;
    auto callback = [&](std::optional<platform::SaveDestination> choice) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(choice));
    };
    // answered(n) waits until exactly n answers have arrived.
    auto answered = [&](std::size_t count) {
        return Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return answers.size() == count;
        });
    };
    Harness harness;
    harness.run([&](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Hauptfenster", true)));
        ASSERT_TRUE(h.backend->show_window("main"));

        h.backend->show_save_dialog("main", "Bericht Mai.pdf", callback);
        std::optional<OpenPanel> panel;
        // The wait continues until a panel is visible and reports a folder. The streamed message
        // tells which of the two was missing.
        ASSERT_TRUE(Harness::wait_until([&] { return (panel = open_panel(*h.backend)) && !panel->folder.empty(); }))
            << (panel ? "no folder" : "no panel");
        EXPECT_EQ(panel->title, "Speichern unter");
        EXPECT_TRUE(panel->over_main);
        EXPECT_EQ(panel->folder, (home / "Downloads").string());
        EXPECT_EQ(panel->name, "Bericht Mai.pdf");
        // The user accepts the proposal.
        h.backend->post_to_main([dialog = panel->dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT); });
        ASSERT_TRUE(answered(1));
        // The first panel must be closed before the second is asked for, or open_panel could still
        // return it.
        ASSERT_TRUE(Harness::wait_until([&] { return !open_panel(*h.backend).has_value(); }));

        // Without the download folder, the home folder; a window that is gone is no parent.
        ::unsetenv("XDG_DOWNLOAD_DIR");
        // No window labelled "child-9" exists, so the panel is expected to open with no parent.
        h.backend->show_save_dialog("child-9", "Liste.csv", callback);
        ASSERT_TRUE(Harness::wait_until([&] { return (panel = open_panel(*h.backend)) && !panel->folder.empty(); }))
            << (panel ? "no folder" : "no panel");
        EXPECT_FALSE(panel->has_parent);
        EXPECT_NE(panel->folder, "/");
        // GLib may still name a download folder from the user's own configuration. Only when it
        // names none is the exact home folder expected; otherwise only "/" is ruled out.
        if (g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD) == nullptr) {
            EXPECT_EQ(panel->folder, home.string());
        }
        h.backend->post_to_main([dialog = panel->dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
        ASSERT_TRUE(answered(2));
    });
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[0]);
    // The accepted destination is the Downloads folder joined with the proposed name, unchanged.
    EXPECT_EQ(answers[0]->path, home / "Downloads" / "Bericht Mai.pdf");
    EXPECT_FALSE(answers[1]);
    std::filesystem::remove_all(home);
}
