// The navigation and new-window hooks of real web views.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "window_pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;
using platform::PhysicalSize;
using platform::WebviewConfig;
using platform::WebviewUrl;
using platform::WindowConfig;

// ---------------------------------------------------------------------------------------------
// Hooks

namespace {

struct Recorded {
    std::mutex mutex;
    std::vector<std::string> urls;
    void add(std::string url) {
        std::lock_guard lock(mutex);
        urls.push_back(std::move(url));
    }
    bool saw(const std::string& part) {
        std::lock_guard lock(mutex);
        return std::any_of(urls.begin(), urls.end(),
                           [&](const std::string& u) { return u.find(part) != std::string::npos; });
    }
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
    HttpServer server({
        {"/redirect", {302, "text/html", "", {{"Location", "/landing"}}}},
        {"/landing", {200, "text/html; charset=utf-8", page("<script>report('landing', location.href);</script>"), {}}},
        {"/refused", {200, "text/html; charset=utf-8", page("<script>report('refused-loaded', 1);</script>"), {}}},
        {"/framed", {200, "text/html; charset=utf-8", "<p>im Rahmen</p>", {}}},
    });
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
          f.onload = function () { report('frame-loaded', f.src); };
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
            auto with_fragment =
                url::Url::parse("app://localhost/auto.html?" + std::to_string(++loads) + "#" + encoded);
            return b.navigate("content", *with_fragment);
        };
        ASSERT_TRUE(b.create_window(main_window("Navigation", true)));
        WebviewConfig content = webview("content", "nav.html", {0, 0}, {800, 500});
        content.on_navigation = [&](const url::Url& url, const platform::NavigationContext&) {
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
        EXPECT_TRUE(Harness::wait_until([&] { return seen.saw("/refused"); }));
        EXPECT_FALSE(seen.saw("auto.html")) << seen.all();

        // A scheme the web view cannot load is put to the hook at once.
        ASSERT_TRUE(go("mailto:info@example.org"));
        EXPECT_TRUE(Harness::wait_until([&] { return seen.saw("mailto:info@example.org"); }));

        // A subframe's load is not the hook's business.
        ASSERT_TRUE(go("frame:" + server.url("/framed")));
        // The frame's document has loaded: whatever would have been asked about it was asked.
        auto framed = h.wait_report("frame-loaded");
        ASSERT_TRUE(framed);
        EXPECT_EQ(*framed, server.url("/framed"));
        auto asked = server.requested();
        EXPECT_NE(std::find(asked.begin(), asked.end(), "/framed"), asked.end());
        EXPECT_FALSE(seen.saw("/framed")) << seen.all();
        EXPECT_TRUE(h.reports("blocked-loaded").empty());
        EXPECT_TRUE(h.reports("refused-loaded").empty());

        // A redirect reaches the hook with the address it ends at.
        ASSERT_TRUE(go(server.url("/redirect")));
        auto landing = h.wait_report("landing");
        ASSERT_TRUE(landing);
        EXPECT_EQ(*landing, server.url("/landing"));
        EXPECT_TRUE(seen.saw(server.url("/landing"))) << seen.all();
        // Calls from the new document are judged by its own address.
        bool judged = false;
        for (const SeenCall& call : h.authorized()) {
            if (call.page == server.url("/landing")) judged = true;
        }
        EXPECT_TRUE(judged);
    });
}

// A load the shell asks for while the view's first page is still on its way replaces it, and
// stays the shell's: the first page's cancellation, which the engine reports once the new load
// has begun, must not make the new load look like one the page started.
TEST(GtkHooks, AShellLoadReplacingTheFirstPageStaysTheShells) {
    std::promise<void> release_first;
    std::shared_future<void> first_released = release_first.get_future().share();
    HttpServer server({
        {"/first", {200, "text/html; charset=utf-8", page("<script>report('first', 1);</script>"), {},
                    [first_released] { first_released.wait_for(30s); }}},
    });
    // Lets the held response go whatever happens, before the server waits for its thread.
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } release{release_first};
    Harness harness;
    harness.pages.add("/replacement.html", page("<script>report('replacement', location.href);</script>"));
    Recorded seen;
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Ersetzt", true)));
        WebviewConfig content = webview("content", "unused.html", {0, 0}, {800, 500});
        content.url = WebviewUrl::external(server.url("/first"));
        content.on_navigation = [&](const url::Url& url, const platform::NavigationContext&) {
            seen.add(url.str());
            return true;
        };
        ASSERT_TRUE(b.add_webview("main", content));
        // The first page's request has reached the server, which holds its answer.
        ASSERT_TRUE(Harness::wait_until([&] {
            auto asked = server.requested();
            return std::find(asked.begin(), asked.end(), "/first") != asked.end();
        }));
        ASSERT_TRUE(b.navigate("content", *url::Url::parse("app://localhost/replacement.html")));
        auto shown = h.wait_report("replacement");
        ASSERT_TRUE(shown);
        EXPECT_EQ(*shown, "app://localhost/replacement.html");
        EXPECT_EQ(seen.all(), "") << "the shell's own loads never reach the hook";
    });
    EXPECT_TRUE(harness.reports("first").empty());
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
        content.on_new_window = [&](const url::Url& url, const platform::NavigationContext&, platform::WindowFeatures features) {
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
            view.on_navigation = [&](const url::Url& target, const platform::NavigationContext&) {
                child_navigations.add(target.str());
                return true;
            };
            auto created = b.create_webview_window(window, view);
            EXPECT_TRUE(created) << (created ? "" : created.error().message);
            return created ? platform::NewWindowAnswer::create("child-1") : platform::NewWindowAnswer::deny();
        };
        ASSERT_TRUE(b.add_webview("main", content));
        ASSERT_TRUE(h.wait_report("opener"));
        ASSERT_TRUE(b.eval("content", "window.__w = window.open('app://localhost/child.html', '_blank', "
                                      "'width=420,height=310'); report('opened', window.__w !== null);"));
        auto opened = h.wait_report("opened");
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, true);
        auto child = h.wait_report("child");
        ASSERT_TRUE(child);
        EXPECT_EQ((*child)["href"], "app://localhost/child.html");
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
        ASSERT_TRUE(b.navigate("child-1", *url::Url::parse("app://localhost/child.html?second")));
        // The second page has loaded and reported: its load was decided before that.
        EXPECT_TRUE(Harness::wait_until([&] { return h.reports("child").size() >= 2; }));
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

// The pages' own server: WebKit connects ahead of a navigation and may send the request on
// another connection, leaving the first idle. The request must still be answered at once.
TEST(TestServer, AnIdleConnectionDoesNotHoldBackAnotherRequest) {
    HttpServer server({{"/seite", {200, "text/plain", "eins", {}}}});
    auto connect_to_server = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    };
    const int idle = connect_to_server();
    const int asking = connect_to_server();
    const std::string request = "GET /seite HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(asking, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[1024];
    for (ssize_t got; (got = ::recv(asking, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\neins")) << answer;
    EXPECT_EQ(server.requested(), std::vector<std::string>{"/seite"});
    ::close(asking);
    ::close(idle);
}
