// The title-bar page as the user meets it: the program's own page in a real web view on top of
// a content page, behind the program's command authority, under a real window manager. The
// pointer and the keyboard are driven with xdotool, the result is read from screenshots, from
// the window's position and state and from the commands that reached the handler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

#include "context/context.hpp"
#include "harness.hpp"
#include "quillaret/deployment.hpp"
#include "shell/commands.hpp"
#include "shell/pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;
using platform::PhysicalPosition;

namespace {

// ---- colours

std::uint32_t rgb(int r, int g, int b) {
    return (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | std::uint32_t(b);
}

// A translucent colour drawn over an opaque one.
std::uint32_t over(std::uint32_t below, int r, int g, int b, double alpha) {
    auto mix = [&](int shift, int top) {
        const double base = (below >> shift) & 0xFF;
        return static_cast<int>(std::lround(base * (1 - alpha) + top * alpha));
    };
    return rgb(mix(16, r), mix(8, g), mix(0, b));
}

struct Tokens {
    std::uint32_t bar_bg;
    std::uint32_t border;   // the bar's bottom line
    std::uint32_t divider;  // over the bar
    std::uint32_t active;   // the highlighted sidebar button
    std::uint32_t brand;
    std::uint32_t claim;
    std::uint32_t icon;
};

const Tokens light{0xf6f6f7,
                   over(0xf6f6f7, 29, 29, 29, 0.08),
                   over(0xf6f6f7, 29, 29, 29, 0.11),
                   over(0xf6f6f7, 223, 77, 68, 0.12),
                   0xdf4d44,
                   0x6b7280,
                   0x4b5563};
const Tokens dark{0x191b1f,
                  over(0x191b1f, 255, 255, 255, 0.08),
                  over(0x191b1f, 255, 255, 255, 0.12),
                  over(0x191b1f, 223, 77, 68, 0.22),
                  0xf0655c,
                  0x949ba7,
                  0xa6adb9};

// ---- the bar's geometry, in page pixels (the bar's padding is 12 px, buttons 28 x 26 with a
// 2 px gap, the divider 1 px with 5 px on either side)

constexpr int bar_mid_y = 19;  // the middle of the 39 px above the bottom line
struct Spot {
    const char* name;
    int x;  // from the left edge; negative: from the right edge
    int y;
};
constexpr Spot sidebar_button{"btn-sidebar", 26, bar_mid_y};
constexpr Spot divider{"divider", 47, bar_mid_y};
constexpr Spot back_button{"btn-back", 69, bar_mid_y};
constexpr Spot forward_button{"btn-forward", 99, bar_mid_y};
constexpr Spot reload_button{"btn-reload", 129, bar_mid_y};
constexpr Spot home_button{"btn-home", -56, bar_mid_y};
constexpr Spot print_button{"btn-print", -26, bar_mid_y};
constexpr Spot left_spacer{"left spacer", 220, bar_mid_y};

// ---- the window

constexpr int bar_width = 1280;

platform::WebviewConfig webview(std::string label, std::string page, double top, double width,
                                double height) {
    platform::WebviewConfig config;
    config.label = std::move(label);
    config.url = platform::WebviewUrl::app_page(std::move(page));
    config.position = {0, top};
    config.size = {width, height};
    return config;
}

const char* const content_page = R"(<!doctype html><meta charset="utf-8">
<body style="margin:0;background:#ffffff">
<div data-quillaret-drag-region style="position:fixed;inset:0"></div>
<script>
  window.__quillaretBridge.invoke('plugin:window|start_dragging', {}).then(
    function (v) { report('content-start-dragging', {ok: true, value: v}); },
    function (e) { report('content-start-dragging', {ok: false, value: e}); });
</script></body>)";

// What a page saw of the pointer and the keyboard, reported as "VIEW EVENT" (view: the page's web
// view). The press is reported after the drag-region script's own listener has asked for a window
// move, the release, the double click and the focus after the page's own handlers: calls keep
// their turn, so once such a report has arrived whatever the page asked for before it has been
// judged and handled.
constexpr const char* watch_script = R"JS((function (view) {
  var bridge = window.__quillaretBridge;
  function tell(name, value) { bridge.invoke('report', {name: view + ' ' + name, value: value}); }
  window.addEventListener('mousedown', function (e) { tell('mousedown', e.button); }, true);
  window.addEventListener('mouseup', function (e) { tell('mouseup', e.button); });
  window.addEventListener('dblclick', function () { tell('dblclick', true); });
  window.addEventListener('focusin', function (e) { tell('focusin', e.target.id || e.target.tagName); });
  tell('watching', true);
}))JS";

// The program's title-bar page above a local content page in window `main`, every call meeting
// the program's authority. The one exception is the test's `report` channel. Printing is
// answered by a double, so that no print dialog holds the window.
class TitleBarWindow {
public:
    Harness harness;

    TitleBarWindow() {
        auto page = platform::load_page(shell::embedded_pages(), "/titlebar.html");
        if (!page) {
            ADD_FAILURE() << "the program has no title-bar page";
            return;
        }
        harness.pages.add("/titlebar.html", *page);
        harness.pages.add("/content.html", std::string(page_prelude) + content_page);
        auto ctx = context::build_application_context(harness.pages.table());
        if (!ctx) {
            ADD_FAILURE() << ctx.error();
            return;
        }
        platform::Authorize authority = context::authorizer(*ctx);
        harness.config.authorize = [this, authority](const platform::CallSite& site) {
            if (site.command == "report") return std::optional<std::string>();
            note(m_asked, std::string(site.webview_label) + " " + std::string(site.command));
            return authority(site);
        };
        auto reports = harness.config.command_handler;
        harness.config.command_handler = [this, reports](platform::Invoke& call) {
            if (call.command == "report") return reports(call);
            note(m_handled, call.webview_label + " " + call.command);
            if (call.command == "print_current_window") {
                call.responder.resolve(nullptr);
                return true;
            }
            return shell::dispatch_command(call);
        };
    }

    // Window `main` at a known place, the title bar `width` wide as the window's own title bar
    // (as the program has it), the content below it.
    static void open(Harness& h, int width = bar_width) {
        platform::WindowConfig window;
        window.label = "main";
        window.title = "Titelleiste";
        window.inner_size = platform::LogicalSize{double(width), 600};
        window.position = platform::LogicalPosition{200, 150};
        window.visible = false;
        ASSERT_TRUE(h.backend->create_window(window));
        auto titlebar = webview("titlebar", "titlebar.html", 0, width, 40);
        titlebar.window_titlebar = true;
        ASSERT_TRUE(h.backend->add_webview("main", titlebar));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "content.html", 40, width, 560)));
        ASSERT_TRUE(h.backend->show_window("main"));
        ASSERT_TRUE(h.wait_report("content-start-dragging"));
        for (const char* view : {"titlebar", "content"}) {
            ASSERT_TRUE(h.backend->eval(view, std::string(watch_script) + "('" + view + "');"));
            ASSERT_TRUE(h.wait_report(std::string(view) + " watching")) << view;
        }
        activate();
    }

    static void activate() {
        run_command("xdotool search --onlyvisible --name '^Titelleiste$' windowactivate --sync 2>/dev/null");
    }

    int handled(const std::string& entry) { return count(m_handled, entry); }
    int asked(const std::string& entry) { return count(m_asked, entry); }

private:
    void note(std::vector<std::string>& list, std::string entry) {
        std::lock_guard lock(m_mutex);
        list.push_back(std::move(entry));
    }
    int count(const std::vector<std::string>& list, const std::string& entry) {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count(list.begin(), list.end(), entry));
    }

    std::mutex m_mutex;
    std::vector<std::string> m_asked;    // "webview command", every call the authority judged
    std::vector<std::string> m_handled;  // "webview command", every call the handler got
};

// ---- the screen

PhysicalPosition client_origin(Harness& h) {
    auto position = h.backend->inner_position("main");
    return position ? *position : PhysicalPosition{-1, -1};
}

// The page's width: the window's, less the window buttons and the menu button beside it.
int page_width(Harness& h) {
    return h.backend->main_thread().call(
        [&] {
            auto* view = h.backend->find_webview("titlebar");
            return view != nullptr ? gtk_widget_get_allocated_width(GTK_WIDGET(view->view)) : 0;
        },
        0);
}

PhysicalPosition on_screen(Harness& h, Spot spot, int width = 0) {
    if (width == 0) width = page_width(h);
    PhysicalPosition origin = client_origin(h);
    const int x = spot.x >= 0 ? spot.x : width + spot.x;
    return {origin.x + x, origin.y + spot.y};
}

std::string at(PhysicalPosition p) { return std::to_string(p.x) + " " + std::to_string(p.y); }

// The web view under a spot of the window: the title bar is its top 40 pixels.
std::string view_at(Spot spot) { return spot.y < 40 ? "titlebar" : "content"; }

// How many times the page in `view` has reported `event`.
std::size_t seen(Harness& h, const std::string& view, const std::string& event) {
    return h.reports(view + " " + event).size();
}

// Presses the primary button on `spot` and waits until its page has seen the press (and, on a
// drag region, asked for a window move: the move is granted only while the button is held).
void press(Harness& h, Spot spot, int width = 0) {
    const std::size_t pressed = seen(h, view_at(spot), "mousedown");
    run_command("xdotool mousemove --sync " + at(on_screen(h, spot, width)) + " mousedown 1");
    EXPECT_TRUE(Harness::wait_until([&] { return seen(h, view_at(spot), "mousedown") > pressed; }, 10s))
        << "the page never saw the press on " << spot.name;
}

void click(Harness& h, Spot spot, int width = 0) {
    press(h, spot, width);
    run_command("xdotool mouseup 1");
}

// Two clicks as a hand makes them: the press, the release and the next press follow each other
// by the given times, as the X server stamps them, so that the page sees a double click however
// busy the program is. The times are the gesture's, not waits for the program.
void double_click(Harness& h, Spot spot) {
    run_command("xdotool mousemove --sync " + at(on_screen(h, spot)) +
                " mousedown 1 sleep 0.1 mouseup 1 sleep 0.08 mousedown 1 sleep 0.1 mouseup 1");
}

// Presses the primary button on `spot`, moves the pointer by (dx, dy) in five steps and releases
// it. When the drag `moves` the window, the window manager takes the move over once the pointer
// has left the spot; from then on the window follows the pointer, and each step waits for it to
// have done so. Otherwise the drag ends once the page has seen the release (its own requests
// before it have been judged by then).
void drag(Harness& h, Spot spot, int dx, int dy, bool moves) {
    const PhysicalPosition from = on_screen(h, spot);
    const PhysicalPosition window = *h.backend->outer_position("main");
    const std::size_t released = seen(h, view_at(spot), "mouseup");
    press(h, spot);
    auto pointer_at = [&](int step) {
        return PhysicalPosition{from.x + dx * step / 5, from.y + dy * step / 5};
    };
    auto move_to = [&](PhysicalPosition to) { run_command("xdotool mousemove --sync " + at(to)); };
    auto followed = [&](int step) {
        const PhysicalPosition to = pointer_at(step);
        return *h.backend->outer_position("main") ==
               PhysicalPosition{window.x + to.x - from.x, window.y + to.y - from.y};
    };
    move_to(pointer_at(1));
    if (moves) {
        // The window manager grabs the pointer a moment after the first step; it moves the window
        // on the first motion it sees, so the pointer is nudged until the window has followed.
        EXPECT_TRUE(Harness::wait_until([&] {
            move_to({pointer_at(1).x + 1, pointer_at(1).y});
            move_to(pointer_at(1));
            return followed(1);
        }, 10s)) << "the window manager never took the move over from " << spot.name;
    }
    for (int step = 2; step <= 5; ++step) {
        move_to(pointer_at(step));
        if (moves) {
            EXPECT_TRUE(Harness::wait_until([&] { return followed(step); }, 5s)) << spot.name;
        }
    }
    run_command("xdotool mouseup 1");
    if (!moves) {
        const bool seen_released =
            Harness::wait_until([&] { return seen(h, view_at(spot), "mouseup") > released; }, 10s);
        EXPECT_TRUE(seen_released) << "the page never saw the release of a drag from " << spot.name;
    }
}

// Whether the window has settled after a maximise or a restore: GTK has taken the size the X
// server gives the window, and the title-bar page has been laid out at its view's width.
bool settled(Harness& h) {
    return Harness::wait_until([&] {
        const bool window_sized = h.backend->main_thread().call(
            [&] {
                auto* record = h.backend->find_window("main");
                GdkWindow* gdk = record != nullptr ? gtk_widget_get_window(record->window) : nullptr;
                if (gdk == nullptr) return false;
                int x = 0;
                int y = 0;
                int width = 0;
                int height = 0;
                gdk_window_get_geometry(gdk, &x, &y, &width, &height);  // asks the X server
                return width == gtk_widget_get_allocated_width(record->window) &&
                       height == gtk_widget_get_allocated_height(record->window);
            },
            false);
        if (!window_sized) return false;
        const int width = page_width(h);
        const std::size_t asked = seen(h, "titlebar", "width");
        if (!h.backend->eval("titlebar", "window.__quillaretBridge.invoke('report', "
                                         "{name: 'titlebar width', value: innerWidth});")) {
            return false;
        }
        if (!Harness::wait_until([&] { return seen(h, "titlebar", "width") > asked; }, 5s)) return false;
        return h.reports("titlebar width").back() == width && page_width(h) == width;
    }, 10s);
}

// How many pixels of a screen rectangle (client coordinates) lie within `tolerance` of `colour`.
int pixels_near(const Screenshot& shot, PhysicalPosition origin, int x0, int y0, int x1, int y1,
                std::uint32_t colour, int tolerance) {
    int found = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (close_to(shot.pixel(origin.x + x, origin.y + y), colour, tolerance)) ++found;
        }
    }
    return found;
}


std::string hex(std::uint32_t colour) {
    char text[16];
    std::snprintf(text, sizeof text, "#%06x", colour);
    return text;
}

// Takes screenshots until one shows what `shows` looks for, or the time is up, and returns the
// last one (those before it are removed); none when no screenshot could be taken. Colours fade
// in and out on the page: a test waits for the colours it expects rather than for a time.
std::optional<Screenshot> screen_showing(const std::string& name,
                                         const std::function<bool(const Screenshot&)>& shows,
                                         std::chrono::milliseconds limit = 15s) {
    std::optional<Screenshot> last;
    Harness::wait_until([&] {
        if (last) std::remove(last->path.c_str());
        last = Screenshot::take(name);
        return last && shows(*last);
    }, limit);
    return last;
}

// Waits until the bar's background shows `colour` and returns that screenshot; none (a failure)
// when the colour never showed.
std::optional<Screenshot> bar_showing(Harness& h, std::uint32_t colour, const std::string& name) {
    auto showing = [&](const Screenshot& shot) {
        const PhysicalPosition p = on_screen(h, left_spacer);
        return close_to(shot.pixel(p.x, p.y), colour, 2);
    };
    auto shot = screen_showing(name, showing);
    if (!shot || !showing(*shot)) {
        ADD_FAILURE() << "the bar never showed " << hex(colour)
                      << (shot ? " (last screenshot " + shot->path + ")" : std::string());
        return std::nullopt;
    }
    return shot;
}

// What is wrong with the bar as drawn at its width: background, bottom line, divider, icons,
// product name, and the tagline only above 700 px. Empty when all is right.
std::vector<std::string> bar_faults(Harness& h, const Screenshot& shot, const Tokens& tokens) {
    std::vector<std::string> faults;
    auto expect = [&](bool holds, const std::string& what) {
        if (!holds) faults.push_back(what);
    };
    const int width = page_width(h);
    const PhysicalPosition o = client_origin(h);
    auto colour_at = [&](int x, int y, std::uint32_t colour, int tolerance, const std::string& what) {
        const std::uint32_t seen = shot.pixel(o.x + x, o.y + y);
        expect(close_to(seen, colour, tolerance), what + ": " + hex(seen) + " for " + hex(colour));
    };
    colour_at(left_spacer.x, 20, tokens.bar_bg, 2, "background");
    colour_at(5, 5, tokens.bar_bg, 2, "padding");
    colour_at(left_spacer.x, 39, tokens.border, 3, "bottom line");
    colour_at(divider.x, bar_mid_y, tokens.divider, 3, "divider");
    colour_at(divider.x - 3, bar_mid_y, tokens.bar_bg, 2, "beside the divider");
    // The divider is 14 px high, centred.
    colour_at(divider.x, 8, tokens.bar_bg, 2, "above the divider");
    // Each icon is drawn in the icon colour inside its button, and nothing else is there.
    for (Spot button : {sidebar_button, back_button, forward_button, reload_button, home_button,
                        print_button}) {
        const int x = button.x >= 0 ? button.x : width + button.x;
        expect(pixels_near(shot, o, x - 8, 11, x + 8, 28, tokens.icon, 24) > 3,
               std::string("the icon of ") + button.name);
        colour_at(x - 12, 9, tokens.bar_bg, 2, std::string("the corner of ") + button.name);
    }
    // The brand area sits in the middle; the product name in the brand colour.
    const int mid = width / 2;
    expect(pixels_near(shot, o, mid - 120, 8, mid + 120, 32, tokens.brand, 40) > 10, "the product name");
    const int claim = pixels_near(shot, o, mid - 120, 8, mid + 120, 32, tokens.claim, 30);
    if (width > 700) {
        expect(claim > 10, "the tagline at " + std::to_string(width) + " px");
    } else {
        expect(claim == 0, "no tagline at 700 px or less (" + std::to_string(width) + " px)");
    }
    return faults;
}

// The bar as drawn at its width, once its colours have settled.
void expect_bar(Harness& h, const Tokens& tokens, const std::string& name) {
    std::vector<std::string> faults{"no screenshot"};
    auto shot = screen_showing(name, [&](const Screenshot& taken) {
        faults = bar_faults(h, taken, tokens);
        return faults.empty();
    });
    ASSERT_TRUE(shot);
    for (const std::string& fault : faults) ADD_FAILURE() << fault << " in " << shot->path;
}

// The desktop's GTK theme as a test sets it, for as long as the test runs: GTK's settings and
// the environment belong to the process, and a later test in the same process starts on the
// desktop it expects only when they are put back.
class DesktopTheme {
public:
    // GTK_THEME, as a desktop forces a theme on the programs it starts (none: not forced).
    explicit DesktopTheme(const char* forced) {
        if (const char* value = std::getenv("GTK_THEME")) m_forced = value;
        set(forced);
    }
    ~DesktopTheme() { set(m_forced ? m_forced->c_str() : nullptr); }
    DesktopTheme(const DesktopTheme&) = delete;
    DesktopTheme& operator=(const DesktopTheme&) = delete;

private:
    // Called on the thread that runs GTK, while its loop does not run.
    static void set(const char* forced) {
        if (forced != nullptr) {
            setenv("GTK_THEME", forced, 1);
        } else {
            unsetenv("GTK_THEME");
        }
        // GTK reads the variable when it starts and whenever its theme setting changes: once
        // an earlier test of the process has started it, it is told to read it again.
        if (gdk_display_get_default() != nullptr) {
            g_object_notify(G_OBJECT(gtk_settings_get_default()), "gtk-theme-name");
        }
    }

    std::optional<std::string> m_forced;
};

// The desktop switching GTK's theme while the program runs; the theme it replaced comes back
// when this goes (while the loop still runs).
class ThemeSwitch {
public:
    ThemeSwitch(Harness& h, const char* theme) : m_harness(h) {
        m_previous = h.backend->main_thread().call(
            [theme] {
                gchar* name = nullptr;
                g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
                std::string previous = name != nullptr ? name : "";
                g_free(name);
                g_object_set(gtk_settings_get_default(), "gtk-theme-name", theme, nullptr);
                return previous;
            },
            std::string());
    }
    ~ThemeSwitch() {
        m_harness.backend->main_thread().call(
            [this] {
                g_object_set(gtk_settings_get_default(), "gtk-theme-name",
                             m_previous.empty() ? nullptr : m_previous.c_str(), nullptr);
                return true;
            },
            false);
    }
    ThemeSwitch(const ThemeSwitch&) = delete;
    ThemeSwitch& operator=(const ThemeSwitch&) = delete;

private:
    Harness& m_harness;
    std::string m_previous;
};

void check_look(bool dark_theme) {
    DesktopTheme theme(dark_theme ? "Adwaita:dark" : nullptr);
    TitleBarWindow window;
    window.harness.run([&](Harness& h) {
        TitleBarWindow::open(h);
        const Tokens& tokens = dark_theme ? dark : light;
        expect_bar(h, tokens, dark_theme ? "dark-1280" : "light-1280");
        // Narrow: the window and both views 700 px wide.
        ASSERT_TRUE(h.backend->set_inner_size("main", {700, 600}));
        ASSERT_TRUE(h.backend->set_webview_bounds("titlebar", {0, 0}, {700, 40}));
        ASSERT_TRUE(h.backend->set_webview_bounds("content", {0, 40}, {700, 560}));
        // The bar drawn at the new width is waited for below; its view has that width first.
        ASSERT_TRUE(Harness::wait_until([&] { return page_width(h) > 0 && page_width(h) <= 700; }));
        expect_bar(h, tokens, dark_theme ? "dark-700" : "light-700");
        if (dark_theme) return;
        // The desktop switches to a dark theme while the program runs.
        ThemeSwitch switched(h, "Adwaita-dark");
        expect_bar(h, dark, "switched-to-dark-700");
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(TitleBarLook, LightAtFullAndNarrowWidth) { check_look(false); }

TEST(TitleBarLook, DarkAtFullAndNarrowWidth) { check_look(true); }

// ---------------------------------------------------------------------------------------------
// The desktop portal's colour scheme, served by a stand-in portal on the session bus.

namespace {

constexpr const char* portal_xml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/><arg type="s" name="key"/><arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

// Answers ReadOne for the colour scheme with `scheme`; everything else is unknown.
struct StandInPortal {
    GDBusConnection* connection = nullptr;
    std::atomic<std::uint32_t> scheme{0};
    std::atomic<int> reads{0};

    bool start(const std::string& address) {
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr) {
            ADD_FAILURE() << error->message;
            g_clear_error(&error);
            return false;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(portal_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<StandInPortal*>(data);
                const gchar* name_space = nullptr;
                const gchar* key = nullptr;
                g_variant_get(parameters, "(&s&s)", &name_space, &key);
                if (std::string_view(name_space) != "org.freedesktop.appearance" ||
                    std::string_view(key) != "color-scheme") {
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
                    return;
                }
                ++self->reads;
                g_dbus_method_invocation_return_value(
                    invocation, g_variant_new("(v)", g_variant_new_uint32(self->scheme.load())));
            },
            nullptr, nullptr, {}};
        guint id = g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                                     node->interfaces[0], &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        if (id == 0) {
            ADD_FAILURE() << error->message;
            g_clear_error(&error);
            return false;
        }
        GVariant* owned = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (owned == nullptr) {
            ADD_FAILURE() << error->message;
            g_clear_error(&error);
            return false;
        }
        g_variant_unref(owned);
        return true;
    }

    void change(std::uint32_t value) {
        scheme = value;
        g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                    "color-scheme", g_variant_new_uint32(value)),
                                      nullptr);
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }

    ~StandInPortal() {
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }
};

}  // namespace

TEST(TitleBarLook, FollowsThePortalColourSchemeWhileRunning) {
    // On the test's own session bus (with_display.sh starts one for each test): the bus the
    // process has been using all along, whichever tests ran in it before.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address != nullptr && *address != '\0') << "no session bus of the test's own";
    StandInPortal portal;
    portal.scheme = 1;  // the desktop prefers dark, while GTK's own theme is light
    ASSERT_TRUE(portal.start(address));

    TitleBarWindow window;
    window.harness.run([&](Harness& h) {
        TitleBarWindow::open(h);
        EXPECT_TRUE(bar_showing(h, dark.bar_bg, "portal-dark")) << "the portal's dark scheme";
        EXPECT_GE(portal.reads.load(), 1);
        portal.change(2);
        EXPECT_TRUE(bar_showing(h, light.bar_bg, "portal-light")) << "switched to light while running";
        portal.change(1);
        EXPECT_TRUE(bar_showing(h, dark.bar_bg, "portal-dark-again"));
        // No preference: back to what GTK says, light here.
        portal.change(0);
        EXPECT_TRUE(bar_showing(h, light.bar_bg, "portal-none"));
    });
}

// ---------------------------------------------------------------------------------------------
// The document as the engine parsed it

TEST(TitleBarPage, DocumentElementsAndIconsAsBuilt) {
    TitleBarWindow window;
    window.harness.run([&](Harness& h) {
        TitleBarWindow::open(h);
        ASSERT_TRUE(bar_showing(h, light.bar_bg, "document-loaded"));
        ASSERT_TRUE(h.backend->eval("titlebar", R"JS((function () {
          function shapes(svg) {
            return Array.prototype.map.call(svg.children, function (shape) {
              return shape.tagName + Array.prototype.map.call(shape.attributes, function (a) {
                return ' ' + a.name + '=' + a.value;
              }).join('');
            }).join('; ');
          }
          var elements = Array.prototype.filter.call(document.querySelectorAll('body *'), function (e) {
            return e.tagName !== 'SCRIPT' && !(e.parentElement && e.parentElement.closest('button'));
          }).map(function (e) {
            return [e.tagName.toLowerCase(), e.id, e.getAttribute('class') || '',
                    e.hasAttribute('data-quillaret-drag-region'), e.getAttribute('aria-hidden') || '',
                    e.tagName === 'BUTTON' ? '' : e.textContent.trim()];
          });
          var buttons = Array.prototype.map.call(document.querySelectorAll('button'), function (b) {
            var svg = b.querySelector('svg');
            return [b.id, b.getAttribute('type'), b.title, b.getAttribute('aria-label'),
                    [svg.getAttribute('viewBox'), svg.getAttribute('fill'), svg.getAttribute('stroke'),
                     svg.getAttribute('stroke-width'), svg.getAttribute('stroke-linecap'),
                     svg.getAttribute('stroke-linejoin'), svg.getBoundingClientRect().width,
                     svg.getBoundingClientRect().height].join(' '),
                    shapes(svg)];
          });
          var root = document.documentElement;
          var meta = function (name) {
            var m = document.querySelector('meta[name="' + name + '"]');
            return m ? m.content : null;
          };
          window.__quillaretBridge.invoke('report', {name: 'document', value: {
            title: document.title, lang: root.lang, charset: document.characterSet,
            viewport: meta('viewport'), colorSchemeMeta: meta('color-scheme'),
            colorScheme: getComputedStyle(root).colorScheme, rootClasses: root.className,
            firstButtonLeft: document.getElementById('btn-sidebar').getBoundingClientRect().left,
            barHeight: document.querySelector('.titlebar').getBoundingClientRect().height,
            scrollHeight: document.documentElement.scrollHeight,
            resources: performance.getEntriesByType('resource').length,
            elements: elements, buttons: buttons}});
        })();)JS"));
        auto document = h.wait_report("document");
        ASSERT_TRUE(document);
        const nlohmann::json& d = *document;
        const std::string tagline(deployment::tagline);
        EXPECT_EQ(d["title"], "quillaret \u2014 " + tagline);
        EXPECT_EQ(d["lang"], "de");
        EXPECT_EQ(d["charset"], "UTF-8");
        EXPECT_EQ(d["viewport"], "width=device-width, initial-scale=1.0");
        EXPECT_EQ(d["colorSchemeMeta"], "light dark");
        EXPECT_EQ(d["colorScheme"], "light dark");
        // Not on a Mac: no extra room for window buttons, the first button 12 px from the edge.
        EXPECT_EQ(d["rootClasses"], "");
        EXPECT_EQ(d["firstButtonLeft"], 12);
        EXPECT_EQ(d["barHeight"], 40);
        EXPECT_EQ(d["scrollHeight"], 40);
        EXPECT_EQ(d["resources"], 0) << "nothing fetched from outside the page";

        using E = std::tuple<std::string, std::string, std::string, bool, std::string, std::string>;
        const std::vector<E> elements = {
            {"header", "", "titlebar", true, "", ""},
            {"div", "", "left-controls", true, "", ""},
            {"button", "btn-sidebar", "tb-btn", false, "", ""},
            {"span", "", "divider", false, "true", ""},
            {"button", "btn-back", "tb-btn", false, "", ""},
            {"button", "btn-forward", "tb-btn", false, "", ""},
            {"button", "btn-reload", "tb-btn", false, "", ""},
            {"div", "", "drag-spacer", true, "", ""},
            {"div", "", "center-brand", true, "", ""},
            {"span", "", "brand-name", false, "", "quillaret"},
            {"span", "", "brand-sep", false, "true", "\u00b7"},
            {"span", "", "brand-claim", false, "", tagline},
            {"div", "", "right-controls", true, "", ""},
            {"div", "", "drag-spacer", true, "", ""},
            {"button", "btn-home", "tb-btn", false, "", ""},
            {"button", "btn-print", "tb-btn", false, "", ""},
        };
        ASSERT_EQ(d["elements"].size(), elements.size()) << d["elements"].dump();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const auto& [tag, id, cls, drag, hidden, text] = elements[i];
            const nlohmann::json& got = d["elements"][i];
            if (tag == "div" || tag == "header") {
                // Groups hold other elements; their own text is what those hold.
                EXPECT_EQ(std::make_tuple(got[0], got[1], got[2], got[3], got[4]),
                          std::make_tuple(tag, id, cls, drag, hidden)) << got.dump();
            } else {
                EXPECT_EQ(got, nlohmann::json(std::make_tuple(tag, id, cls, drag, hidden, text)))
                    << got.dump();
            }
        }

        auto host = url::Url::parse(deployment::app_origin);
        ASSERT_TRUE(host);
        const std::string icon = "0 0 24 24 none currentColor 1.75 round round 15 15";
        const std::vector<std::vector<std::string>> buttons = {
            {"btn-sidebar", "button", "Seitenmen\u00fc ein-/ausblenden (\u2318\\)",
             "Seitenmen\u00fc ein-/ausblenden", icon,
             "rect x=3 y=4 width=18 height=16 rx=3; line x1=9 y1=4 x2=9 y2=20"},
            {"btn-back", "button", "Zur\u00fcck", "Zur\u00fcck", icon, "polyline points=15 18 9 12 15 6"},
            {"btn-forward", "button", "Vorw\u00e4rts", "Vorw\u00e4rts", icon, "polyline points=9 18 15 12 9 6"},
            {"btn-reload", "button", "Neu laden (\u2318R)", "Neu laden", icon,
             "path d=M21 12a9 9 0 1 1-2.64-6.36; polyline points=21 3 21 9 15 9"},
            {"btn-home", "button", "Startseite (" + std::string(host->host()) + ")", "Startseite", icon,
             "path d=M3 10.5 12 3l9 7.5; path d=M5 9.5V20a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V9.5"},
            {"btn-print", "button", "Drucken (\u2318P)", "Drucken", icon,
             "polyline points=6 9 6 2 18 2 18 9; "
             "path d=M6 18H4a2 2 0 0 1-2-2v-5a2 2 0 0 1 2-2h16a2 2 0 0 1 2 2v5a2 2 0 0 1-2 2h-2; "
             "rect x=6 y=14 width=12 height=8 rx=1"},
        };
        EXPECT_EQ(d["buttons"], nlohmann::json(buttons));
    });
}

// ---------------------------------------------------------------------------------------------
// Buttons

TEST(TitleBarButtons, ClickAndKeyboardReachTheirCommands) {
    TitleBarWindow window;
    window.harness.run([&](Harness& h) {
        TitleBarWindow::open(h);
        ASSERT_TRUE(bar_showing(h, light.bar_bg, "buttons-loaded"));

        struct Case {
            Spot button;
            const char* command;
        };
        const Case cases[] = {
            {sidebar_button, "toggle_sidebar"}, {back_button, "nav_back"},
            {forward_button, "nav_forward"},    {reload_button, "nav_reload"},
            {home_button, "nav_home"},          {print_button, "print_current_window"},
        };
        const auto reached = [&](const char* command, int times) {
            return Harness::wait_until(
                [&] { return window.handled(std::string("titlebar ") + command) == times; }, 5s);
        };

        // The pointer: each button calls its command once.
        for (const Case& c : cases) {
            click(h, c.button);
            EXPECT_TRUE(reached(c.command, 1)) << c.button.name;
        }
        // Home shows the web application's origin in the content view.
        EXPECT_TRUE(Harness::wait_until([&] {
            std::string uri = h.backend->main_thread().call(
                [&] {
                    auto* record = h.backend->find_webview("content");
                    const char* text = record != nullptr ? webkit_web_view_get_uri(record->view) : nullptr;
                    return std::string(text != nullptr ? text : "");
                },
                std::string());
            return uri.starts_with(std::string(deployment::app_origin));
        }));
        // The sidebar button is highlighted after one click.
        run_command("xdotool mousemove " + at(on_screen(h, left_spacer)));
        const PhysicalPosition o = client_origin(h);
        auto highlighted = [&](const Screenshot& shot) {
            return close_to(shot.pixel(o.x + 17, o.y + 11), light.active, 3) &&
                   pixels_near(shot, o, 18, 11, 34, 28, light.brand, 40) > 3;
        };
        auto shot = screen_showing("sidebar-active", highlighted);
        ASSERT_TRUE(shot);
        EXPECT_TRUE(close_to(shot->pixel(o.x + 17, o.y + 11), light.active, 3))
            << hex(shot->pixel(o.x + 17, o.y + 11)) << " in " << shot->path;
        EXPECT_GT(pixels_near(*shot, o, 18, 11, 34, 28, light.brand, 40), 3) << "highlighted icon";
        // Under the pointer a button darkens, and so does its icon.
        run_command("xdotool mousemove " + at(on_screen(h, forward_button)));
        const std::uint32_t hover_bg = over(light.bar_bg, 29, 29, 29, 0.065);
        auto forward_hovered = [&](const Screenshot& taken) {
            const int x = forward_button.x;
            return close_to(taken.pixel(o.x + x - 9, o.y + 11), hover_bg, 2) &&
                   pixels_near(taken, o, x - 8, 11, x + 8, 28, 0x111827, 24) > 3;
        };
        auto hovered = screen_showing("hover", forward_hovered);
        ASSERT_TRUE(hovered);
        EXPECT_TRUE(close_to(hovered->pixel(o.x + forward_button.x - 9, o.y + 11), hover_bg, 2))
            << hex(hovered->pixel(o.x + forward_button.x - 9, o.y + 11)) << " in " << hovered->path;
        EXPECT_GT(pixels_near(*hovered, o, forward_button.x - 8, 11, forward_button.x + 8, 28, 0x111827, 24), 3);
        EXPECT_EQ(pixels_near(*hovered, o, back_button.x - 8, 11, back_button.x + 8, 28, 0x111827, 24), 0);

        // The keyboard: Tab from the content page (which has nothing to focus) reaches each
        // button of the bar in order, with a visible ring, and Return presses it. The content
        // view shows the web application's address by now, so GTK tells when it has the focus.
        run_command("xdotool mousemove --sync " + at(on_screen(h, {"content", 400, 300})) + " click 1");
        ASSERT_TRUE(Harness::wait_until([&] {
            return h.backend->main_thread().call(
                [&] {
                    auto* content = h.backend->find_webview("content");
                    return content != nullptr && gtk_widget_has_focus(GTK_WIDGET(content->view));
                },
                false);
        })) << "the content view never took the focus";
        for (const Case& c : cases) {
            const std::size_t focused = seen(h, "titlebar", "focusin");
            run_command("xdotool key --clearmodifiers Tab");
            ASSERT_TRUE(Harness::wait_until([&] {
                auto all = h.reports("titlebar focusin");
                return all.size() > focused && all.back() == c.button.name;
            }, 5s)) << c.button.name << " never had the focus";
            if (c.button.x == sidebar_button.x) {
                // A 2 px ring in the brand colour along the inside of the button's edge.
                auto ringed = [&](const Screenshot& taken) {
                    return close_to(taken.pixel(o.x + 12, o.y + bar_mid_y), light.brand, 24) &&
                           close_to(taken.pixel(o.x + 39, o.y + bar_mid_y), light.brand, 24);
                };
                auto ring = screen_showing("focus-ring", ringed);
                ASSERT_TRUE(ring);
                EXPECT_TRUE(close_to(ring->pixel(o.x + 12, o.y + bar_mid_y), light.brand, 24))
                    << hex(ring->pixel(o.x + 12, o.y + bar_mid_y)) << " in " << ring->path;
                EXPECT_TRUE(close_to(ring->pixel(o.x + 39, o.y + bar_mid_y), light.brand, 24));
            }
            run_command("xdotool key --clearmodifiers Return");
            EXPECT_TRUE(reached(c.command, 2)) << c.button.name << " by keyboard";
        }
        // Two clicks of the sidebar button: the highlight is off again.
        auto off = screen_showing("sidebar-off", [&](const Screenshot& taken) {
            return !close_to(taken.pixel(o.x + 17, o.y + 11), light.active, 3);
        });
        ASSERT_TRUE(off);
        EXPECT_FALSE(close_to(off->pixel(o.x + 17, o.y + 11), light.active, 3)) << off->path;
        EXPECT_EQ(window.handled("titlebar toggle_maximize_main"), 0);
    });
}

// ---------------------------------------------------------------------------------------------
// Moving and maximising

TEST(TitleBarMoving, DragOnASpacerMovesTheWindowOnAButtonDoesNot) {
    TitleBarWindow window;
    window.harness.run([&](Harness& h) {
        TitleBarWindow::open(h);
        ASSERT_TRUE(bar_showing(h, light.bar_bg, "drag-loaded"));
        const auto position = [&] { return *h.backend->outer_position("main"); };

        // The window follows the pointer the whole way from where the button went down; the
        // brand area moves it as well, its texts included.
        struct Move {
            Spot from;
            int dx;
            int dy;
        };
        for (const Move& move : {Move{left_spacer, 150, 90},
                                 Move{{"product name", page_width(h) / 2 - 60, bar_mid_y}, -100, 40}}) {
            const PhysicalPosition start = position();
            drag(h, move.from, move.dx, move.dy, true);
            const PhysicalPosition end = position();
            EXPECT_EQ(end.x - start.x, move.dx) << move.from.name;
            EXPECT_EQ(end.y - start.y, move.dy) << move.from.name;
        }
        EXPECT_EQ(window.asked("titlebar plugin:window|start_dragging"), 2);

        // A drag that starts on a button, or on its icon, moves nothing: the page asks for no
        // move (it has seen the whole drag when its release is reported), and nothing else
        // could move the window.
        const PhysicalPosition moved = position();
        for (Spot on : {home_button, Spot{"btn-back edge", 58, bar_mid_y}}) {
            drag(h, on, 120, 80, false);
            EXPECT_EQ(position(), moved) << on.name;
        }
        EXPECT_EQ(window.asked("titlebar plugin:window|start_dragging"), 2);

        // After a move the bar still takes clicks.
        click(h, reload_button);
        EXPECT_TRUE(Harness::wait_until([&] { return window.handled("titlebar nav_reload") == 1; }, 5s));
        EXPECT_FALSE(*h.backend->is_maximized("main"));
    });
}

TEST(TitleBarMoving, DoubleClickTogglesOnceOutsideButtonsOnly) {
    TitleBarWindow window;
    window.harness.run([&](Harness& h) {
        TitleBarWindow::open(h);
        ASSERT_TRUE(bar_showing(h, light.bar_bg, "double-click-loaded"));
        struct Case {
            Spot spot;
            bool toggles;
        };
        const Case cases[] = {
            {{"brand area", page_width(h) / 2, bar_mid_y}, true},
            {{"product name", page_width(h) / 2 - 60, bar_mid_y}, true},
            {left_spacer, true},
            {divider, true},
            {back_button, false},  // on its icon
            {{"btn-back edge", 58, bar_mid_y}, false},
            {home_button, false},
        };
        int toggles = 0;
        for (const Case& c : cases) {
            // The bar's spots lie where the window, its views and the page have settled after
            // the last toggle.
            ASSERT_TRUE(settled(h)) << "before " << c.spot.name;
            const bool was_maximized = *h.backend->is_maximized("main");
            const std::size_t clicked = seen(h, "titlebar", "dblclick");
            double_click(h, c.spot);
            // Reported after the page's own answer to the double click, which has been handled
            // by the time the report arrives.
            const bool seen_double_click =
                Harness::wait_until([&] { return seen(h, "titlebar", "dblclick") > clicked; }, 10s);
            ASSERT_TRUE(seen_double_click) << "the page saw no double click on " << c.spot.name;
            if (c.toggles) ++toggles;
            EXPECT_EQ(window.handled("titlebar toggle_maximize_main"), toggles) << c.spot.name;
            const bool expected = c.toggles ? !was_maximized : was_maximized;
            EXPECT_TRUE(
                Harness::wait_until([&] { return *h.backend->is_maximized("main") == expected; }, 10s))
                << c.spot.name;
        }
        // The platform's own toggle was never used on top of the page's.
        EXPECT_EQ(window.asked("titlebar plugin:window|internal_toggle_maximize"), 0);
        // The buttons took their two clicks each.
        EXPECT_EQ(window.handled("titlebar nav_back"), 4);
        EXPECT_EQ(window.handled("titlebar nav_home"), 2);
    });
}

TEST(TitleBarMoving, OnlyARealPressInTheTitleBarMayMoveTheWindow) {
    TitleBarWindow window;
    window.harness.run([&](Harness& h) {
        TitleBarWindow::open(h);
        ASSERT_TRUE(bar_showing(h, light.bar_bg, "press-loaded"));

        // The content view is refused the command outright.
        auto refused = *h.wait_report("content-start-dragging");
        EXPECT_EQ(refused["ok"], false);
        EXPECT_EQ(refused["value"], "Command plugin:window|start_dragging not allowed by ACL");

        // ... and a drag on a drag region of its page moves nothing.
        const PhysicalPosition before = *h.backend->outer_position("main");
        drag(h, {"content drag region", 400, 300}, 150, 90, false);
        EXPECT_EQ(*h.backend->outer_position("main"), before);
        EXPECT_EQ(window.asked("content plugin:window|start_dragging"), 2);

        // The title bar's own page asking without a press being held gets a clear refusal.
        const std::string ask = R"(
          (function (command, name) {
            var b = window.__quillaretBridge;
            b.invoke(command, {}).then(
              function (v) { b.invoke('report', {name: name, value: {ok: true, value: v}}); },
              function (e) { b.invoke('report', {name: name, value: {ok: false, value: e}}); });
          }))";
        ASSERT_TRUE(h.backend->eval("titlebar", ask + "('plugin:window|start_dragging', 'unpressed');"));
        auto unpressed = h.wait_report("unpressed");
        ASSERT_TRUE(unpressed);
        EXPECT_EQ((*unpressed)["ok"], false);
        EXPECT_EQ((*unpressed)["value"], "the primary button is not held down on this web view");
        EXPECT_EQ(*h.backend->outer_position("main"), before);

        // The platform's maximise toggle, answered by the backend for the calling view's window.
        ASSERT_TRUE(h.backend->eval("titlebar", ask + "('plugin:window|internal_toggle_maximize', 'toggled');"));
        auto toggled = h.wait_report("toggled");
        ASSERT_TRUE(toggled);
        EXPECT_EQ((*toggled)["ok"], true) << toggled->dump();
        EXPECT_TRUE(Harness::wait_until([&] { return *h.backend->is_maximized("main"); }, 3s));
        EXPECT_EQ(window.handled("titlebar plugin:window|internal_toggle_maximize"), 0)
            << "answered by the backend, not by the program's handler";
    });
}
