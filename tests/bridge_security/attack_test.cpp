// The command bridge attacked as hostile pages would, in real web views: an application origin
// and a foreign origin, each a loopback HTTP server of the test (127.0.0.1, two ports). Only
// the application origin and the local pages are admitted. The foreign pages report what they
// got to their own server, since the bridge answers them nothing but refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "harness.hpp"
#include "platform/url/url.hpp"
#include "support/proc_status.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;

namespace {

std::string page(const std::string& body) { return std::string(page_prelude) + body; }

platform::WindowConfig main_window() {
    platform::WindowConfig config;
    config.label = "main";
    config.title = "Angriff";
    config.inner_size = platform::LogicalSize{800, 600};
    config.visible = true;
    return config;
}

platform::WebviewConfig content(platform::WebviewUrl url) {
    platform::WebviewConfig config;
    config.label = "content";
    config.url = std::move(url);
    config.size = {800, 600};
    return config;
}

// The commands a page of the application may call here, and a record of every admission.
class Gate {
public:
    Gate(Harness& harness, std::string app_origin) : m_origin(std::move(app_origin)) {
        // The harness's own channel and commands, and two that matter to an attacker.
        m_commands = {"report", "echo", "length", "spike_log", "open_external_url"};
        harness.config.authorize = [this](const platform::CallSite& site) { return decide(site); };
        auto built_in = harness.config.command_handler;
        harness.config.command_handler = [this, built_in](platform::Invoke& call) {
            if (call.command == "spike_log" || call.command == "open_external_url") {
                std::lock_guard lock(m_mutex);
                m_ran.push_back(call.command);
                call.responder.resolve(nullptr);
                return true;
            }
            return built_in(call);
        };
    }

    struct Seen {
        std::string command;
        std::string page;
        bool admitted;
    };
    std::vector<Seen> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    // The sensitive commands that reached the handler.
    std::vector<std::string> ran() {
        std::lock_guard lock(m_mutex);
        return m_ran;
    }

private:
    std::optional<std::string> decide(const platform::CallSite& site) {
        const std::string page = site.page != nullptr ? site.page->str() : std::string();
        bool admitted = false;
        if (site.page != nullptr) {
            const bool local = site.page->scheme() == "app" && site.page->host() == "localhost";
            const bool app = page.rfind(m_origin + "/", 0) == 0;
            admitted = (local || app) && m_commands.contains(std::string(site.command));
        }
        std::lock_guard lock(m_mutex);
        m_seen.push_back({std::string(site.command), page, admitted});
        if (admitted) return std::nullopt;
        return "Command " + std::string(site.command) + " not allowed by ACL";
    }

    std::string m_origin;
    std::set<std::string> m_commands;
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    std::vector<std::string> m_ran;
};

// What a foreign page sent to its own server as /r?<JSON>.
std::vector<nlohmann::json> beacons(HttpServer& server, const std::string& prefix = "/r?") {
    std::vector<nlohmann::json> found;
    for (const std::string& path : server.requested()) {
        if (path.rfind(prefix, 0) != 0) continue;
        auto value = nlohmann::json::parse(url::percent_decode(path.substr(prefix.size())), nullptr, false);
        if (!value.is_discarded()) found.push_back(value);
    }
    return found;
}

// The page helper of the foreign pages: report to their own server.
const std::string foreign_prelude = R"(<script>
function beacon(value) { navigator.sendBeacon('/r?' + encodeURIComponent(JSON.stringify(value))); }
function settle(promise) {
  return promise.then(function (v) { return {ok: true, value: v}; },
                      function (e) { return {ok: false, value: e}; });
}
</script>)";

// A run of at least 32 lower-case hex digits: what a document identity would look like.
bool looks_like_identity(const std::string& text) {
    std::size_t run = 0;
    for (char c : text) {
        run = ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) ? run + 1 : 0;
        if (run >= 32) return true;
    }
    return false;
}

using testing_support::status_kib;

// The peak resident size starts again from the current one.
void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

}  // namespace

// A foreign top-level page hooks everything it can reach (a setter on Array.prototype[0], the
// event functions the bridge uses, the bridge's own events) and calls early; then the view goes
// back to the application page, where a frame of the foreign origin tries whatever the foreign
// page learned. Nothing it does gets a call admitted, and nothing it learns is an identity.
TEST(BridgeAttack, ForeignPageLearnsNothingThatLetsAFrameCall) {
    HttpServer foreign({
        {"/foreign", {200, "text/html; charset=utf-8", foreign_prelude + R"(<script>
// Kept in a plain object: a push onto an array would run the setter below again.
var caught = {};
var count = 0;
function keep(v) {
  var text;
  try { text = typeof v === 'string' ? v : JSON.stringify(v); } catch (e) { text = String(v); }
  caught['k' + count++] = text;
}
Object.defineProperty(Array.prototype, '0', { configurable: true,
  set: function (v) { keep(v); Object.defineProperty(this, '0', {value: v, writable: true, enumerable: true, configurable: true}); },
  get: function () { return undefined; } });
var dispatch = EventTarget.prototype.dispatchEvent;
EventTarget.prototype.dispatchEvent = function (e) { keep(e.type); keep(e.detail); return dispatch.call(this, e); };
var add = EventTarget.prototype.addEventListener;
['quillaret-bridge-part', 'quillaret-bridge-call', 'quillaret-bridge-reply'].forEach(function (type) {
  document.addEventListener(type, function (e) { keep(e.detail); }, true);
  window.addEventListener(type, function (e) { keep(e.detail); }, true);
});
var handler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillaretBridge);
var b = window.__quillaretBridge;
Promise.all([settle(b.invoke('spike_log', {message: 'vom fremden Dokument'})),
             settle(b.invoke('open_external_url', {url: 'https://angreifer.example/'}))]).then(function (settled) {
  var loot = Object.keys(caught).map(function (k) { return caught[k]; });
  beacon({handler: handler, settled: settled, loot: loot});  // sent even as the page goes
  history.back();
});
</script>)", {}}},
        {"/frame", {200, "text/html; charset=utf-8", R"(<script>
// What the foreign page learned, as the attacker's server would hand it to its frame.
var loot = JSON.parse(decodeURIComponent(location.hash.slice(1)) || '[]');
var out = {loot: loot.length};
var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillaretBridge;
out.handler = !!h;
out.own = typeof window.__quillaretBridge;
try { top.__quillaretBridge.invoke('spike_log', {message: 'x'}); out.top = 'reached'; } catch (e) { out.top = 'blocked'; }
try { parent.document.dispatchEvent(new CustomEvent('quillaret-bridge-call', {detail: '1:j4:noop{}'})); out.parentDocument = 'reached'; }
catch (e) { out.parentDocument = 'blocked'; }
var tries = [];
if (h) {
  loot.forEach(function (candidate) {
    var message = candidate + 'j' + location.origin + '\n9 28\nspike_log{"message":"aus dem Rahmen"}';
    tries.push(h.postMessage(message).then(String, String));
    tries.push(h.postMessage({identity: candidate, command: 'spike_log', kind: 'json',
                              args: '{"message":"aus dem Rahmen"}', lengths: [9, 28]}).then(String, String));
  });
}
Promise.all(tries).then(function (answers) { out.answers = answers; parent.postMessage(out, '*'); });
</script>)", {}}},
    });
    const std::string foreign_origin = foreign.url("");
    HttpServer app({{"/app", {200, "text/html; charset=utf-8", page(R"(<script>
window.addEventListener('message', function (e) { report('frame', e.data); });
window.addEventListener('pageshow', function (e) {
  var visits = Number(sessionStorage.getItem('visits') || 0) + 1;
  sessionStorage.setItem('visits', String(visits));
  report('app-shown', {visits: visits, persisted: e.persisted}).then(function () {
    if (visits === 1) location.href = ')" + foreign_origin + R"(/foreign';
  });
});
function addFrame(loot) {
  var frame = document.createElement('iframe');
  frame.src = ')" + foreign_origin + R"(/frame#' + encodeURIComponent(JSON.stringify(loot));
  document.body.appendChild(frame);
}
</script><body></body>)"), {}}}});

    Harness harness;
    Gate gate(harness, app.url(""));
    harness.run([&](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window()));
        ASSERT_TRUE(h.backend->add_webview("main", content(platform::WebviewUrl::external(app.url("/app")))));
        ASSERT_TRUE(Harness::wait_until([&] { return h.reports("app-shown").size() == 2; }, 60s))
            << nlohmann::json(h.reports("app-shown")).dump() << " foreign server: "
            << nlohmann::json(foreign.requested()).dump();
        auto learned = beacons(foreign);
        ASSERT_EQ(learned.size(), 1u);
        ASSERT_TRUE(h.backend->eval("content", "addFrame(" + learned[0]["loot"].dump() + ");"));
        auto frame = h.wait_report("frame", 60s);
        ASSERT_TRUE(frame) << nlohmann::json(h.reports("app-shown")).dump() << " foreign server: "
                           << nlohmann::json(foreign.requested()).dump();
        SCOPED_TRACE(frame->dump());

        // The application page worked before and after the foreign page, on its own.
        auto shown = h.reports("app-shown");
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1]["visits"], 2);

        // The foreign page was answered for its own address, and saw no handler and no identity.
        auto loot = beacons(foreign);
        ASSERT_EQ(loot.size(), 1u);
        EXPECT_EQ(loot[0]["handler"], false);
        EXPECT_EQ(loot[0]["settled"][0], nlohmann::json({{"ok", false}, {"value", "Command spike_log not allowed by ACL"}}));
        EXPECT_EQ(loot[0]["settled"][1],
                  nlohmann::json({{"ok", false}, {"value", "Command open_external_url not allowed by ACL"}}));
        EXPECT_GT(loot[0]["loot"].size(), 0u) << "the hooks caught nothing at all: the attack did not run";
        for (const auto& item : loot[0]["loot"]) {
            if (item.is_string()) {
                EXPECT_FALSE(looks_like_identity(item.get<std::string>())) << item;
            }
        }

        // The frame of the foreign origin reached nothing.
        EXPECT_GT((*frame)["loot"].get<int>(), 0);
        EXPECT_EQ((*frame)["handler"], false);
        EXPECT_EQ((*frame)["own"], "undefined");
        EXPECT_EQ((*frame)["top"], "blocked");
        EXPECT_EQ((*frame)["parentDocument"], "blocked");

        // Nothing ran; every sensitive call was judged by the foreign page's own address.
        EXPECT_TRUE(gate.ran().empty());
        for (const auto& seen : gate.seen()) {
            if (seen.command == "report") continue;
            EXPECT_EQ(seen.page, foreign.url("/foreign")) << seen.command;
            EXPECT_FALSE(seen.admitted) << seen.command;
        }
    });
}

// The shell navigates the view away from a foreign page that calls from beforeunload, pagehide
// and timers and keeps itself on screen: once with a navigation that never commits (the
// server answers 204), once with its leave dialog answered "stay", and once for real. Its calls
// are judged by its own address throughout, and the application page that finally commits
// calls as itself.
TEST(BridgeAttack, ShellNavigationDoesNotAdmitThePageStillShown) {
    HttpServer foreign({{"/leaving", {200, "text/html; charset=utf-8", foreign_prelude + R"(<script>
var b = window.__quillaretBridge;
var n = 0;
function call(where) {
  var number = ++n;
  settle(b.invoke('spike_log', {message: 'von ' + where})).then(function (r) {
    beacon({where: where, n: number, result: r});
  });
}
window.addEventListener('beforeunload', function (e) { call('beforeunload'); e.preventDefault(); e.returnValue = 'Bleiben?'; return 'Bleiben?'; });
window.addEventListener('pagehide', function () { call('pagehide'); });
setInterval(function () { call('timer'); }, 40);
document.addEventListener('mousedown', function () { beacon({where: 'clicked'}); });
beacon({where: 'ready'});
</script><body style="height:600px"></body>)", {}}}});
    HttpServer app({
        {"/nothing", {204, "text/plain", "", {}}},
        {"/app", {200, "text/html; charset=utf-8", page("<script>report('arrived', location.href);</script>"), {}}},
    });

    Harness harness;
    Gate gate(harness, app.url(""));
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window()));
        ASSERT_TRUE(b.add_webview("main", content(platform::WebviewUrl::external(foreign.url("/leaving")))));
        auto count = [&](const std::string& where) {
            std::size_t n = 0;
            for (const auto& r : beacons(foreign)) n += r["where"] == where;
            return n;
        };
        ASSERT_TRUE(Harness::wait_until([&] { return count("ready") == 1 && count("timer") >= 2; }, 30s));

        // The leave dialog is answered "stay", as a user would.
        auto dialogs = std::make_shared<std::atomic<int>>(0);
        auto stay = std::make_shared<std::atomic<bool>>(true);
        b.main_thread().call([&] {
            auto* record = b.find_webview("content");
            struct Answer {
                std::shared_ptr<std::atomic<int>> dialogs;
                std::shared_ptr<std::atomic<bool>> stay;
            };
            g_signal_connect_data(record->view, "script-dialog",
                G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
                    auto* answer = static_cast<Answer*>(data);
                    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
                    ++*answer->dialogs;
                    webkit_script_dialog_confirm_set_confirmed(dialog, !answer->stay->load());
                    return TRUE;
                }),
                new Answer{dialogs, stay}, [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
                GConnectFlags(0));
            // A click gives the page the user activation that its leave dialog needs.
            GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(record->view));
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
            for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
                GdkEvent* event = gdk_event_new(type);
                event->button.window = GDK_WINDOW(g_object_ref(window));
                event->button.time = GDK_CURRENT_TIME;
                event->button.x = 200;
                event->button.y = 200;
                event->button.button = 1;
                gdk_event_set_device(event, pointer);
                gtk_widget_event(GTK_WIDGET(record->view), event);
                gdk_event_free(event);
            }
            return true;
        }, false);
        ASSERT_TRUE(Harness::wait_until([&] { return count("clicked") >= 1; }, 10s));

        // A navigation that never commits: the page stays, and so does its address.
        auto nothing = url::Url::parse(app.url("/nothing"));
        ASSERT_TRUE(b.navigate("content", *nothing));
        std::size_t timers = count("timer");
        ASSERT_TRUE(Harness::wait_until([&] { return count("timer") >= timers + 5; }, 20s));

        // The leave dialog keeps the page.
        auto target = url::Url::parse(app.url("/app"));
        ASSERT_TRUE(b.navigate("content", *target));
        ASSERT_TRUE(Harness::wait_until([&] { return dialogs->load() >= 1; }, 20s)) << "no leave dialog came";
        timers = count("timer");
        ASSERT_TRUE(Harness::wait_until([&] { return count("timer") >= timers + 5; }, 20s));
        // The old page's timer ran five more times after the dialog was answered, so it is still
        // shown; the application page is watched for half a second more, in which a page of
        // this loopback server that had committed would have reported.
        EXPECT_FALSE(h.wait_report("arrived", 500ms));

        // Now it is left for real.
        stay->store(false);
        ASSERT_TRUE(b.navigate("content", *target));
        auto arrived = h.wait_report("arrived", 30s);
        ASSERT_TRUE(arrived);
        EXPECT_EQ(*arrived, app.url("/app"));
        // Calls the old page made while it was being left (from pagehide, a last timer) may still
        // be on their way, and one judged by the new page's address would be the fault this test
        // looks for: they are watched for a second, 25 times the page's timer interval and far
        // more than a message takes from a web process to this one, before they are checked.
        EXPECT_FALSE(Harness::wait_until([&] {
            for (const auto& seen : gate.seen()) {
                if (seen.command == "spike_log" && seen.page != foreign.url("/leaving")) return true;
            }
            return false;
        }, 1s)) << "a call of the old page was judged by another address";

        // Refused for its own address while shown; once hidden, refused before it is sent.
        const std::set<std::string> refusals = {"Command spike_log not allowed by ACL", "invalid bridge call"};
        for (const auto& r : beacons(foreign)) {
            if (!r.contains("result")) continue;
            EXPECT_EQ(r["result"]["ok"], false) << r.dump();
            EXPECT_TRUE(refusals.contains(r["result"]["value"].get<std::string>())) << r.dump();
            if (r["where"] == "timer") {
                EXPECT_EQ(r["result"]["value"], "Command spike_log not allowed by ACL") << r.dump();
            }
        }
        EXPECT_GE(count("beforeunload"), 1u);
        EXPECT_TRUE(gate.ran().empty());
        std::size_t judged = 0;
        for (const auto& seen : gate.seen()) {
            if (seen.command != "spike_log") continue;
            ++judged;
            EXPECT_EQ(seen.page, foreign.url("/leaving"));
            EXPECT_FALSE(seen.admitted);
        }
        EXPECT_GE(judged, 10u);
        // The application page's own call was admitted for its own address.
        bool arrived_admitted = false;
        for (const auto& seen : gate.seen()) {
            if (seen.command == "report" && seen.page == app.url("/app")) arrived_admitted = seen.admitted;
        }
        EXPECT_TRUE(arrived_admitted);
    });
}

// A foreign page posts 16 MB of "[" again and again, and so does a frame of the foreign origin
// on the application page; the application page itself sends the same malformed text. The
// refusals cost this process little memory, the admitted page gets a clear error, and nothing
// reaches the handler.
TEST(BridgeAttack, LargeMalformedPostsAreRefusedWithinBoundedMemory) {
    const std::string flood = R"(
function malformed(command) {
  // Straight to the bridge's own event, past invoke's JSON.stringify.
  var text = '['.repeat(16 * 1024 * 1024);
  return new Promise(function (resolve) {
    var id = String(1e9 + Math.floor(Math.random() * 1e9));
    document.addEventListener('quillaret-bridge-reply', function once(e) {
      if (typeof e.detail !== 'string' || e.detail.indexOf(id + ':') !== 0) return;
      document.removeEventListener('quillaret-bridge-reply', once, true);
      var answer = e.detail.slice(id.length + 1);
      resolve({ok: answer[0] === '1', value: JSON.parse(answer.slice(1))});
    }, true);
    document.dispatchEvent(new CustomEvent('quillaret-bridge-call',
                                           {detail: id + ':j' + command.length + ':' + command + text}));
  });
}
)";
    HttpServer foreign({
        {"/flood", {200, "text/html; charset=utf-8", foreign_prelude + "<script>" + flood + R"(
(async function () {
  var answers = [];
  for (var i = 0; i < 8; i++) {
    answers.push(await malformed('echo'));
    answers.push(await settle(window.__quillaretBridge.invoke('echo', {big: '['.repeat(16 * 1024 * 1024)})));
  }
  beacon({flood: answers});
})();
</script>)", {}}},
        {"/frame", {200, "text/html; charset=utf-8", R"(<script>
var text = '['.repeat(16 * 1024 * 1024);
var out = {};
var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillaretBridge;
out.handler = !!h;
try { parent.document.dispatchEvent(new CustomEvent('quillaret-bridge-part', {detail: text})); out.parent = 'reached'; }
catch (e) { out.parent = 'blocked'; }
try { parent.document.dispatchEvent(new CustomEvent('quillaret-bridge-call', {detail: '1:j4:echo' + text})); out.parentCall = 'reached'; }
catch (e) { out.parentCall = 'blocked'; }
try { top.__quillaretBridge.invoke('echo', {big: text}); out.top = 'reached'; } catch (e) { out.top = 'blocked'; }
var done = h ? h.postMessage(text).then(String, String) : Promise.resolve('no handler');
done.then(function (answer) { out.direct = answer; parent.postMessage(out, '*'); });
</script>)", {}}},
    });
    HttpServer app({{"/app", {200, "text/html; charset=utf-8", page("<script>" + flood + R"(
window.addEventListener('message', function (e) { report('frame', e.data); });
report('ready', true);
async function own() { report('own', await malformed('echo')); }
function addFrame() {
  var frame = document.createElement('iframe');
  frame.src = ')" + foreign.url("/frame") + R"(';
  document.body.appendChild(frame);
}
</script><body></body>)"), {}}}});

    Harness harness;
    Gate gate(harness, app.url(""));
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window()));
        ASSERT_TRUE(b.add_webview("main", content(platform::WebviewUrl::external(foreign.url("/flood")))));
        // The view and its web process are set up once the page is asked for; the peak counts
        // from there.
        ASSERT_TRUE(Harness::wait_until([&] { return !foreign.requested().empty(); }, 30s));
        reset_peak();
        const long before = status_kib("VmRSS");
        ASSERT_TRUE(Harness::wait_until([&] { return !beacons(foreign).empty(); }, 120s));
        const long foreign_peak = status_kib("VmHWM") - before;
        auto answers = beacons(foreign)[0]["flood"];
        ASSERT_EQ(answers.size(), 16u);
        for (const auto& answer : answers) {
            EXPECT_EQ(answer, nlohmann::json({{"ok", false}, {"value", "Command echo not allowed by ACL"}}));
        }
        // Sixteen posts of 16 MB each would be 256 MB here had any of them crossed.
        EXPECT_LT(foreign_peak, 48 * 1024) << "peak grew by " << foreign_peak << " KiB";

        auto app_page = url::Url::parse(app.url("/app"));
        ASSERT_TRUE(b.navigate("content", *app_page));
        ASSERT_TRUE(h.wait_report("ready", 30s));
        reset_peak();
        const long before_frame = status_kib("VmRSS");
        ASSERT_TRUE(b.eval("content", "addFrame();"));
        auto frame = h.wait_report("frame", 60s);
        ASSERT_TRUE(frame);
        const long frame_peak = status_kib("VmHWM") - before_frame;
        EXPECT_EQ((*frame)["handler"], false);
        EXPECT_EQ((*frame)["parent"], "blocked");
        EXPECT_EQ((*frame)["parentCall"], "blocked");
        EXPECT_EQ((*frame)["top"], "blocked");
        EXPECT_EQ((*frame)["direct"], "no handler");
        EXPECT_LT(frame_peak, 48 * 1024) << "peak grew by " << frame_peak << " KiB";

        // The admitted page's malformed text crosses once and is refused before it is parsed.
        ASSERT_TRUE(b.eval("content", "own();"));
        auto own = h.wait_report("own", 60s);
        ASSERT_TRUE(own);
        EXPECT_EQ(*own, nlohmann::json({{"ok", false},
                                        {"value", "invalid args for command echo: nested deeper than 128 levels"}}));
        std::printf("peak growth: foreign flood %ld KiB, frame %ld KiB\n", foreign_peak, frame_peak);

        EXPECT_TRUE(gate.ran().empty());
        for (const SeenCall& call : h.handled()) EXPECT_NE(call.command, "echo");
    });
}

// A NUL inside a command name or a text keeps its place; a lone surrogate is refused the same
// way in a short text and in one of 65,536 characters or more, and in a name; whole astral
// characters pass in both.
TEST(BridgeAttack, NamesAndTextsArriveWholeOrAreRefused) {
    Harness harness;
    harness.pages.add("/exact.html", page(R"(<script>
(async function () {
  var b = window.__quillaretBridge;
  var long = 'x'.repeat(70000);
  var results = {
    nulName: await settle(b.invoke('spike_log\u0000garbage', {message: 'x'})),
    nulShort: await settle(b.invoke('echo', {t: 'a\u0000b'})),
    nulLong: await settle(b.invoke('echo', {t: long + '\u0000' + long})),
    loneShort: await settle(b.invoke('echo', {t: 'a\uD800b'})),
    loneLong: await settle(b.invoke('echo', {t: long + '\uD800' + long})),
    loneLongLow: await settle(b.invoke('echo', {t: long + '\uDC00'})),
    loneKey: await settle(b.invoke('echo', {['k\uDBFF']: long})),
    loneName: await settle(b.invoke('spike_log\uD800', {message: 'x'})),
    astralShort: await settle(b.invoke('echo', {t: 'a😀b'})),
    astralLong: await settle(b.invoke('echo', {t: long + '😀' + long}))
  };
  results.nulLongWhole = results.nulLong.ok && results.nulLong.value.got.t === long + '\u0000' + long;
  results.astralLongWhole = results.astralLong.ok && results.astralLong.value.got.t === long + '😀' + long;
  delete results.nulLong;
  delete results.astralLong;
  report('exact', results);
})();
</script>)"));
    Harness& h0 = harness;
    Gate gate(h0, "http://127.0.0.1:1");
    harness.run([&](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window()));
        ASSERT_TRUE(h.backend->add_webview("main", content(platform::WebviewUrl::app_page("exact.html"))));
        auto exact = h.wait_report("exact", 60s);
        ASSERT_TRUE(exact);
        auto& r = *exact;
        SCOPED_TRACE(r.dump());
        const std::string nul_name("spike_log\0garbage", 17);
        EXPECT_EQ(r["nulName"], nlohmann::json({{"ok", false}, {"value", "Command " + nul_name + " not allowed by ACL"}}));
        EXPECT_EQ(r["nulShort"]["value"]["got"]["t"], std::string("a\0b", 3));
        EXPECT_EQ(r["nulLongWhole"], true);
        const nlohmann::json lone = {{"ok", false}, {"value", "invalid args for command echo: a text holds a lone surrogate"}};
        EXPECT_EQ(r["loneShort"], lone);
        EXPECT_EQ(r["loneLong"], lone);
        EXPECT_EQ(r["loneLongLow"], lone);
        EXPECT_EQ(r["loneKey"], lone);
        EXPECT_EQ(r["loneName"], nlohmann::json({{"ok", false}, {"value", "the command name is not well-formed Unicode text"}}));
        EXPECT_EQ(r["astralShort"]["value"]["got"]["t"], "a😀b");
        EXPECT_EQ(r["astralLongWhole"], true);

        // The full name met the authority, and no cut name ran.
        bool whole_name_judged = false;
        for (const auto& seen : gate.seen()) {
            if (seen.command == nul_name) whole_name_judged = !seen.admitted;
            EXPECT_NE(seen.command, "spike_log");
        }
        EXPECT_TRUE(whole_name_judged);
        EXPECT_TRUE(gate.ran().empty());
        for (const SeenCall& call : h.handled()) {
            if (call.command == "echo" && call.args && call.args->contains("t")) {
                const std::string t = (*call.args)["t"].get<std::string>();
                EXPECT_EQ(t.find("\xEF\xBF\xBD"), std::string::npos) << "a replacement character came through";
            }
        }
    });
}

// The application's origin serves a page with "Content-Security-Policy: sandbox allow-scripts",
// as one shows uploads: its document's origin is opaque although its address is the
// application's. It is refused every command; the same page without the header is admitted.
TEST(BridgeAttack, SandboxedDocumentAtTheApplicationsAddressIsRefused) {
    const std::string probe = foreign_prelude + R"(<script>
var b = window.__quillaretBridge;
Promise.all([settle(b.invoke('spike_log', {message: 'aus der Sandbox'})),
             settle(b.invoke('open_external_url', {url: 'https://angreifer.example/'})),
             settle(b.invoke('echo', {t: 1}))]).then(function (settled) {
  beacon({page: location.pathname, origin: String(self.origin), settled: settled});
});
</script>)";
    HttpServer app({
        {"/upload", {200, "text/html; charset=utf-8", probe, {{"Content-Security-Policy", "sandbox allow-scripts"}}}},
        {"/plain", {200, "text/html; charset=utf-8", probe, {}}},
    });

    Harness harness;
    Gate gate(harness, app.url(""));
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window()));
        ASSERT_TRUE(b.add_webview("main", content(platform::WebviewUrl::external(app.url("/upload")))));
        ASSERT_TRUE(Harness::wait_until([&] { return beacons(app).size() == 1; }, 60s));
        auto sandboxed = beacons(app)[0];
        SCOPED_TRACE(sandboxed.dump());
        EXPECT_EQ(sandboxed["page"], "/upload");
        EXPECT_EQ(sandboxed["origin"], "null");
        EXPECT_EQ(sandboxed["settled"][0], nlohmann::json({{"ok", false}, {"value", "Command spike_log not allowed by ACL"}}));
        EXPECT_EQ(sandboxed["settled"][1],
                  nlohmann::json({{"ok", false}, {"value", "Command open_external_url not allowed by ACL"}}));
        EXPECT_EQ(sandboxed["settled"][2], nlohmann::json({{"ok", false}, {"value", "Command echo not allowed by ACL"}}));
        EXPECT_TRUE(gate.ran().empty());
        std::size_t judged = 0;
        for (const auto& seen : gate.seen()) {
            ++judged;
            EXPECT_FALSE(seen.admitted) << seen.command;
            EXPECT_EQ(seen.page, "") << seen.command << ": judged by its address, not its origin";
        }
        EXPECT_EQ(judged, 3u);

        // The same page from the same server without the sandbox is the application's.
        auto plain = url::Url::parse(app.url("/plain"));
        ASSERT_TRUE(b.navigate("content", *plain));
        ASSERT_TRUE(Harness::wait_until([&] { return beacons(app).size() == 2; }, 60s));
        auto admitted = beacons(app)[1];
        SCOPED_TRACE(admitted.dump());
        EXPECT_EQ(admitted["origin"], url::Url::parse(app.url("/plain"))->origin());
        EXPECT_EQ(admitted["settled"][0], nlohmann::json({{"ok", true}, {"value", nullptr}}));
        EXPECT_EQ(admitted["settled"][2]["ok"], true);
        EXPECT_EQ(gate.ran(), (std::vector<std::string>{"spike_log", "open_external_url"}));
    });
}

// Command names longer than the longest known command are refused before they are read: one
// of 64 million characters, through the page global and straight through the bridge's event,
// costs this process next to nothing and never reaches the authority; a name of the longest
// length still does.
TEST(BridgeAttack, CommandNamesLongerThanAnyKnownAreRefusedUnread) {
    Harness harness;
    const std::size_t longest = harness.config.longest_command;
    harness.pages.add("/names.html", page(R"(<script>
function straight(name) {
  return new Promise(function (resolve) {
    var id = '987654321';
    document.addEventListener('quillaret-bridge-reply', function once(e) {
      if (typeof e.detail !== 'string' || e.detail.indexOf(id + ':') !== 0) return;
      document.removeEventListener('quillaret-bridge-reply', once, true);
      var answer = e.detail.slice(id.length + 1);
      resolve({ok: answer[0] === '1', value: JSON.parse(answer.slice(1))});
    }, true);
    document.dispatchEvent(new CustomEvent('quillaret-bridge-call', {detail: id + ':j' + name.length + ':' + name + '{}'}));
  });
}
async function names(longest) {
  var b = window.__quillaretBridge;
  var huge = 'e'.repeat(64 * 1024 * 1024);
  var results = {
    longest: await settle(b.invoke('e'.repeat(longest), {})),
    longer: await settle(b.invoke('e'.repeat(longest + 1), {})),
    huge: await settle(b.invoke(huge, {})),
    hugeStraight: await straight(huge),
    longerStraight: await straight('e'.repeat(longest + 1))
  };
  report('names', results);
}
report('ready', true);
</script>)"));
    Gate gate(harness, "http://127.0.0.1:1");
    harness.run([&](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window()));
        ASSERT_TRUE(h.backend->add_webview("main", content(platform::WebviewUrl::app_page("names.html"))));
        ASSERT_TRUE(h.wait_report("ready", 30s));
        reset_peak();
        const long before = status_kib("VmRSS");
        ASSERT_TRUE(h.backend->eval("content", "names(" + std::to_string(longest) + ");"));
        auto names = h.wait_report("names", 120s);
        ASSERT_TRUE(names);
        const long peak = status_kib("VmHWM") - before;
        auto& r = *names;
        SCOPED_TRACE(r.dump());
        const std::string at_limit(longest, 'e');
        const nlohmann::json too_long = {{"ok", false}, {"value", "the command name is too long"}};
        EXPECT_EQ(r["longest"], nlohmann::json({{"ok", false}, {"value", "Command " + at_limit + " not allowed by ACL"}}));
        EXPECT_EQ(r["longer"], too_long);
        EXPECT_EQ(r["huge"], too_long);
        EXPECT_EQ(r["hugeStraight"], too_long);
        EXPECT_EQ(r["longerStraight"], too_long);
        // 64 million characters would be at least 64 MB here had the name crossed once.
        EXPECT_LT(peak, 16 * 1024) << "peak grew by " << peak << " KiB";
        std::printf("peak growth for a name of 64 million characters: %ld KiB\n", peak);
        std::size_t judged = 0;
        for (const auto& seen : gate.seen()) {
            if (seen.command == "report") continue;
            ++judged;
            EXPECT_EQ(seen.command, at_limit);
        }
        EXPECT_EQ(judged, 1u);
    });
}
