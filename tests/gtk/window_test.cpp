// The GTK backend with real windows and web views, each test on its own X display (see
// CMakeLists.txt): windows and their events, web-view bounds checked on screenshots, the local
// pages, the command bridge, the navigation, new-window and download hooks, the end of the run
// and the single-instance hand-over between two processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;
using platform::LogicalPosition;
using platform::LogicalSize;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::WebviewConfig;
using platform::WebviewUrl;
using platform::WindowConfig;

namespace {

// Every test page is page_prelude followed by the body exactly as given. The bodies below call
// report and settle without defining them, and the checks read what those calls deliver.
std::string page(const std::string& body) { return std::string(page_prelude) + body; }

// The page fills the whole view with one colour (no margin, full height), so a screenshot pixel
// anywhere inside the view's bounds has that colour. The page then reports 'painted' with the
// name, so the caller can count how many views have loaded. Colour and name are pasted in
// unescaped, so they must not contain quotes or braces.
std::string colour_page(const std::string& colour, const std::string& name) {
    return page("<style>html,body{margin:0;height:100%;background:" + colour +
                "}</style><script>report('painted', '" + name + "');</script>");
}

// Each call yields the label "main", so a second create_window with it is refused, as the first
// window test checks. A second window needs its own label. Windows start hidden unless visible is
// true; the tests that find a window by title with xdotool pass true.
WindowConfig main_window(std::string title = "Testfenster — Zeiterfassung", bool visible = false) {
    WindowConfig config;
    config.label = "main";
    config.title = std::move(title);
    config.inner_size = LogicalSize{800, 500};
    config.min_inner_size = LogicalSize{400, 300};
    config.visible = visible;
    return config;
}

WebviewConfig webview(std::string label, std::string page_path, LogicalPosition position,
                      LogicalSize size) {
    WebviewConfig config;
    config.label = std::move(label);
    config.url = WebviewUrl::app_page(std::move(page_path));
    config.position = position;
    config.size = size;
    return config;
}

// The window's client area on the screen: where pixels of its web views are.
PhysicalPosition client_origin(Harness& h, const std::string& window) {
    // The client area's top-left corner in screen pixels, which is where screenshot coordinates of
    // a web view start.
    auto position = h.backend->inner_position(window);
    // An unknown position does not abort the caller. It gets {-1, -1}, and the pixel checks inside
    // the wait loops that use it simply get another try.
    return position ? *position : PhysicalPosition{-1, -1};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Windows

TEST(GtkWindow, CreatedHiddenThenShownWithTitle) {
    Harness harness;
    harness.pages.add("/blank.html", page(""));
    // The body runs on a thread other than the main one, as the threads test shows, so each
    // backend call below is carried over to the main thread and answered from there.
    harness.run([](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window()));
        EXPECT_TRUE(b.has_window("main"));
        EXPECT_FALSE(b.has_window("other"));
        // The anchored pattern matches only the exact title, non-ASCII characters included, so the
        // window is found only if its title reached X unchanged. The search lists visible windows
        // only, so empty output means not on screen.
        const std::string search = "xdotool search --onlyvisible --name '^Testfenster — Zeiterfassung$'";
        EXPECT_EQ(run_command(search), "") << "a hidden window is not on screen";
        ASSERT_TRUE(b.show_window("main"));
        std::string found;
        // Mapping a window is asynchronous in X, so a single search straight after show_window
        // could miss it; wait_until polls until the lambda returns true or its time runs out.
        EXPECT_TRUE(Harness::wait_until([&] {
            found = run_command(search);
            return !found.empty();
        }));
        auto size = b.inner_size("main");
        ASSERT_TRUE(size);
        // With the scale factor of 1.0 checked next, the logical 800x500 of main_window is also
        // the physical size.
        EXPECT_EQ(*size, (PhysicalSize{800, 500}));
        auto scale = b.scale_factor("main");
        ASSERT_TRUE(scale);
        EXPECT_EQ(*scale, 1.0);
        // A second window with the same label is refused, and the first one stays.
        EXPECT_EQ(b.create_window(main_window()).error().message, "a window labelled main already exists");
        EXPECT_EQ(b.show_window("nowhere").error().message, "window nowhere not found");
    });
    // run_status is what the run returned. Here the harness ends the loop once the body returns,
    // with status 0.
    EXPECT_EQ(harness.run_status, 0);
}

TEST(GtkWindow, ResizeAndMoveReportPhysicalValuesOnce) {
    // Declared before the harness: its windows (and their handlers) go when the harness goes.
    std::mutex mutex;
    // The handler is called on the main thread while the body reads on its own thread, so every
    // access to events goes through the mutex.
    std::vector<platform::WindowEvent> events;
    Harness harness;
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window()));
        ASSERT_TRUE(b.set_window_event_handler("main", [&](const platform::WindowEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        }));
        ASSERT_TRUE(b.show_window("main"));
        // Counts the WindowResized events with exactly this size, under the lock. The count is
        // used both to wait for an event and to prove a size was reported only once.
        auto resized_to = [&](PhysicalSize size) {
            std::lock_guard lock(mutex);
            return std::count_if(events.begin(), events.end(), [&](const auto& e) {
                auto* r = std::get_if<platform::WindowResized>(&e);
                return r != nullptr && r->size == size;
            });
        };
        // Showing the window reports its first size, 800x500, before any resize.
        ASSERT_TRUE(Harness::wait_until([&] { return resized_to({800, 500}) > 0; }));
        ASSERT_TRUE(b.set_inner_size("main", {1000, 700}));
        ASSERT_TRUE(Harness::wait_until([&] { return resized_to({1000, 700}) > 0; }));
        EXPECT_EQ(*b.inner_size("main"), (PhysicalSize{1000, 700}));
        // Waits long enough for a repeated event to arrive, so that the count of exactly 1 below
        // means the backend did not report the same size twice.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(resized_to({1000, 700}), 1) << "the same size is reported once";

        // The outer position is the frame's top-left corner, and the WindowMoved event is expected
        // to carry that same point, 200,150.
        ASSERT_TRUE(b.set_outer_position("main", {200, 150}));
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return std::any_of(events.begin(), events.end(), [](const auto& e) {
                auto* m = std::get_if<platform::WindowMoved>(&e);
                return m != nullptr && m->position == PhysicalPosition{200, 150};
            });
        }));
        EXPECT_EQ(*b.outer_position("main"), (PhysicalPosition{200, 150}));
        // The window manager's frame lies around the client area.
        auto inner = *b.inner_position("main");
        auto outer_size = *b.outer_size("main");
        // A left border may have zero width, so x may equal 200. The title bar lies above the
        // client area, so y must be strictly greater than 150. The size checks below follow the
        // same rule: width at least 1000, height above 700.
        EXPECT_GE(inner.x, 200);
        EXPECT_GT(inner.y, 150);
        EXPECT_GE(outer_size.width, 1000u);
        EXPECT_GT(outer_size.height, 700u);
        EXPECT_FALSE(*b.is_minimized("main"));
        EXPECT_FALSE(*b.is_maximized("main"));
        ASSERT_TRUE(b.maximize_window("main"));
        // Maximizing goes through the window manager and takes effect later, so the state is
        // polled, both going in and coming back out.
        EXPECT_TRUE(Harness::wait_until([&] { return *b.is_maximized("main"); }));
        ASSERT_TRUE(b.unmaximize_window("main"));
        EXPECT_TRUE(Harness::wait_until([&] { return !*b.is_maximized("main"); }));
    });
}

TEST(GtkWindow, MonitorsAreTheScreen) {
    Harness harness;
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window()));
        auto monitors = h.backend->available_monitors("main");
        ASSERT_TRUE(monitors);
        // The X display is expected to be a single 1920x1080 screen at the origin with scale 1.
        ASSERT_EQ(monitors->size(), 1u);
        EXPECT_EQ((*monitors)[0].position, (PhysicalPosition{0, 0}));
        EXPECT_EQ((*monitors)[0].size, (PhysicalSize{1920, 1080}));
        EXPECT_EQ((*monitors)[0].scale_factor, 1.0);
    });
}

// ---------------------------------------------------------------------------------------------
// Web views, bounds and the local pages

TEST(GtkWebview, TwoWebviewsAtTheirBoundsOnScreen) {
    Harness harness;
    harness.pages.add("/titlebar.html", colour_page("#ff0000", "titlebar"));
    harness.pages.add("/content.html", colour_page("#0000ff", "content"));
    harness.run([](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window()));
        // The two views are stacked: the red title bar covers rows 0 to 39, the blue content
        // covers rows 40 to 499. Together they fill the 800x500 client area.
        ASSERT_TRUE(b.add_webview("main", webview("titlebar", "titlebar.html", {0, 0}, {800, 40})));
        ASSERT_TRUE(b.add_webview("main", webview("content", "content.html", {0, 40}, {800, 460})));
        EXPECT_TRUE(b.has_webview("content"));
        ASSERT_TRUE(b.show_window("main"));
        // The first report only proves one view painted; the wait below holds until both have.
        ASSERT_TRUE(h.wait_report("painted"));
        ASSERT_EQ(h.reports("painted").size() >= 1, true);
        ASSERT_TRUE(Harness::wait_until([&] { return h.reports("painted").size() == 2; }));

        // Samples four points relative to the client origin. Five rows from the top and three rows
        // above the border must be red; three rows below the border and the point (700, 450) must
        // be blue. For title_height 40 the rows are 5, 37, 43 and 450; for 100 they are 5, 97, 103
        // and 450.
        auto check = [&](int title_height) {
            std::optional<Screenshot> shot;
            // A fresh screenshot is taken on each try, because repainting after a change of bounds
            // lags behind the call. Up to 15 seconds are allowed.
            bool ok = Harness::wait_until([&] {
                shot = Screenshot::take("bounds");
                if (!shot) return false;
                PhysicalPosition o = client_origin(h, "main");
                return close_to(shot->pixel(o.x + 100, o.y + 5), 0xff0000) &&
                       close_to(shot->pixel(o.x + 100, o.y + title_height - 3), 0xff0000) &&
                       close_to(shot->pixel(o.x + 100, o.y + title_height + 3), 0x0000ff) &&
                       close_to(shot->pixel(o.x + 700, o.y + 450), 0x0000ff);
            }, 15s);
            // On failure the last screenshot's path is printed, so the image can be opened and
            // inspected.
            EXPECT_TRUE(ok) << "see " << (shot ? shot->path : std::string("no screenshot"));
        };
        check(40);
        // The title bar grows to 100 pixels, the content moves down below it.
        ASSERT_TRUE(b.set_webview_bounds("titlebar", {0, 0}, {800, 100}));
        ASSERT_TRUE(b.set_webview_bounds("content", {0, 100}, {800, 400}));
        check(100);
        // A web view narrower than the window leaves the window's own background beside it.
        ASSERT_TRUE(b.set_webview_bounds("content", {0, 100}, {400, 400}));
        std::optional<Screenshot> shot;
        EXPECT_TRUE(Harness::wait_until([&] {
            shot = Screenshot::take("narrow");
            PhysicalPosition o = client_origin(h, "main");
            return shot && close_to(shot->pixel(o.x + 200, o.y + 300), 0x0000ff) &&
                   !close_to(shot->pixel(o.x + 600, o.y + 300), 0x0000ff);
        }, 15s)) << (shot ? shot->path : "");
        // Changing the bounds of an unknown label fails with its own message rather than touching
        // another view.
        EXPECT_EQ(b.set_webview_bounds("nowhere", {0, 0}, {1, 1}).error().message, "webview nowhere not found");
    });
}

TEST(GtkWebview, LocalSchemeServesPagesAndAnswers404) {
    Harness harness;
    // The page fetches a page that does not exist and itself, then reports its own address, text,
    // title and whether it counts as a secure context. Each answer comes in its own report, so the
    // checks below can wait for them one at a time.
    harness.pages.add("/index.html", page(R"(<title>Verbinden</title><p id=t>Grüße</p><script>
      fetch('app://localhost/missing.html').then(function (r) {
        return report('missing', r.status);
      }, function (e) { return report('missing', 'error: ' + e); });
      fetch('app://localhost/index.html').then(function (r) {
        return report('type', r.headers.get('content-type'));
      });
      report('loaded', {href: location.href, text: document.getElementById('t').textContent,
                        title: document.title, secure: window.isSecureContext});
    </script>)"));
    harness.run([](Harness& h) {
        // Visible from the start. This test checks no pixels or window states, only what the page
        // reports.
        ASSERT_TRUE(h.backend->create_window(main_window("Seiten", true)));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "index.html", {0, 0}, {800, 500})));
        auto loaded = h.wait_report("loaded");
        ASSERT_TRUE(loaded);
        EXPECT_EQ((*loaded)["href"], "app://localhost/index.html");
        // The non-ASCII text arriving intact shows the page was decoded as UTF-8, which matches
        // the content type checked below.
        EXPECT_EQ((*loaded)["text"], "Grüße");
        EXPECT_EQ((*loaded)["title"], "Verbinden");
        // The app scheme gives the page a secure context, which browser APIs limited to secure
        // contexts require.
        EXPECT_EQ((*loaded)["secure"], true);
        auto missing = h.wait_report("missing");
        ASSERT_TRUE(missing);
        // A missing page is answered with an HTTP 404 status. A failed fetch would have reported a
        // string beginning with "error:" instead.
        EXPECT_EQ(*missing, 404);
        auto type = h.wait_report("type");
        ASSERT_TRUE(type);
        EXPECT_EQ(*type, "text/html; charset=utf-8");
    });
}

// ---------------------------------------------------------------------------------------------
// The command bridge

TEST(GtkBridge, AdmittedRefusedUnknownRawAndLateCalls) {
    Harness harness;
    // Each call is awaited before the next one, so the reports arrive in order. settle turns each
    // answer into an object with ok and value, as the checks read them. The mixed call sends an
    // own "__proto__" key, which only JSON.parse can create, along with 70,000 two-byte
    // characters. The three parallel calls check that each answer reaches its own promise.
    harness.pages.add("/bridge.html", page(R"(<script>
    (async function () {
      var b = window.__quillaretBridge;
      await report('echo', await settle(b.invoke('echo', {value: 42, text: 'ä'})));
      await report('forbidden', await settle(b.invoke('forbidden', {value: 1})));
      await report('unknown', await settle(b.invoke('nope')));
      await report('failing', await settle(b.invoke('fail', {})));
      await report('raw', await settle(b.invoke('bytes', new Uint8Array([1, 2, 3]))));
      await report('raw-buffer', await settle(b.invoke('bytes', new ArrayBuffer(8))));
      await report('json', await settle(b.invoke('bytes', {a: 1})));
      await report('later', await settle(b.invoke('later', {})));
      var mixed = JSON.parse('{"__proto__": "kein Prototyp", "n": 5}');
      mixed.big = 'ä'.repeat(70000);
      var back = await settle(b.invoke('echo', mixed));
      await report('mixed', {proto: back.value.got.__proto__ === 'kein Prototyp' ? 'key' : 'lost',
                             n: back.value.got.n, big: back.value.got.big === mixed.big});
      var all = await Promise.all([b.invoke('echo', {n: 1}), b.invoke('echo', {n: 2}), b.invoke('echo', {n: 3})]);
      await report('parallel', all.map(function (r) { return r.got.n; }));
      await report('done', true);
    })();
    </script>)"));
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Brücke", true)));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "bridge.html", {0, 0}, {800, 500})));
        // Waiting for 'done' first means every other report has already arrived, so each
        // wait_report below returns at once.
        ASSERT_TRUE(h.wait_report("done"));
        auto echo = *h.wait_report("echo");
        EXPECT_EQ(echo["ok"], true);
        EXPECT_EQ(echo["value"]["got"]["value"], 42);
        EXPECT_EQ(echo["value"]["got"]["text"], "ä");
        // The echo handler answers with the arguments it got and the label of the calling web
        // view.
        EXPECT_EQ(echo["value"]["webview"], "content");
        auto forbidden = *h.wait_report("forbidden");
        EXPECT_EQ(forbidden["ok"], false);
        // A command the access list refuses gets this message. The loop below confirms it never
        // reached the handler.
        EXPECT_EQ(forbidden["value"], "Command forbidden not allowed by ACL");
        auto unknown = *h.wait_report("unknown");
        EXPECT_EQ(unknown["ok"], false);
        EXPECT_EQ(unknown["value"], "Command nope not found");
        auto failing = *h.wait_report("failing");
        EXPECT_EQ(failing["ok"], false);
        EXPECT_EQ(failing["value"], "the command failed");
        // Typed arrays and ArrayBuffers travel as raw bytes; a plain object travels as JSON. The
        // 'bytes' handler answers with which kind it received.
        EXPECT_EQ((*h.wait_report("raw"))["value"], "bytes");
        EXPECT_EQ((*h.wait_report("raw-buffer"))["value"], "bytes");
        EXPECT_EQ((*h.wait_report("json"))["value"], "json");
        // The answer to 'later' comes from a spawned task rather than from the handler's own call,
        // and still reaches the page's promise.
        EXPECT_EQ((*h.wait_report("later"))["value"], "from a task");
        EXPECT_EQ(*h.wait_report("mixed"), nlohmann::json({{"proto", "key"}, {"n", 5}, {"big", true}}));
        EXPECT_EQ(*h.wait_report("parallel"), nlohmann::json({1, 2, 3}));

        // A refused call never reached the handler; every call was judged for the page the
        // web view showed, by its labels.
        for (const SeenCall& call : h.handled()) EXPECT_NE(call.command, "forbidden");
        // A raw call reaches the handler with no JSON arguments, which is how it is told apart
        // here from the JSON call to the same command.
        bool raw_seen = false;
        for (const SeenCall& call : h.handled()) {
            if (call.command == "bytes" && !call.args) raw_seen = true;
        }
        EXPECT_TRUE(raw_seen);
        // Each authorization carries the page address and the window and web view labels of the
        // caller.
        for (const SeenCall& call : h.authorized()) {
            EXPECT_EQ(call.page, "app://localhost/bridge.html");
            EXPECT_EQ(call.window, "main");
            EXPECT_EQ(call.webview, "content");
        }
    });
}

TEST(GtkBridge, PageScriptsCannotHijackOrForgeCalls) {
    Harness harness;
    // First a direct postMessage with a guessed token. Then the page replaces JSON.stringify,
    // JSON.parse, Promise.prototype.then and postMessage, and calls the bridge again. Finally it
    // tries to overwrite and delete the bridge global. The last report goes through invoke itself,
    // as a 'report' command with a name and a value.
    harness.pages.add("/hijack.html", page(R"(<script>
    (async function () {
      var handler = window.webkit.messageHandlers.quillaretBridge;
      // Posting directly, without the bridge script's secret, is refused.
      var direct = await handler.postMessage({token: 'guess', command: 'echo', kind: 'json', args: '{"direct":1}'});
      await report('direct', direct);
      // Replacing what the bridge uses changes nothing for it.
      JSON.stringify = function () { return '"hijacked"'; };
      JSON.parse = function () { return {ok: true, value: 'forged'}; };
      Promise.prototype.then = function () { throw new Error('then replaced'); };
      handler.postMessage = function () { return 'forged'; };
      var stillWorks;
      try {
        stillWorks = await window.__quillaretBridge.invoke('echo', {value: 7});
      } catch (e) { stillWorks = 'error: ' + e; }
      window.__quillaretBridge = null;
      try { window.__quillaretBridge.invoke = null; } catch (e) {}
      delete window.__quillaretBridge;
      var frozen = typeof window.__quillaretBridge.invoke;
      window.__quillaretBridge.invoke('report', {name: 'after', value: {echo: stillWorks, frozen: frozen}});
    })();
    </script>)"));
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Brücke", true)));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "hijack.html", {0, 0}, {800, 500})));
        auto direct = h.wait_report("direct");
        ASSERT_TRUE(direct);
        // The direct postMessage answer is a JSON string, not an object, so it is parsed before
        // being read.
        auto answer = nlohmann::json::parse(direct->get<std::string>());
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["value"], "invalid bridge call");
        auto after = h.wait_report("after");
        ASSERT_TRUE(after);
        // Assigning null and deleting left the global and its invoke in place: typeof still gives
        // "function".
        EXPECT_EQ((*after)["frozen"], "function");
        // The echo call made after the builtins were replaced still carried its arguments and its
        // answer.
        EXPECT_EQ((*after)["echo"]["got"]["value"], 7);
        // The direct message's arguments held a "direct" key. Finding it in no authorization and
        // in no handler call shows the forged message went no further.
        for (const SeenCall& call : h.authorized()) {
            EXPECT_FALSE(call.command == "echo" && call.args && call.args->contains("direct"));
        }
        for (const SeenCall& call : h.handled()) {
            ASSERT_TRUE(!call.args || !call.args->contains("direct")) << "a forged call reached the handler";
        }
    });
}

TEST(GtkBridge, FramesOfAnotherOriginCannotCallAnything) {
    Harness harness;
    // The frame tries the page global of the top frame, its own, and the message handler.
    const std::string frame_script = R"(<script>
      var results = {which: WHICH};
      try { results.own = typeof window.__quillaretBridge; } catch (e) { results.own = 'error'; }
      try { top.__quillaretBridge.invoke('echo', {fromFrame: 1}); results.top = 'reached'; }
      catch (e) { results.top = 'blocked'; }
      var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillaretBridge;
      function done() { parent.postMessage(results, '*'); }
      try {
        if (!h) { results.direct = 'no handler'; done(); }
        else h.postMessage({token: '', command: 'echo', kind: 'json', args: '{"fromFrame":2}'})
          .then(function (r) { results.direct = r; done(); }, function (e) { results.direct = 'rejected ' + e; done(); });
      } catch (e) { results.direct = 'threw ' + e; done(); }
    </script>)";
    // Only the first WHICH is replaced, and the script contains exactly one.
    auto frame_for = [&](const std::string& which) {
        std::string text = frame_script;
        text.replace(text.find("WHICH"), 5, "'" + which + "'");
        return text;
    };
    nlohmann::json sources = {{"data", frame_for("data")}, {"sandboxed", frame_for("sandboxed")}};
    // Inside a script element "</script>" would end it: the sources are written with "<\/".
    std::string sources_text = sources.dump();
    // Each "</" becomes "<\/", and the search resumes at the replaced spot, where "<\" no longer
    // matches. So "</script>" becomes "<\/script>", which the page's JavaScript reads back as
    // "</script>" because "\/" is a valid escape for "/".
    for (std::size_t at = sources_text.find("</"); at != std::string::npos; at = sources_text.find("</", at)) {
        sources_text.replace(at, 2, "<\\/");
    }
    // Neither frame shares the page's origin. The data: frame has an opaque origin, and so does
    // the srcdoc frame, sandboxed with allow-scripts but not allow-same-origin. The page forwards
    // each frame's message as a 'frame' report.
    harness.pages.add("/frames.html", page(R"(<script>
      var sources = )" + sources_text + R"(;
      window.addEventListener('message', function (e) { report('frame', e.data); });
      document.addEventListener('DOMContentLoaded', function () {
        var a = document.createElement('iframe');
        a.src = 'data:text/html,' + encodeURIComponent(sources.data);
        a.onload = function () { report('frame-loaded', 'data'); };
        document.body.appendChild(a);
        var b = document.createElement('iframe');
        b.setAttribute('sandbox', 'allow-scripts');
        b.srcdoc = sources.sandboxed;
        b.onload = function () { report('frame-loaded', 'sandboxed'); };
        document.body.appendChild(b);
      });
    </script><body></body>)"));
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Rahmen", true)));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "frames.html", {0, 0}, {800, 500})));
        // If the two frame reports do not come within 20 seconds, the page errors, frame reports
        // and frame-loaded reports are printed.
        ASSERT_TRUE(Harness::wait_until([&] { return h.reports("frame").size() == 2; }, 20s))
            << nlohmann::json(h.reports("page-error")).dump() << nlohmann::json(h.reports("frame")).dump()
            << nlohmann::json(h.reports("frame-loaded")).dump();
        for (const auto& result : h.reports("frame")) {
            SCOPED_TRACE(result.dump());
            // Neither frame gets a bridge global of its own.
            EXPECT_EQ(result["own"], "undefined");
            // Reading the top frame's global from another origin throws.
            EXPECT_EQ(result["top"], "blocked");
            std::string direct = result["direct"].get<std::string>();
            // The message handler is reachable from a frame: only the native check stops it.
            if (result["which"] == "data") {
                EXPECT_NE(direct, "no handler");
            }
            // The sandboxed frame may see no handler at all. Only when one was reachable is its
            // answer checked.
            if (direct != "no handler") {
                auto answer = nlohmann::json::parse(direct);
                EXPECT_EQ(answer["ok"], false);
                EXPECT_EQ(answer["value"], "invalid bridge call");
            }
        }
        // Nothing from the frames reached the authority or the handler.
        for (const SeenCall& call : h.authorized()) EXPECT_NE(call.command, "echo");
        for (const SeenCall& call : h.handled()) EXPECT_NE(call.command, "echo");
    });
}

TEST(GtkBridge, LargePayloadPassesBothWays) {
    Harness harness;
    // 140 million characters go to native code, where the 'length' handler counts them, and then
    // 140 million come back from the 'big' handler. The string is dropped between the two calls.
    // The time for each direction is measured on the page.
    harness.pages.add("/large.html", page(R"(<script>
    (async function () {
      var b = window.__quillaretBridge;
      var text = 'x'.repeat(140000000);
      var t0 = performance.now();
      var length = await settle(b.invoke('length', {data: text}));
      var t1 = performance.now();
      text = null;
      var back = await settle(b.invoke('big', {n: 140000000}));
      var t2 = performance.now();
      await report('large', {sent: length, sentMs: t1 - t0,
                             received: back.ok ? back.value.length : back.value, receivedMs: t2 - t1});
    })();
    </script>)"));
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Groß", true)));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "large.html", {0, 0}, {800, 500})));
        // The 150 second limit leaves room for moving payloads this large in both directions.
        auto large = h.wait_report("large", 150s);
        ASSERT_TRUE(large);
        EXPECT_EQ((*large)["sent"]["ok"], true);
        EXPECT_EQ((*large)["sent"]["value"], 140000000);
        EXPECT_EQ((*large)["received"], 140000000);
        // The timings are only printed, not checked.
        std::printf("140 million characters: page to native %.0f ms, native to page %.0f ms\n",
                    (*large)["sentMs"].get<double>(), (*large)["receivedMs"].get<double>());
    });
}

// ---------------------------------------------------------------------------------------------
// Hooks

namespace {

// Collects the addresses a hook was asked about. The hooks run on the main thread while the body
// reads on its own, hence the mutex.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> urls;
    void add(std::string url) {
        std::lock_guard lock(mutex);
        urls.push_back(std::move(url));
    }
    // A substring match, so a check can name just a path or a file.
    bool saw(const std::string& part) {
        std::lock_guard lock(mutex);
        return std::any_of(urls.begin(), urls.end(),
                           [&](const std::string& u) { return u.find(part) != std::string::npos; });
    }
    // All addresses separated by spaces, for failure messages.
    std::string all() {
        std::lock_guard lock(mutex);
        std::string text;
        for (const auto& u : urls) text += u + " ";
        return text;
    }
};

}  // namespace

TEST(GtkHooks, NavigationHookSeesPageNavigationsNotShellLoads) {
    Harness harness;
    // Each route gives a status, a content type, a body and extra headers. /redirect answers 302
    // with a Location of /landing.
    HttpServer server({
        {"/redirect", {302, "text/html", "", {{"Location", "/landing"}}}},
        {"/landing", {200, "text/html; charset=utf-8", page("<script>report('landing', location.href);</script>"), {}}},
        {"/refused", {200, "text/html; charset=utf-8", page("<script>report('refused-loaded', 1);</script>"), {}}},
        {"/framed", {200, "text/html; charset=utf-8", "<p>im Rahmen</p>", {}}},
    });
    // The page navigates itself, but only after its report has been delivered, so the move is the
    // page's own navigation.
    harness.pages.add("/nav.html", page("<script>report('nav', 1).then(function () { location.href = 'app://localhost/second.html'; });</script>"));
    harness.pages.add("/second.html", page("<script>report('second', location.href);</script>"));
    harness.pages.add("/third.html", page(R"(<a id=blocked href="app://localhost/blocked.html">x</a>
      <script>report('third', location.href);</script>)"));
    harness.pages.add("/blocked.html", page("<script>report('blocked-loaded', 1);</script>"));
    // Goes where its fragment says, by itself: no click, no script from the shell.
    harness.pages.add("/auto.html", page(R"(<body><script>
      var target = decodeURIComponent(location.hash.slice(1));
      report('auto', target).then(function () {
        if (target.indexOf('frame:') === 0) {
          var f = document.createElement('iframe');
          f.src = target.slice(6);
          document.body.appendChild(f);
        } else {
          location.href = target;
        }
      });
    </script>)"));
    Recorded seen;
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        // Every byte that is not an ASCII letter or digit becomes %XX. For example, ':' (0x3A)
        // becomes "%3A" and '/' becomes "%2F". That keeps the target whole inside the fragment,
        // where the page decodes it. The byte is taken as unsigned char so UTF-8 bytes never reach
        // isalnum as negative values.
        auto go = [&](const std::string& target) {
            std::string encoded;
            for (unsigned char c : target) {
                static const char digits[] = "0123456789ABCDEF";
                if (std::isalnum(c) != 0) {
                    encoded.push_back(static_cast<char>(c));
                } else {
                    encoded += '%';
                    encoded.push_back(digits[c >> 4]);
                    encoded.push_back(digits[c & 15]);
                }
            }
            // A query of its own each time: a change of fragment alone would not load the page.
            static int loads = 0;
            // The counter is static, so each call gets a new query (?1, ?2, ...) for as long as
            // the program runs.
            auto with_fragment =
                url::Url::parse("app://localhost/auto.html?" + std::to_string(++loads) + "#" + encoded);
            // Shell loads skip the hook, so auto.html itself is never put to it; only the
            // navigation the page then starts is.
            return b.navigate("content", *with_fragment);
        };
        ASSERT_TRUE(b.create_window(main_window("Navigation", true)));
        WebviewConfig content = webview("content", "nav.html", {0, 0}, {800, 500});
        // Refuses any address containing "blocked" or "refused", and any mailto address;
        // everything else goes ahead. Every address asked about is recorded first.
        content.on_navigation = [&](const url::Url& url) {
            EXPECT_TRUE(b.is_main_thread());
            seen.add(url.str());
            return url.str().find("blocked") == std::string::npos && url.str().find("refused") == std::string::npos &&
                   url.scheme() != "mailto";
        };
        ASSERT_TRUE(b.add_webview("main", content));
        // A navigation the page starts goes to the hook; the shell's first load does not.
        ASSERT_TRUE(h.wait_report("second"));
        EXPECT_TRUE(seen.saw("app://localhost/second.html")) << seen.all();
        EXPECT_FALSE(seen.saw("nav.html")) << seen.all();

        // A load the shell asks for does not go to the hook either.
        ASSERT_TRUE(b.navigate("content", *url::Url::parse("app://localhost/third.html")));
        ASSERT_TRUE(h.wait_report("third"));
        EXPECT_FALSE(seen.saw("third.html")) << seen.all();

        // A refused link click: the hook is asked at once, and the page is not replaced.
        ASSERT_TRUE(b.eval("content", "document.getElementById('blocked').click()"));
        EXPECT_TRUE(Harness::wait_until([&] { return seen.saw("blocked.html"); }));

        // A page load over http that the page starts by itself is put to the hook when its
        // response arrives (WebKit tells the main frame's document apart only then); refused,
        // the page stays.
        ASSERT_TRUE(go(server.url("/refused")));
        // Only the hook being asked is checked here. The refused page never loading is checked
        // further down, once every step has had time to finish.
        EXPECT_TRUE(Harness::wait_until([&] { return seen.saw("/refused"); }));
        EXPECT_FALSE(seen.saw("auto.html")) << seen.all();

        // A scheme the web view cannot load is put to the hook at once.
        ASSERT_TRUE(go("mailto:info@example.org"));
        EXPECT_TRUE(Harness::wait_until([&] { return seen.saw("mailto:info@example.org"); }));

        // A subframe's load is not the hook's business.
        ASSERT_TRUE(go("frame:" + server.url("/framed")));
        // The server recording the /framed request proves the frame really loaded before the hook
        // is checked.
        EXPECT_TRUE(Harness::wait_until([&] {
            auto asked = server.requested();
            return std::find(asked.begin(), asked.end(), "/framed") != asked.end();
        }));
        // Gives a late hook call time to arrive before the check that none was made for /framed.
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(seen.saw("/framed")) << seen.all();
        // Refused navigations never ran their pages' scripts.
        EXPECT_TRUE(h.reports("blocked-loaded").empty());
        EXPECT_TRUE(h.reports("refused-loaded").empty());

        // A redirect reaches the hook with the address it ends at.
        ASSERT_TRUE(go(server.url("/redirect")));
        auto landing = h.wait_report("landing");
        ASSERT_TRUE(landing);
        // The page landed at the redirect's target.
        EXPECT_EQ(*landing, server.url("/landing"));
        EXPECT_TRUE(seen.saw(server.url("/landing"))) << seen.all();
        // Calls from the new document are judged by its own address.
        bool judged = false;
        // The landing page's report is itself a bridge call, so an authorization with the landing
        // address shows calls are judged by the new document.
        for (const SeenCall& call : h.authorized()) {
            if (call.page == server.url("/landing")) judged = true;
        }
        EXPECT_TRUE(judged);
    });
}

TEST(GtkHooks, NewWindowRequestBecomesARelatedChildWindow) {
    Harness harness;
    harness.pages.add("/opener.html", page("<script>report('opener', 1);</script>"));
    harness.pages.add("/child.html", page(R"(<script>
      report('child', {href: location.href, opener: !!window.opener, width: window.innerWidth, height: window.innerHeight});
    </script>)"));
    Recorded asked;
    Recorded child_navigations;
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Hauptfenster", true)));
        WebviewConfig content = webview("content", "opener.html", {0, 0}, {800, 500});
        // Denies any address without "child". Otherwise it opens a window labelled child-1 whose
        // position and size come from the page's window.open features, with a web view related to
        // the opener. The name given in the create answer ties the page's new window to that view.
        content.on_new_window = [&](const url::Url& url, platform::WindowFeatures features) {
            asked.add(url.str());
            if (url.str().find("child") == std::string::npos) return platform::NewWindowAnswer::deny();
            EXPECT_TRUE(b.is_main_thread());
            WindowConfig window;
            window.label = "child-1";
            window.title = "Kindfenster";
            window.position = features.position;
            window.inner_size = features.size;
            WebviewConfig view;
            view.label = "child-1";
            view.url = WebviewUrl::external(url.str());
            view.related = features.related;
            view.on_navigation = [&](const url::Url& target) {
                child_navigations.add(target.str());
                return true;
            };
            auto created = b.create_webview_window(window, view);
            EXPECT_TRUE(created) << (created ? "" : created.error().message);
            return created ? platform::NewWindowAnswer::create("child-1") : platform::NewWindowAnswer::deny();
        };
        ASSERT_TRUE(b.add_webview("main", content));
        ASSERT_TRUE(h.wait_report("opener"));
        // Asks for 420x310 in the feature string and reports whether window.open returned a
        // window.
        ASSERT_TRUE(b.eval("content", "window.__w = window.open('app://localhost/child.html', '_blank', "
                                      "'width=420,height=310'); report('opened', window.__w !== null);"));
        auto opened = h.wait_report("opened");
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, true);
        auto child = h.wait_report("child");
        ASSERT_TRUE(child);
        EXPECT_EQ((*child)["href"], "app://localhost/child.html");
        // The child page sees window.opener set.
        EXPECT_EQ((*child)["opener"], true);
        EXPECT_TRUE(b.has_window("child-1"));
        EXPECT_TRUE(b.has_webview("child-1"));
        // The page's requested size is the child window's inner size.
        EXPECT_TRUE(Harness::wait_until([&] { return *b.inner_size("child-1") == PhysicalSize{420, 310}; }))
            << b.inner_size("child-1")->width << "x" << b.inner_size("child-1")->height;
        // The child's calls are its own: its labels, its page.
        bool from_child = false;
        for (const SeenCall& call : h.authorized()) {
            if (call.webview == "child-1") {
                from_child = true;
                EXPECT_EQ(call.window, "child-1");
                EXPECT_EQ(call.page, "app://localhost/child.html");
            }
        }
        // Navigates the child and then waits 1.5 seconds, so its calls are in the authorization
        // list before it is printed on failure.
        ASSERT_TRUE(b.navigate("child-1", *url::Url::parse("app://localhost/child.html?second")));
        std::this_thread::sleep_for(1500ms);
        std::string calls;
        for (const SeenCall& call : h.authorized()) calls += call.command + "@" + call.webview + "/" + call.window + ":" + call.page + " ";
        EXPECT_TRUE(from_child) << calls;
        // Its first page is the shell's load, not a navigation of the page.
        EXPECT_FALSE(child_navigations.saw("child.html")) << child_navigations.all();

        // A denied request gives the page no window.
        ASSERT_TRUE(b.eval("content", "report('denied', window.open('app://localhost/other.html') === null);"));
        auto denied = h.wait_report("denied");
        ASSERT_TRUE(denied);
        EXPECT_EQ(*denied, true);
        EXPECT_TRUE(asked.saw("other.html"));
        EXPECT_FALSE(b.has_window("other"));

        // The page may close the window it opened.
        ASSERT_TRUE(b.eval("content", "window.__w.close();"));
        EXPECT_TRUE(Harness::wait_until([&] { return !b.has_window("child-1"); }));
        EXPECT_TRUE(b.has_window("main"));
    });
}

TEST(GtkHooks, DownloadsAreRequestedAndFinishOnce) {
    Harness harness;
    HttpServer server({
        {"/file.txt", {200, "text/plain", "hallo download", {{"Content-Disposition", "attachment; filename=\"bericht.txt\""}}}},
        {"/refuse.txt", {200, "text/plain", "nein", {{"Content-Disposition", "attachment; filename=\"nein.txt\""}}}},
    });
    harness.pages.add("/downloads.html", page("<script>report('ready', 1);</script>"));
    // A staging folder named after the process id, so parallel runs do not collide.
    std::filesystem::path staging = std::filesystem::temp_directory_path() / ("gtk-downloads-" + std::to_string(getpid()));
    std::filesystem::create_directories(staging);
    std::mutex mutex;
    std::vector<platform::DownloadRequested> requested;
    std::vector<platform::DownloadFinished> finished;
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Downloads", true)));
        WebviewConfig content = webview("content", "downloads.html", {0, 0}, {800, 500});
        // A DownloadRequested event can be refused by returning false, or given a destination to
        // write to. Any other event is taken as DownloadFinished. The handler runs on the main
        // thread.
        content.on_download = [&](platform::DownloadEvent& event) {
            EXPECT_TRUE(b.is_main_thread());
            std::lock_guard lock(mutex);
            if (auto* request = std::get_if<platform::DownloadRequested>(&event)) {
                requested.push_back(*request);
                if (request->url.find("refuse") != std::string::npos) return false;
                request->destination = staging / "staged-bericht.txt";
                return true;
            }
            finished.push_back(std::get<platform::DownloadFinished>(event));
            return true;
        };
        ASSERT_TRUE(b.add_webview("main", content));
        ASSERT_TRUE(h.wait_report("ready"));
        // Navigating to an attachment starts a download instead of a page load.
        ASSERT_TRUE(b.eval("content", "location.href = '" + server.url("/file.txt") + "'"));
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return !finished.empty();
        }, 20s));
        ASSERT_TRUE(b.eval("content", "location.href = '" + server.url("/refuse.txt") + "'"));
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return requested.size() == 2;
        }));
        // Gives a refused download time to produce a Finished event if it were going to, so the
        // count of one below means something.
        std::this_thread::sleep_for(1s);
    });
    // The loop has ended, but the lock still orders these reads after the last callback's writes.
    std::lock_guard lock(mutex);
    ASSERT_EQ(requested.size(), 2u);
    EXPECT_EQ(requested[0].url, server.url("/file.txt"));
    EXPECT_EQ(requested[1].url, server.url("/refuse.txt"));
    // The refused request still proposed a destination named from its Content-Disposition.
    EXPECT_EQ(requested[1].destination.filename(), "nein.txt");
    ASSERT_EQ(finished.size(), 1u) << "once for the download that went ahead, never for the refused one";
    EXPECT_EQ(finished[0].url, server.url("/file.txt"));
    EXPECT_TRUE(finished[0].success);
    ASSERT_TRUE(finished[0].path);
    EXPECT_EQ(*finished[0].path, staging / "staged-bericht.txt");
    std::ifstream file(staging / "staged-bericht.txt");
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "hallo download");
    // The refused file was never written to the staging folder.
    EXPECT_FALSE(std::filesystem::exists(staging / "nein.txt"));
    std::filesystem::remove_all(staging);
}

TEST(GtkHooks, ProposedDownloadPathLiesInAPrivateFolder) {
    Harness harness;
    // The attachment's name tries to climb out of the download folder.
    HttpServer server({
        {"/file.txt", {200, "text/plain", "privat", {{"Content-Disposition", "attachment; filename=\"../../evil.txt\""}}}},
    });
    harness.pages.add("/downloads.html", page("<script>report('ready', 1);</script>"));
    std::mutex mutex;
    std::optional<platform::DownloadRequested> requested;
    std::optional<platform::DownloadFinished> finished;
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Downloads", true)));
        WebviewConfig content = webview("content", "downloads.html", {0, 0}, {800, 500});
        content.on_download = [&](platform::DownloadEvent& event) {
            std::lock_guard lock(mutex);
            if (auto* request = std::get_if<platform::DownloadRequested>(&event)) {
                requested = *request;
            } else {
                finished = std::get<platform::DownloadFinished>(event);
            }
            return true;  // the proposed path stands
        };
        ASSERT_TRUE(b.add_webview("main", content));
        ASSERT_TRUE(h.wait_report("ready"));
        ASSERT_TRUE(b.eval("content", "location.href = '" + server.url("/file.txt") + "'"));
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return finished.has_value();
        }, 20s));
    });
    std::lock_guard lock(mutex);
    ASSERT_TRUE(requested);
    // The proposed destination is a file in its own folder, directly under the temp directory. Its
    // name contains no '/' and is not "..". lstat checks the folder itself rather than a symlink
    // target; its mode must be 0700.
    std::filesystem::path folder = requested->destination.parent_path();
    EXPECT_EQ(folder.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_EQ(requested->destination.filename().string().find('/'), std::string::npos);
    EXPECT_NE(requested->destination.filename(), "..");
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_TRUE(finished && finished->success && finished->path);
    EXPECT_EQ(*finished->path, requested->destination);
    EXPECT_TRUE(std::filesystem::exists(requested->destination));
    // The folder was created by the backend, so it is removed here along with the file in it.
    std::filesystem::remove_all(folder);
}

// ---------------------------------------------------------------------------------------------
// The run: setup, threads, the end of the loop

namespace {

// The program's own path, for starting itself as a child process. On error the result is empty.
std::string self_path() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// Set only by the parent tests below. Without it, each GtkChild test skips.
bool child_mode() { return std::getenv("QUILLARET_GTK_CHILD") != nullptr; }

}  // namespace

TEST(GtkLifecycle, SetupRunsOnceOnTheMainThreadBeforeReady) {
    Harness harness;
    std::vector<std::string> order;
    // Records which thread setup ran on and whether any run event had arrived yet. Both must hold
    // at the moment setup is called.
    harness.config.setup = [&](platform::App& app) -> platform::Result<void> {
        order.push_back(app.backend().is_main_thread() ? "setup on main" : "setup elsewhere");
        order.push_back(harness.run_events.empty() ? "before ready" : "after ready");
        return {};
    };
    harness.run([](Harness&) {});
    EXPECT_EQ(order, (std::vector<std::string>{"setup on main", "before ready"}));
    // An empty body still gives exactly ready and then exit.
    EXPECT_EQ(harness.run_events,
              (std::vector<platform::RunEvent>{platform::RunEvent::ready, platform::RunEvent::exit}));
}

TEST(GtkLifecycle, WorkQueuedBeforeTheLoopRunsAfterSetup) {
    Harness harness;
    std::vector<std::string> order;
    harness.config.setup = [&](platform::App&) -> platform::Result<void> {
        order.push_back("setup");
        return {};
    };
    // Build first, queue, then run: the queued work must wait for setup and ready.
    harness.config.pages = harness.pages.table();
    ASSERT_TRUE(harness.backend->build(harness.app, harness.config));
    // Work posted after build but before run is held until setup has run and ready has been
    // delivered.
    ASSERT_TRUE(harness.backend->post_to_main([&] { order.push_back("posted"); }));
    int status = harness.backend->run(harness.app, [&](platform::App&, platform::RunEvent event) {
        if (event == platform::RunEvent::ready) {
            order.push_back("ready");
            // Exit is asked for inside the ready handler, yet the posted work still runs before
            // the exit event, as the expected order shows.
            harness.backend->request_exit(0);
        }
        if (event == platform::RunEvent::exit) order.push_back("exit");
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready", "posted", "exit"}));
    // Once the loop has ended, posting is refused.
    EXPECT_FALSE(harness.backend->post_to_main([] {})) << "the loop has ended";
}

TEST(GtkLifecycle, OperationsFromOtherThreadsRunOnTheMainThread) {
    Harness harness;
    std::atomic<bool> posted_on_main{false};
    std::atomic<bool> task_off_main{false};
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        // The body's thread is not the main thread, even though windows can be created from it.
        EXPECT_FALSE(b.is_main_thread());
        ASSERT_TRUE(b.create_window(main_window("Fäden", true)));
        EXPECT_TRUE(b.has_window("main"));
        ASSERT_TRUE(b.post_to_main([&] { posted_on_main = b.is_main_thread(); }));
        b.spawn([&] { task_off_main = !b.is_main_thread(); });
        EXPECT_TRUE(Harness::wait_until([&] { return posted_on_main && task_off_main; }));
        // Many threads at once: every call answered, none lost.
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        // Eight threads making 50 calls each gives 400 calls, and every one must be answered.
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                for (int j = 0; j < 50; ++j) {
                    if (b.inner_size("main")) ++answered;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(answered.load(), 400);
    });
    // After the loop: calls from other threads fail at once instead of waiting forever.
    std::optional<platform::Result<PhysicalSize>> late;
    bool has = true;
    // The late calls are made from a thread of their own, as a worker would make them after the
    // loop.
    std::thread([&] {
        late = harness.backend->inner_size("main");
        has = harness.backend->has_window("main");
    }).join();
    ASSERT_TRUE(late);
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().message, "the event loop has ended");
    EXPECT_FALSE(has);
    EXPECT_FALSE(harness.backend->post_to_main([] {}));
}

TEST(GtkLifecycle, ClosingTheLastWindowEndsTheRun) {
    std::mutex mutex;
    std::vector<std::string> events;
    Harness harness;
    // The harness does not end the loop after the body, so only closing the last window can end
    // this run.
    harness.body_ends_loop = false;
    // The label is copied into the handler. The handler outlives this call, so a reference to
    // window would dangle.
    auto recorder = [&](std::string window) {
        return [&, window](const platform::WindowEvent& event) {
            std::lock_guard lock(mutex);
            if (std::holds_alternative<platform::WindowCloseRequested>(event)) events.push_back(window + " close");
            if (std::holds_alternative<platform::WindowDestroyed>(event)) events.push_back(window + " destroyed");
        };
    };
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Erstes Fenster", true)));
        WindowConfig second = main_window("Zweites Fenster", true);
        second.label = "second";
        ASSERT_TRUE(b.create_window(second));
        ASSERT_TRUE(b.set_window_event_handler("main", recorder("main")));
        ASSERT_TRUE(b.set_window_event_handler("second", recorder("second")));
        // wmctrl can close only mapped windows, so both must be visible first. Up to 30 seconds
        // are allowed.
        ASSERT_TRUE(Harness::wait_until([] {
            return !run_command("xdotool search --onlyvisible --name '^Zweites Fenster$'").empty() &&
                   !run_command("xdotool search --onlyvisible --name '^Erstes Fenster$'").empty();
        }, 30s));
        // Closed as a user closes it, through the window manager.
        run_command("wmctrl -c 'Zweites Fenster'");
        ASSERT_TRUE(Harness::wait_until([&] { return !b.has_window("second"); }));
        EXPECT_TRUE(b.has_window("main"));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(events, (std::vector<std::string>{"second close", "second destroyed"}));
        }
        // With one window still open the loop runs on and still takes posted work.
        EXPECT_TRUE(b.post_to_main([] {})) << "one window is still open";
        run_command("wmctrl -c 'Erstes Fenster'");
    });
    EXPECT_EQ(harness.run_status, 0);
    // Closing the last window adds exit_requested between ready and exit.
    EXPECT_EQ(harness.run_events, (std::vector<platform::RunEvent>{platform::RunEvent::ready,
                                                                    platform::RunEvent::exit_requested,
                                                                    platform::RunEvent::exit}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"second close", "second destroyed", "main close", "main destroyed"}));
}

TEST(GtkLifecycle, RequestExitEndsTheRunWithItsStatus) {
    Harness harness;
    harness.body_ends_loop = false;
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Ende", true)));
        // request_exit ends the run with 7 and no exit_requested event, unlike closing the last
        // window.
        h.backend->request_exit(7);
    });
    EXPECT_EQ(harness.run_status, 7);
    EXPECT_EQ(harness.run_events,
              (std::vector<platform::RunEvent>{platform::RunEvent::ready, platform::RunEvent::exit}));
}

TEST(GtkChild, SetupFails) {
    if (!child_mode()) GTEST_SKIP() << "started by GtkLifecycle.SetupErrorEndsTheProcessWith101";
    Harness harness;
    harness.config.setup = [](platform::App&) -> platform::Result<void> { return platform::fail("Kaputt"); };
    harness.run([](Harness&) {});
    // Exit status 3 would show that harness.run returned, which the parent test does not expect.
    std::_Exit(3);  // never reached: a failed setup ends the process
}

TEST(GtkLifecycle, SetupErrorEndsTheProcessWith101) {
    int status = 0;
    // The redirections apply left to right: stderr goes to the captured pipe, then stdout goes to
    // /dev/null, so err holds only the child's error output.
    std::string err = run_command("QUILLARET_GTK_CHILD=1 '" + self_path() +
                                      "' --gtest_filter=GtkChild.SetupFails 2>&1 1>/dev/null",
                                  &status);
    EXPECT_EQ(status, 101);
    EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: Kaputt\n"), std::string::npos) << err;
}

TEST(GtkChild, SecondInstance) {
    if (!child_mode()) GTEST_SKIP() << "started by GtkLifecycle.SecondLaunchHandsOverAndEnds";
    Harness harness;
    // The identifier comes from the parent, so this process finds the parent as its first
    // instance.
    harness.config.identifier = std::getenv("QUILLARET_GTK_ID");
    harness.config.services.emplace_back(platform::SingleInstanceService{
        [](platform::App&, std::vector<std::string>, std::string) {}});
    harness.run([](Harness&) {});
    // A status of 3 would show the run returned; the parent expects 0 from the hand-over.
    std::_Exit(3);  // never reached: the first instance took the arguments
}

TEST(GtkLifecycle, SecondLaunchHandsOverAndEnds) {
    Harness harness;
    // An identifier with the process id, unique to this run.
    const std::string id = "com.quillaret.gtktest.single" + std::to_string(getpid());
    std::filesystem::path runtime = std::filesystem::temp_directory_path() / ("gtk-runtime-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    // XDG_RUNTIME_DIR points at a private folder (owner only), set before the child is started so
    // the child inherits it.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The child is started from this folder, and the handler must report it as the caller's
    // working directory.
    std::filesystem::path workdir = std::filesystem::temp_directory_path() / ("gtk-cwd-" + std::to_string(getpid()));
    std::filesystem::create_directories(workdir);
    harness.config.identifier = id;
    std::mutex mutex;
    std::optional<std::pair<std::vector<std::string>, std::string>> received;
    bool on_main = true;
    bool saw_window = false;
    harness.config.services.emplace_back(platform::SingleInstanceService{
        [&](platform::App& app, std::vector<std::string> args, std::string cwd) {
            bool main_thread = app.backend().is_main_thread();
            bool window = app.backend().has_window("main");  // carried out on the main thread
            std::lock_guard lock(mutex);
            received.emplace(std::move(args), std::move(cwd));
            on_main = main_thread;
            saw_window = window;
        }});
    harness.run([&](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Erste Instanz", true)));
        int status = -1;
        std::string output = run_command("cd '" + workdir.string() + "' && QUILLARET_GTK_CHILD=1 QUILLARET_GTK_ID=" + id +
                                             " '" + self_path() +
                                             "' --gtest_filter=GtkChild.SecondInstance quillaret://projekte/7 2>&1",
                                         &status);
        EXPECT_EQ(status, 0) << output;
        EXPECT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return received.has_value();
        }));
    });
    std::lock_guard lock(mutex);
    ASSERT_TRUE(received);
    const auto& [args, cwd] = *received;
    // At least the program path, the gtest filter and the URL.
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], self_path());
    EXPECT_EQ(args.back(), "quillaret://projekte/7");
    EXPECT_EQ(cwd, workdir.string());
    EXPECT_FALSE(on_main) << "the second-launch handler runs on the listener's thread";
    EXPECT_TRUE(saw_window);
    std::filesystem::remove_all(workdir);
    std::filesystem::remove_all(runtime);
}

TEST(GtkChild, LaunchUrls) {
    if (!child_mode()) GTEST_SKIP() << "started by GtkLifecycle.LaunchUrlsAreTheArgumentsOfTheScheme";
    Harness harness;
    // Accepts launch arguments with the scheme "quillaret". The child prints what it found after
    // "URLS:" for the parent to parse.
    harness.config.services.emplace_back(platform::DeepLinkService{{"quillaret"}});
    harness.run([](Harness& h) {
        auto urls = h.backend->launch_urls();
        std::printf("URLS:%s\n", urls ? nlohmann::json(*urls).dump().c_str() : "error");
        std::fflush(stdout);
    });
}

TEST(GtkLifecycle, LaunchUrlsAreTheArgumentsOfTheScheme) {
    int status = -1;
    // Four arguments: two with the scheme in different cases, one https address and one plain text
    // with a space. Only the two with the scheme may come back, in the order given, so the scheme
    // matches regardless of case.
    std::string output = run_command("QUILLARET_GTK_CHILD=1 '" + self_path() +
                                         "' --gtest_filter=GtkChild.LaunchUrls quillaret://a/b https://example.org/ "
                                         "QUILLARET://Zeit 'kein link' 2>/dev/null",
                                     &status);
    EXPECT_EQ(status, 0);
    auto at = output.find("URLS:");
    ASSERT_NE(at, std::string::npos) << output;
    // Skips the five characters of "URLS:" and takes the rest of that line.
    auto urls = nlohmann::json::parse(output.substr(at + 5, output.find('\n', at) - at - 5));
    EXPECT_EQ(urls, nlohmann::json({"quillaret://a/b", "QUILLARET://Zeit"}));
}

// ---------------------------------------------------------------------------------------------
// Menus and the save dialog

TEST(GtkMenu, AcceleratorsReachTheHandlerAndCloseWindowCloses) {
    std::mutex mutex;
    std::vector<std::string> ids;
    bool on_main = false;
    std::atomic<bool> close_requested{false};
    Harness harness;
    // The loop is ended by ctrl+w closing the only window, not by the harness.
    harness.body_ends_loop = false;
    harness.pages.add("/menu.html", page("<input id=field autofocus><script>report('ready', 1);</script>"));
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        platform::MenuBar bar;
        bar.menus.push_back({"quillaret", {platform::MenuItem::predefined(platform::PredefinedMenuItem::about, "Über quillaret"),
                                           platform::MenuItem::separator(),
                                           platform::MenuItem::predefined(platform::PredefinedMenuItem::quit, "quillaret beenden")}});
        // CmdOrCtrl maps to Ctrl here, as the key presses below show.
        bar.menus.push_back({"Ablage", {platform::MenuItem::custom("print_native", "Drucken…", "CmdOrCtrl+P"),
                                        platform::MenuItem::separator(),
                                        platform::MenuItem::predefined(platform::PredefinedMenuItem::close_window, "Fenster schließen")}});
        bar.menus.push_back({"Darstellung", {platform::MenuItem::custom("nav_home", "Startseite", "CmdOrCtrl+Shift+H")}});
        ASSERT_TRUE(b.set_menu_bar(bar, [&](std::string_view id) {
            std::lock_guard lock(mutex);
            ids.emplace_back(id);
            on_main = b.is_main_thread();
        }));
        platform::MenuBar broken;
        // An accelerator with an unknown key makes the whole bar fail. The earlier bar stays,
        // since its accelerators still reach the handler below.
        broken.menus.push_back({"X", {platform::MenuItem::custom("x", "X", "CmdOrCtrl+Nonsense")}});
        EXPECT_FALSE(b.set_menu_bar(broken, nullptr));

        ASSERT_TRUE(b.create_window(main_window("Menütest", true)));
        ASSERT_TRUE(b.set_window_event_handler("main", [&](const platform::WindowEvent& event) {
            if (std::holds_alternative<platform::WindowCloseRequested>(event)) close_requested = true;
        }));
        ASSERT_TRUE(b.add_webview("main", webview("content", "menu.html", {0, 0}, {800, 500})));
        ASSERT_TRUE(h.wait_report("ready"));
        // The window is activated and the command waits until it is, so the keys below go to it.
        run_command("xdotool search --onlyvisible --name '^Menütest$' windowactivate --sync");
        run_command("xdotool key --clearmodifiers ctrl+p");
        EXPECT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return std::find(ids.begin(), ids.end(), "print_native") != ids.end();
        }));
        run_command("xdotool key --clearmodifiers ctrl+shift+h");
        EXPECT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return std::find(ids.begin(), ids.end(), "nav_home") != ids.end();
        }));
        // The predefined Close Window item closes the window as the user would.
        run_command("xdotool key --clearmodifiers ctrl+w");
    });
    EXPECT_TRUE(close_requested.load());
    EXPECT_EQ(harness.run_status, 0);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(on_main);
    // Only the two custom items were reported, in the order pressed.
    EXPECT_EQ(ids, (std::vector<std::string>{"print_native", "nav_home"}));
}

TEST(GtkSaveDialog, AnswersOnAThreadOfItsOwnOrNotAtAll) {
    Harness harness;
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("gtk-save-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // The process's working directory moves to a fresh folder for the dialog.
    ASSERT_EQ(chdir(folder.c_str()), 0);
    std::mutex mutex;
    std::vector<std::optional<std::filesystem::path>> answers;
    std::vector<bool> on_main;
    auto callback = [&](std::optional<std::filesystem::path> choice) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(choice));
        on_main.push_back(harness.backend->is_main_thread());
    };
    // This test opens no window of its own, so the only visible window of the program's class is
    // the dialog. Only the first id is kept.
    auto dialog_window = [] {
        std::string ids = run_command("xdotool search --onlyvisible --class gtk_window_tests 2>/dev/null");
        return ids.substr(0, ids.find('\n'));
    };
    harness.run([&](Harness& h) {
        h.backend->show_save_dialog("Monatsbericht.pdf", callback);
        std::string window;
        // The id is stored inside the lambda so it can be used after the wait.
        ASSERT_TRUE(Harness::wait_until([&] { return !(window = dialog_window()).empty(); }));
        run_command("xdotool windowactivate --sync " + window + " 2>/dev/null");
        std::this_thread::sleep_for(300ms);
        // Return accepts the suggested name.
        run_command("xdotool key --clearmodifiers Return");
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return answers.size() == 1;
        }));
        // The first dialog must be gone, or the next search could return it instead of the second
        // one.
        ASSERT_TRUE(Harness::wait_until([&] { return dialog_window().empty(); }));

        h.backend->show_save_dialog("Abbruch.pdf", callback);
        ASSERT_TRUE(Harness::wait_until([&] { return !(window = dialog_window()).empty(); }));
        run_command("xdotool windowactivate --sync " + window + " 2>/dev/null");
        std::this_thread::sleep_for(300ms);
        // Escape cancels the dialog, which answers with no path.
        run_command("xdotool key --clearmodifiers Escape");
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return answers.size() == 2;
        }));
    });
    // After the loop has ended the request cannot be posted: the callback is dropped unrun.
    harness.backend->show_save_dialog("Zu spät.pdf", callback);
    // Gives a callback time to arrive, so the count below proves it was dropped.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(answers[0]->filename(), "Monatsbericht.pdf");
    EXPECT_TRUE(answers[0]->is_absolute());
    EXPECT_FALSE(answers[1]);
    // Both answers came off the main thread.
    EXPECT_EQ(on_main, (std::vector<bool>{false, false}));
    std::filesystem::remove_all(folder);
}

TEST(GtkWebview, EachViewRunsOnlyItsOwnInitializationScript) {
    Harness harness;
    // Each page reports under its own title whether either view's initialization script ran in it.
    const std::string probe = page(R"(<script>
      report(document.title, {content: window.__contentScript === true, titlebar: window.__titlebarScript === true});
    </script>)");
    harness.pages.add("/titlebar.html", "<title>titlebar</title>" + probe);
    harness.pages.add("/content.html", "<title>content</title>" + probe);
    harness.run([](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Skripte", true)));
        WebviewConfig titlebar = webview("titlebar", "titlebar.html", {0, 0}, {800, 40});
        titlebar.initialization_script = "window.__titlebarScript = true;";
        WebviewConfig content = webview("content", "content.html", {0, 40}, {800, 460});
        content.initialization_script = "window.__contentScript = true;";
        ASSERT_TRUE(b.add_webview("main", titlebar));
        ASSERT_TRUE(b.add_webview("main", content));
        auto in_titlebar = h.wait_report("titlebar");
        auto in_content = h.wait_report("content");
        ASSERT_TRUE(in_titlebar);
        ASSERT_TRUE(in_content);
        EXPECT_EQ(*in_titlebar, nlohmann::json({{"content", false}, {"titlebar", true}}));
        EXPECT_EQ(*in_content, nlohmann::json({{"content", true}, {"titlebar", false}}));
        // And each view's calls are its own.
        for (const SeenCall& call : h.authorized()) {
            // The view labels match the file names, so each call's page address follows from its
            // label.
            EXPECT_EQ(call.page, "app://localhost/" + call.webview + ".html");
        }
    });
}
