// The native menu bar's accelerators and the save dialog, driven as a user would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "window_pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;

// ---------------------------------------------------------------------------------------------
// Menus and the save dialog

TEST(GtkMenu, AcceleratorsReachTheHandlerAndCloseWindowCloses) {
    std::mutex mutex;
    std::vector<std::string> ids;
    bool on_main = false;
    std::atomic<bool> close_requested{false};
    Harness harness;
    harness.body_ends_loop = false;
    harness.pages.add("/menu.html", page("<input id=field autofocus><script>report('ready', 1);</script>"));
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        platform::MenuBar bar;
        bar.menus.push_back({"quillaret", {platform::MenuItem::predefined(platform::PredefinedMenuItem::about, "Über quillaret"),
                                           platform::MenuItem::separator(),
                                           platform::MenuItem::predefined(platform::PredefinedMenuItem::quit, "quillaret beenden")}});
        bar.menus.push_back({"Ablage", {platform::MenuItem::custom("print_native", "Drucken…", "CmdOrCtrl+P"),
                                        platform::MenuItem::separator(),
                                        platform::MenuItem::predefined(platform::PredefinedMenuItem::close_window, "Fenster schließen")}});
        bar.menus.push_back({"Darstellung", {platform::MenuItem::custom("nav_home", "Startseite", "CmdOrCtrl+Shift+H")}});
        ASSERT_TRUE(b.set_menu_bar(bar, [&](std::string_view id, std::string_view window) {
            std::lock_guard lock(mutex);
            ids.push_back(std::string(id) + " " + std::string(window));
            on_main = b.is_main_thread();
        }));
        platform::MenuBar broken;
        broken.menus.push_back({"X", {platform::MenuItem::custom("x", "X", "CmdOrCtrl+Nonsense")}});
        EXPECT_FALSE(b.set_menu_bar(broken, nullptr));

        ASSERT_TRUE(b.create_window(main_window("Menütest", true)));
        ASSERT_TRUE(b.set_window_event_handler("main", [&](const platform::WindowEvent& event) {
            if (std::holds_alternative<platform::WindowCloseRequested>(event)) close_requested = true;
        }));
        ASSERT_TRUE(b.add_webview("main", webview("content", "menu.html", {0, 0}, {800, 500})));
        ASSERT_TRUE(h.wait_report("ready"));
        run_command("xdotool search --onlyvisible --name '^Menütest$' windowactivate --sync");
        run_command("xdotool key --clearmodifiers ctrl+p");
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
    EXPECT_TRUE(close_requested.load());
    EXPECT_EQ(harness.run_status, 0);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(on_main);
    EXPECT_EQ(ids, (std::vector<std::string>{"print_native main", "nav_home main"}));
}

TEST(GtkSaveDialog, AnswersOnAThreadOfItsOwnOrNotAtAll) {
    Harness harness;
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("gtk-save-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    std::mutex mutex;
    std::vector<std::optional<std::filesystem::path>> answers;
    std::vector<bool> on_main;
    auto callback = [&](std::optional<std::filesystem::path> choice) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(choice));
        on_main.push_back(harness.backend->is_main_thread());
    };
    auto dialog_window = [] {
        std::string ids = run_command("xdotool search --onlyvisible --class gtk_window_tests 2>/dev/null");
        return ids.substr(0, ids.find('\n'));
    };
    harness.run([&](Harness& h) {
        h.backend->show_save_dialog("Monatsbericht.pdf", callback);
        std::string window;
        ASSERT_TRUE(Harness::wait_until([&] { return !(window = dialog_window()).empty(); }));
        run_command("xdotool windowactivate --sync " + window + " 2>/dev/null");
        std::this_thread::sleep_for(300ms);
        run_command("xdotool key --clearmodifiers Return");
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return answers.size() == 1;
        }));
        ASSERT_TRUE(Harness::wait_until([&] { return dialog_window().empty(); }));

        h.backend->show_save_dialog("Abbruch.pdf", callback);
        ASSERT_TRUE(Harness::wait_until([&] { return !(window = dialog_window()).empty(); }));
        run_command("xdotool windowactivate --sync " + window + " 2>/dev/null");
        std::this_thread::sleep_for(300ms);
        run_command("xdotool key --clearmodifiers Escape");
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return answers.size() == 2;
        }));
    });
    // After the loop has ended the request cannot be posted: the callback is dropped unrun.
    harness.backend->show_save_dialog("Zu spät.pdf", callback);
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(answers[0]->filename(), "Monatsbericht.pdf");
    EXPECT_TRUE(answers[0]->is_absolute());
    EXPECT_FALSE(answers[1]);
    EXPECT_EQ(on_main, (std::vector<bool>{false, false}));
    std::filesystem::remove_all(folder);
}
