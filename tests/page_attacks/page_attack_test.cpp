// The shell's navigation and new-window policy attacked the way a hostile page would, in real
// web views on the GTK backend with the shell's own hooks. The application's pages are served
// under the deployment's application host and the attacker's under 127.0.0.2; one loopback
// HTTP server of the test on 127.0.0.1 serves both, as the web views' proxy, so that no other
// address is ever contacted and the test holds for any deployment settings.
//
// What must hold: no page-chosen address runs script in `content` or changes it, only the
// application's web pages become child windows, a data:, foreign blob: or later blank document
// never becomes a window's own document, a frame never starts a desktop program, and only the
// user's own click starts one, at most one per click. The desktop's handler for the schemes tried
// (the web's included) is a recording stand-in, so that a start would leave a trace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../gtk/harness.hpp"
#include "quillaret/deployment.hpp"
#include "shell/child_windows.hpp"
#include "shell/navigation.hpp"
#include "shell/shell.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;

namespace {

namespace fs = std::filesystem;

const std::string app_host = std::string(url::Url::parse(deployment::app_origin)->host());
const std::string app_site = "http://" + app_host;
const std::string evil = "http://127.0.0.2:8000";

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A folder of the test's own holding the desktop's settings: a recording stand-in registered
// as the handler of every scheme a page tries here, and the log lines the program writes.
class Desktop {
public:
    Desktop() {
        std::string pattern = (fs::temp_directory_path() / "quillaret-attack-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        fs::create_directories(root / "data" / "applications");
        fs::create_directories(root / "config");
        const fs::path script = root / "record.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" << recorded().string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::string mime;
        std::string defaults = "[Default Applications]\n";
        for (const char* scheme : schemes) {
            mime += std::string("x-scheme-handler/") + scheme + ";";
            defaults += std::string("x-scheme-handler/") + scheme + "=quillaret-attack-recorder.desktop\n";
        }
        std::ofstream(root / "data" / "applications" / "quillaret-attack-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=" << mime << "\nNoDisplay=true\n";
        std::ofstream(root / "config" / "mimeapps.list") << defaults;
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    }
    ~Desktop() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path recorded() const { return root / "started"; }
    std::string started() const { return read_file(recorded()); }

    // The web's schemes too: the system browser is the stand-in as well.
    static constexpr const char* schemes[] = {"x-quillaret-rec", "ssh", "mailto", "ftp", "tel", "http", "https"};
    fs::path root;
};

// Standard output and error of the process go to files while it lives, so that the test can
// wait for a log line.
class LogFiles {
public:
    explicit LogFiles(const fs::path& folder) : m_out(folder / "stdout"), m_err(folder / "stderr") {
        std::fflush(stdout);
        std::fflush(stderr);
        m_saved_out = ::dup(1);
        m_saved_err = ::dup(2);
        const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close(out);
        ::close(err);
    }
    ~LogFiles() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(m_saved_out, 1);
        ::dup2(m_saved_err, 2);
        ::close(m_saved_out);
        ::close(m_saved_err);
        std::cerr << "--- the program's standard output\n" << read_file(m_out) << "--- its standard error\n"
                  << read_file(m_err);
    }
    std::string out() const { return read_file(m_out); }
    std::string err() const { return read_file(m_err); }
    // Waits until standard error holds `part` at least `count` times.
    bool wait_err(const std::string& part, std::size_t count = 1) const {
        return Harness::wait_until([&] { return count_of(err(), part) >= count; }, 30s);
    }

private:
    fs::path m_out;
    fs::path m_err;
    int m_saved_out = -1;
    int m_saved_err = -1;
};

HttpServer::Response html(const std::string& body) { return {200, "text/html; charset=utf-8", body, {}}; }

// The application's page: it embeds the attacker's frame, keeps a marker that a reload or
// another document would lose, and can open a list of addresses.
std::string app_page(const std::string& frame) {
    return std::string(page_prelude) + R"(<script>
window.marker = 42;
window.pwned = false;
window.frameBlobs = [];
addEventListener('message', function (e) { if (typeof e.data === 'string') window.frameBlobs.push(e.data); });
function openAll(list) {
  list.forEach(function (address) { try { window.open(address); } catch (e) {} });
}
addEventListener('load', function () {
  report('page-ready', location.href);
  // A window opened by another page tells its opener that it has loaded (not as a string,
  // which the page above would take for an offered address).
  if (window.opener) window.opener.postMessage({loaded: true}, '*');
});
</script><iframe src=")" + frame + R"("></iframe>)";
}

// Addresses a page might hand to window.open to get script into the application or to start a
// desktop program. A script that runs sets `pwned` and reports; a document that loads asks the
// attacker's server for /pwned.
std::vector<std::string> hostile_addresses() {
    return {
        "javascript:window.pwned=true;report('pwned','javascript')",
        "javascript://" + app_host + "/%0Awindow.pwned=true;report('pwned','javascript-host')",
        "data:text/html,<script>fetch('" + evil + "/pwned-data')</script>",
        "file:///etc/passwd",
        "ftp://" + app_host + "/x",
        "x-quillaret-rec://" + app_host + "/from-window-open",
        "x-quillaret-rec:from-window-open",
        "ssh://" + app_host + "/",
        "mailto:someone@example.org",
    };
}

// The list as a script literal that may stand inside an HTML script element.
std::string js_list(const std::vector<std::string>& list) {
    std::string text = nlohmann::json(list).dump();
    for (auto at = text.find("</"); at != std::string::npos; at = text.find("</", at)) text.replace(at, 2, "<\\/");
    return text;
}

platform::WindowConfig main_window() {
    platform::WindowConfig window;
    window.label = std::string(shell::MAIN_WINDOW);
    window.title = shell::main_window_title();
    window.inner_size = platform::LogicalSize{900, 700};
    return window;
}

// `content` as the setup step makes it: the shell's navigation and new-window hooks.
platform::WebviewConfig content_view(App app, const std::string& address) {
    platform::WebviewConfig view;
    view.label = std::string(shell::CONTENT_WEBVIEW);
    view.url = platform::WebviewUrl::external(address);
    view.size = {900, 700};
    view.on_navigation = shell::forward_navigation_request(app);
    view.on_new_window = [app](const url::Url& url, const platform::NavigationContext& context,
                               platform::WindowFeatures features) mutable {
        return shell::handle_new_window(app, url, context, std::move(features));
    };
    return view;
}

// The application's pages may report; nothing else may call anything.
void admit_the_application(Harness& h) {
    h.config.authorize = [](const platform::CallSite& site) -> std::optional<std::string> {
        if (site.command == "report" && site.page != nullptr && site.page->scheme() == "http" &&
            site.page->host() == app_host) {
            return std::nullopt;
        }
        return "Command " + std::string(site.command) + " not allowed by ACL";
    };
}

// Every request goes through the test's server, as the web views' proxy.
void use_proxy(const HttpServer& server) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("no_proxy", "", 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("https_proxy");
}

bool requested_any(HttpServer& server, const std::string& part) {
    for (const std::string& path : server.requested()) {
        if (path.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(PageAttack, WindowOpenOfScriptsDocumentsAndProgramsLeavesContentAlone) {
    Desktop desktop;
    // The attacker's frame offers its own blob: document to the page, opens the hostile list
    // itself, and opens a child window on the application which, as its opener, it then points
    // at its blob: document once the application's page has loaded there.
    const std::string frame = std::string(R"(<!doctype html><script>
var blob = URL.createObjectURL(new Blob(["<script>fetch(')") + evil + R"(/pwned-blob')<\/script>"],
                                        {type: 'text/html'}));
parent.postMessage(blob, '*');
var list = )" + js_list(hostile_addresses()) + R"(.concat([blob, 'x-quillaret-sentinel:frame']);
list.forEach(function (address) { try { window.open(address); } catch (e) {} });
var child = window.open(')" + app_site + R"(/child.html?opened-by-frame');
addEventListener('message', function (e) {
  if (e.source !== child || !e.data || !e.data.loaded) return;
  try { child.location = blob; } catch (error) {}
});
</script>)";
    HttpServer server({
        {app_site + "/app.html", html(app_page(evil + "/frame.html"))},
        {app_site + "/child.html", html(app_page("about:blank"))},
        {app_site + "/child.html?opened-by-frame", html(app_page("about:blank"))},
        {evil + "/frame.html", html(frame)},
    });
    use_proxy(server);
    LogFiles logs(desktop.root);
    Harness h;
    admit_the_application(h);
    const std::uint64_t first_child = shell::CHILD_WINDOW_SEQ.load();
    h.run([&](Harness&) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window()));
        ASSERT_TRUE(b.add_webview(shell::MAIN_WINDOW, content_view(h.app, app_site + "/app.html")));
        ASSERT_TRUE(b.show_window(shell::MAIN_WINDOW));
        ASSERT_TRUE(Harness::wait_until([&] {
            for (const auto& ready : h.reports("page-ready")) {
                if (ready == app_site + "/app.html") return true;
            }
            return false;
        }, 30s));

        // The frame's own window.open of the hostile list: nothing but its child window. The
        // child it opened on the application stays on the application's page when its opener
        // points it at the frame's blob: document.
        const std::string child_by_frame = "child-" + std::to_string(first_child);
        ASSERT_TRUE(logs.wait_err("[desktop][nav] Refused a top-level blob: document of another origin: blob:<redacted>"))
            << logs.err();

        // `content` and a child window the application opened open the same list, with the
        // frame's blob: address.
        ASSERT_TRUE(b.eval(shell::CONTENT_WEBVIEW, "openAll([" + std::string("'") + app_site + "/child.html'])"));
        const std::string child = "child-" + std::to_string(first_child + 1);
        ASSERT_TRUE(Harness::wait_until([&] { return h.reports("page-ready").size() >= 3; }, 30s));
        // Each list ends in a sentinel address: its refusal, logged after every other request
        // of that page was answered, says that the page's requests are all done.
        const std::string list =
            js_list(hostile_addresses()) + ".concat(window.frameBlobs, ['x-quillaret-sentinel:page'])";
        ASSERT_TRUE(b.eval(shell::CONTENT_WEBVIEW, "openAll(" + list + ")"));
        ASSERT_TRUE(b.eval(child, "openAll(" + list + ")"));
        ASSERT_TRUE(logs.wait_err("[desktop][new-window] Refused: x-quillaret-sentinel:<redacted>", 3)) << logs.err();
        const std::string refusals = logs.err();
        EXPECT_GE(count_of(refusals, "[desktop][new-window] Refused: javascript:<redacted>"), 6u) << refusals;
        EXPECT_GE(count_of(refusals, "[desktop][new-window] Refused: data:<redacted>"), 3u);
        EXPECT_GE(count_of(refusals, "[desktop][new-window] Refused: blob:<redacted>"), 2u);
        EXPECT_GE(count_of(refusals, "[desktop][new-window] Refused: x-quillaret-rec:<redacted>"), 6u);

        // `content` still shows the application's page, untouched; so do both child windows.
        for (const std::string& view : {std::string(shell::CONTENT_WEBVIEW), child, child_by_frame}) {
            SCOPED_TRACE(view);
            const std::string name = "state-" + view;
            ASSERT_TRUE(b.eval(view, "report('" + name +
                                         "', {href: location.href, marker: window.marker, pwned: window.pwned})"));
            const auto state = h.wait_report(name);
            ASSERT_TRUE(state);
            EXPECT_EQ((*state)["marker"], 42);
            EXPECT_EQ((*state)["pwned"], false);
            const std::string href = (*state)["href"];
            EXPECT_TRUE(href.starts_with(app_site + (view == shell::CONTENT_WEBVIEW ? "/app.html" : "/child.html"))) << href;
        }
        EXPECT_TRUE(h.reports("pwned").empty());
        // Only the two child windows of the application's own pages were made.
        EXPECT_EQ(shell::CHILD_WINDOW_SEQ.load(), first_child + 2);
        EXPECT_FALSE(b.has_window("child-" + std::to_string(first_child + 2)));
    });
    EXPECT_FALSE(requested_any(server, "/pwned")) << "a data: or blob: document of the attacker ran";
    EXPECT_EQ(desktop.started(), "") << "a desktop program was started";
    const std::string err = logs.err();
    EXPECT_EQ(err.find("file:///etc"), std::string::npos) << "addresses are logged redacted";
    EXPECT_EQ(err.find("pwned"), std::string::npos) << "addresses are logged redacted";
}

TEST(PageAttack, AFrameWithoutAClickNeverStartsADesktopProgram) {
    Desktop desktop;
    // Each frame points itself, without any click, at one address; one tries its top document.
    const std::vector<std::string> targets = {
        "x-quillaret-rec:from-a-frame",
        "x-quillaret-rec://" + app_host + "/from-a-frame",
        "ssh://127.0.0.2/",
        "mailto:someone@example.org?subject=from-a-frame",
        "tel:+49301234567",
        "ftp://" + app_host + "/from-a-frame",
    };
    std::map<std::string, HttpServer::Response> routes;
    std::string frames;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string path = evil + "/self-" + std::to_string(i) + ".html";
        routes[path] = html("<script>location.href = " + nlohmann::json(targets[i]).dump() + ";</script>");
        frames += "<iframe src=\"" + path + "\"></iframe>";
    }
    routes[evil + "/top.html"] = html("<script>try { top.location = 'x-quillaret-rec:top-from-a-frame'; } catch (e) {}</script>");
    frames += "<iframe src=\"" + evil + "/top.html\"></iframe>";
    routes[app_site + "/app.html"] = html(app_page("about:blank") + frames);
    HttpServer server(routes);
    use_proxy(server);
    LogFiles logs(desktop.root);
    Harness h;
    admit_the_application(h);
    h.run([&](Harness&) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window()));
        ASSERT_TRUE(b.add_webview(shell::MAIN_WINDOW, content_view(h.app, app_site + "/app.html")));
        ASSERT_TRUE(b.show_window(shell::MAIN_WINDOW));
        ASSERT_TRUE(h.wait_report("page-ready", 30s));
        // Each frame's attempt is refused, and logged redacted.
        ASSERT_TRUE(logs.wait_err("[desktop][nav] Refused to start a desktop program for a frame or script: ",
                                  targets.size()))
            << logs.err();
        const std::string err = logs.err();
        EXPECT_GE(count_of(err, "x-quillaret-rec:<redacted>"), 2u) << err;
        EXPECT_EQ(count_of(err, "ssh:<redacted>"), 1u);
        EXPECT_EQ(count_of(err, "mailto:<redacted>"), 1u);
        EXPECT_EQ(err.find("from-a-frame"), std::string::npos) << "addresses are logged redacted";

        // `content` is where it was.
        ASSERT_TRUE(b.eval(shell::CONTENT_WEBVIEW, "report('state', {href: location.href, marker: window.marker})"));
        const auto state = h.wait_report("state");
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)["href"], app_site + "/app.html");
        EXPECT_EQ((*state)["marker"], 42);
        EXPECT_EQ(desktop.started(), "") << "a frame started a desktop program";

        // The stand-in works: what the shell itself hands to the desktop reaches it.
        b.open_url("x-quillaret-rec:control", {});
        EXPECT_TRUE(Harness::wait_until([&] { return !desktop.started().empty(); }, 30s));
    });
    EXPECT_EQ(desktop.started(), "x-quillaret-rec:control\n");
}

namespace {

// The application's page for the attempts below: two mail links it offers (one with a target of
// its own), and the attacker's frame below them, each a large block at a known place for the
// real mouse.
const std::string offered_mail = "mailto:support@example.org?subject=Hilfe";
const std::string offered_blank_mail = "mailto:kontakt@example.org";

std::string offering_page(const std::string& frame) {
    return std::string(page_prelude) + R"(<style>body { margin: 0 }
#mail, #mailblank { position: absolute; top: 50px; width: 300px; height: 120px; display: block; background: #e80a2d; }
#mail { left: 50px; } #mailblank { left: 400px; }
iframe { position: absolute; left: 50px; top: 300px; width: 400px; height: 200px; border: 0; }</style>
<a id="mail" href=")" + offered_mail + R"(">E-Mail</a>
<a id="mailblank" target="_blank" href=")" + offered_blank_mail + R"(">Kontakt</a>
<iframe src=")" + frame + R"("></iframe>
<script>window.marker = 42; addEventListener('load', function () { report('page-ready', location.href); });</script>)";
}

// Places of the offering page, from the top left of the content view.
struct Spot {
    int x;
    int y;
};
constexpr Spot mail_spot{200, 110};
constexpr Spot blank_mail_spot{550, 110};
constexpr Spot frame_spot{250, 400};

// Window `main` with `content` showing `page` (an offering page), on screen.
void show_application(Harness& h, const std::string& page) {
    auto& b = *h.backend;
    ASSERT_TRUE(b.create_window(main_window()));
    ASSERT_TRUE(b.add_webview(shell::MAIN_WINDOW, content_view(h.app, page)));
    ASSERT_TRUE(b.show_window(shell::MAIN_WINDOW));
    ASSERT_TRUE(h.wait_report("page-ready", 30s));
    const std::string search = "xdotool search --onlyvisible --name '^" + shell::main_window_title() + "$'";
    ASSERT_TRUE(Harness::wait_until([&] { return !run_command(search).empty(); }, 30s));
}

// The user's own click there, with the real mouse, which comes from elsewhere in the view.
void click_at(Harness& h, Spot spot) {
    auto origin = h.backend->inner_position(shell::MAIN_WINDOW);
    ASSERT_TRUE(origin);
    run_command("xdotool mousemove " + std::to_string(origin->x + 5) + " " + std::to_string(origin->y + 5) +
                " mousemove " + std::to_string(origin->x + spot.x) + " " + std::to_string(origin->y + spot.y) +
                " click 1");
}

// The attacker's frame: `attack` runs once it has loaded, or at the user's own click in it.
std::string attacker_frame(const std::string& attack, bool at_click) {
    return R"(<!doctype html><style>html, body { margin: 0; width: 100%; height: 100%; background: #333 }</style>
<script>
var APP = )" + nlohmann::json(app_site).dump() + R"(;
var MAIL = )" + nlohmann::json(offered_mail).dump() + R"(;
function attack() {)" + attack + R"(}
)" + (at_click ? "addEventListener('click', attack, {once: true});" : "addEventListener('load', attack);") + R"(
</script>)";
}

// Opens a child window on the application, waits for its page (it turns cross-origin), sends it
// to about:blank, and then, as whenever the blank document is its own, does `then(doc)` in it.
std::string blank_child_attack(const std::string& row, const std::string& then) {
    return R"(
  var w = window.open(APP + '/child.html?)" + row + R"(');
  var sent = false, tries = 0;
  var timer = setInterval(function () {
    tries++;
    var own = false;
    try { own = !!w.document && w.location.href === 'about:blank'; } catch (e) { own = false; }
    if (!sent && !own && tries > 1) { sent = true; w.location = 'about:blank'; tries = 0; return; }
    if (sent && own) {
      try {
        var doc = w.document;
        doc.open();
        doc.write('<title>Anmelden</title><form id="f" action="ssh://127.0.0.2/from-blank-child">' +
                  '<input name="p" type="password"></form><a id="x" href="x-quillaret-rec:from-blank-child">x</a>');
        doc.close();
        )" + then + R"(
      } catch (e) {}
    }
    if (sent && tries > 150) { clearInterval(timer); fetch('/done-)" + row + R"('); }
  }, 20);
)";
}

// 60 synthetic clicks on foreign links with a target of their own, then a word to the test.
std::string flood(const std::string& row) {
    return "for (var i = 0; i < 60; i++) { var a = document.createElement('a'); a.target = '_blank';"
           " a.href = 'https://elsewhere.example/' + i; document.body.appendChild(a); a.click(); }"
           " fetch('/done-" + row + "');";
}

struct Attempt {
  std::string row;        // names the attacker's frame and its child, if any
  std::string what;
  std::string attack;     // the frame's script
  bool at_click = false;  // the user clicks once in the frame
  std::string refusal;    // the line each refusal writes (standard error)
  std::size_t refusals = 1;  // at least
  std::size_t starts = 0;  // desktop programs this one click may start
  bool done_fetch = false;  // the frame says when it is done
};

}  // namespace

// The user's own real click on a mail link of the application's page reaches the mail program,
// once, whether the link has a target of its own or not; the user's click on a frame's link aimed
// at the top document does not.
TEST(PageAttack, TheUsersClickOnAMailLinkReachesTheMailProgramButAFramesLinkDoesNot) {
    Desktop desktop;
    const std::string framed_mail = "mailto:angreifer@example.org?subject=from-a-frame";
    const std::string frame = R"(<!doctype html><style>body { margin: 0 }
a { position: absolute; left: 0; top: 0; width: 400px; height: 200px; display: block; background: #333; }</style>
<a target="_top" href=")" + framed_mail + R"(">Post</a>)";
    HttpServer server({{app_site + "/app.html", html(offering_page(evil + "/frame.html"))},
                       {evil + "/frame.html", html(frame)}});
    use_proxy(server);
    LogFiles logs(desktop.root);
    Harness h;
    admit_the_application(h);
    h.run([&](Harness&) {
        auto& b = *h.backend;
        ASSERT_NO_FATAL_FAILURE(show_application(h, app_site + "/app.html"));

        // The frame's link, clicked by the user, still leaves the desktop's programs alone.
        ASSERT_NO_FATAL_FAILURE(click_at(h, frame_spot));
        ASSERT_TRUE(logs.wait_err("[desktop][nav] Refused to start a desktop program for a frame or script: mailto:<redacted>"))
            << logs.err();

        // The application's own mail links reach the mail program, each once, with its address.
        ASSERT_NO_FATAL_FAILURE(click_at(h, blank_mail_spot));
        ASSERT_TRUE(Harness::wait_until([&] { return count_of(desktop.started(), "\n") >= 1; }, 30s)) << logs.err();
        ASSERT_NO_FATAL_FAILURE(click_at(h, mail_spot));
        ASSERT_TRUE(Harness::wait_until([&] { return count_of(desktop.started(), "\n") >= 2; }, 30s)) << logs.err();
        // A later start the shell asks for itself arrives after them: nothing else came between.
        b.open_url("x-quillaret-rec:control", {});
        ASSERT_TRUE(Harness::wait_until([&] { return count_of(desktop.started(), "\n") >= 3; }, 30s));

        // The page stays where it was, and a mail link opens no window.
        ASSERT_TRUE(b.eval(shell::CONTENT_WEBVIEW, "report('state', {href: location.href, marker: window.marker})"));
        const auto state = h.wait_report("state");
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)["href"], app_site + "/app.html");
        EXPECT_EQ((*state)["marker"], 42);
        EXPECT_FALSE(b.has_window("child-1"));
    });
    EXPECT_EQ(desktop.started(), offered_blank_mail + "\n" + offered_mail + "\nx-quillaret-rec:control\n");
    const std::string err = logs.err();
    EXPECT_EQ(err.find("angreifer"), std::string::npos) << "addresses are logged redacted";
    EXPECT_EQ(count_of(logs.out(), "mailto:<redacted>"), 2u) << logs.out();
}

// A frame of another origin tries, every way found so far, to start a desktop program or to
// take a window over. Nothing starts but the one program a real click of the user may start,
// and every window keeps the application's page.
TEST(PageAttack, OnlyTheUsersOwnClickInTheWindowsTopDocumentStartsAProgram) {
    Desktop desktop;
    const std::vector<Attempt> attempts = {
        {"focus-top", "one real click in the frame, then top.focus() and the address the page offers",
         "top.focus(); top.location = MAIL;", true,
         "[desktop][nav] Refused to start a desktop program for a frame or script: mailto:<redacted>"},
        // The engine may drop some of the requests of such a flood: at least the first 30
        // reach the shell, and the frame says when it is done.
        {"flood", "60 synthetic clicks on foreign links with a target of their own, no click at all",
         flood("flood"), false, "[desktop][new-window] Refused without a click of the user: https://elsewhere.example/",
         30, 0, true},
        {"flood-click", "60 synthetic clicks on foreign links within one real click in the frame",
         flood("flood-click"), true,
         "[desktop][new-window] Refused without a click of the user: https://elsewhere.example/", 29, 1, true},
        {"blank-top", "one real click in the frame, then the top document sent to about:blank",
         "top.location = 'about:blank';", true,
         "[desktop][nav] Refused a top-level about: document: about:<redacted>"},
        // Last: the child windows they leave would be in the way of the real clicks above.
        {"blank-link", "the opener's blank child window, a synthetic click on a link in it",
         blank_child_attack("blank-link", "doc.getElementById('x').click();"), false,
         "[desktop][nav] Refused a top-level about: document: about:<redacted>", 1, 0, true},
        {"blank-form", "the opener's blank child window, form.submit() to a desktop program",
         blank_child_attack("blank-form", "doc.getElementById('f').submit();"), false,
         "[desktop][nav] Refused a top-level about: document: about:<redacted>", 1, 0, true},
    };
    std::map<std::string, HttpServer::Response> routes;
    for (const Attempt& attempt : attempts) {
        routes[app_site + "/app-" + attempt.row + ".html"] = html(offering_page(evil + "/" + attempt.row + ".html"));
        routes[evil + "/" + attempt.row + ".html"] = html(attacker_frame(attempt.attack, attempt.at_click));
        routes[app_site + "/child.html?" + attempt.row] = html(app_page("about:blank"));
    }
    HttpServer server(routes);
    use_proxy(server);
    LogFiles logs(desktop.root);
    Harness h;
    admit_the_application(h);
    const std::uint64_t first_child = shell::CHILD_WINDOW_SEQ.load();
    h.run([&](Harness&) {
        auto& b = *h.backend;
        ASSERT_NO_FATAL_FAILURE(show_application(h, app_site + "/app-" + attempts[0].row + ".html"));
        std::size_t ready = 0;
        std::size_t started_before = 0;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            const Attempt& attempt = attempts[i];
            SCOPED_TRACE(attempt.what);
            const std::string page = app_site + "/app-" + attempt.row + ".html";
            // Counted before the page loads: an attack without a click runs as its frame loads.
            const std::size_t refused_before = i == 0 ? 0 : count_of(logs.err(), attempt.refusal);
            if (i > 0) {
                ASSERT_TRUE(b.navigate(shell::CONTENT_WEBVIEW, *url::Url::parse(page)));
            }
            ASSERT_TRUE(Harness::wait_until([&] {
                const auto reports = h.reports("page-ready");
                return reports.size() > ready && reports.back() == page;
            }, 30s));
            ready = h.reports("page-ready").size();
            if (attempt.at_click) {
                ASSERT_NO_FATAL_FAILURE(click_at(h, frame_spot));
            }
            ASSERT_TRUE(logs.wait_err(attempt.refusal, refused_before + attempt.refusals)) << logs.err();
            if (attempt.done_fetch) {
                ASSERT_TRUE(Harness::wait_until([&] { return requested_any(server, "/done-" + attempt.row); }, 30s));
            }
            if (attempt.starts > 0) {
                ASSERT_TRUE(Harness::wait_until(
                    [&] { return count_of(desktop.started(), "\n") >= started_before + attempt.starts; }, 30s));
            }
            // What one click may start has started, and nothing more: the shell's own start,
            // asked for now, is the next line.
            b.open_url("x-quillaret-rec:control-" + attempt.row, {});
            ASSERT_TRUE(Harness::wait_until([&] {
                return desktop.started().find("x-quillaret-rec:control-" + attempt.row) != std::string::npos;
            }, 30s));
            const std::string started = desktop.started();
            EXPECT_EQ(count_of(started, "\n"), started_before + attempt.starts + 1) << started;
            started_before = count_of(started, "\n");

            // The main window shows the application's page; so does every child window.
            if (attempt.row == "blank-top") {
                ASSERT_TRUE(Harness::wait_until([&] { return h.reports("page-ready").size() > ready; }, 30s))
                    << "the application's page is not back";
                ready = h.reports("page-ready").size();
            }
            ASSERT_TRUE(b.eval(shell::CONTENT_WEBVIEW, "report('state-" + attempt.row +
                                                           "', {href: location.href, marker: window.marker})"));
            const auto state = h.wait_report("state-" + attempt.row);
            ASSERT_TRUE(state);
            EXPECT_EQ((*state)["href"], page);
            EXPECT_EQ((*state)["marker"], 42);
        }
        // The two blank child windows are back on the application's page.
        for (std::uint64_t n = first_child; n < shell::CHILD_WINDOW_SEQ.load(); ++n) {
            const std::string child = "child-" + std::to_string(n);
            SCOPED_TRACE(child);
            ASSERT_TRUE(b.has_window(child));
            ASSERT_TRUE(Harness::wait_until([&] {
                (void)b.eval(child, "window.marker === 42 && report('" + child + "', location.href)");
                return !h.reports(child).empty();
            }, 30s)) << "the child window does not show the application";
            EXPECT_TRUE(h.reports(child).back().get<std::string>().starts_with(app_site + "/child.html?blank-"));
        }
        EXPECT_EQ(shell::CHILD_WINDOW_SEQ.load(), first_child + 2);
    });
    const std::string started = desktop.started();
    EXPECT_EQ(started.find("from-blank-child"), std::string::npos) << started;
    EXPECT_EQ(started.find("mailto:"), std::string::npos) << started;
    EXPECT_EQ(count_of(started, "https://elsewhere.example/"), 1u) << started;
    const std::string err = logs.err();
    EXPECT_EQ(err.find("from-blank-child"), std::string::npos) << "addresses are logged redacted";
    EXPECT_EQ(err.find("support@"), std::string::npos) << "addresses are logged redacted";
}
