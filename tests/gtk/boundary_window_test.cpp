// Throws where WebKit calls into ours, in a real window: the page's call is answered with an
// error, the navigation is refused, a line is logged, and the program goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "window_pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;

// The page calls "throws", then "echo", then reports ready. Each result is collected so the test
// can check what the page got back.
TEST(GtkBoundary, ThrowingCommandHandlerAndHooksLeaveTheProgramRunning) {
    Harness harness;
    harness.pages.add("/throws.html", page(R"(<script>
    (async function () {
      var b = window.__quillaretBridge;
      await report('throws', await settle(b.invoke('throws', {})));
      await report('echo', await settle(b.invoke('echo', {n: 7})));
      await report('ready', true);
    })();
    </script>)"));
    // Throws for "throws". Returns false for every other command, and the test expects "echo" to
    // be answered anyway.
    harness.extra_commands = [](platform::Invoke& call) -> bool {
        if (call.command == "throws") throw std::runtime_error("handler failed");
        return false;
    };
    testing::internal::CaptureStderr();
    std::atomic<bool> hook_threw{false};
    harness.run([&](Harness& h) {
        auto content = webview("content", "throws.html", {0, 0}, {800, 500});
        content.on_navigation = [&](const url::Url& target, const platform::NavigationContext&) -> bool {
            if (target.str().find("refuse-by-throwing") != std::string::npos) {
                hook_threw = true;
                throw std::runtime_error("navigation hook failed");
            }
            return true;
        };
        ASSERT_TRUE(h.backend->create_window(main_window("Grenzen", true)));
        ASSERT_TRUE(h.backend->add_webview("main", content));
        ASSERT_TRUE(h.wait_report("ready"));
        // The page gets a refusal naming the command, not the exception's text; that text only
        // reaches the log checked at 189.
        EXPECT_EQ(*h.wait_report("throws"), nlohmann::json({{"ok", false}, {"value", "Command throws failed"}}));
        // An echo made after the throw is still answered, so the bridge kept serving.
        EXPECT_EQ((*h.wait_report("echo"))["value"]["got"]["n"], 7);

        // A navigation whose hook throws is refused; the page stays and still calls.
        ASSERT_TRUE(h.backend->eval("content", "location.href = 'mailto:refuse-by-throwing@example.com';"));
        // Waits until the hook has actually run and thrown before asking where the page is.
        ASSERT_TRUE(Harness::wait_until([&] { return hook_threw.load(); }));
        ASSERT_TRUE(h.backend->eval("content", "report('stayed', location.href);"));
        auto stayed = h.wait_report("stayed");
        ASSERT_TRUE(stayed);
        // The page is still at its first address, so the navigation the throwing hook was asked
        // about did not happen.
        EXPECT_EQ(*stayed, "app://localhost/throws.html");
        EXPECT_TRUE(h.backend->has_webview("content"));
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[desktop][js] Unexpected failure in the command throws, going on: handler failed\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[desktop][nav] Unexpected failure in a navigation decision, going on: navigation hook failed\n"),
              std::string::npos)
        << err;
    // The run ends with status 0 although both a command handler and a navigation hook threw.
    EXPECT_EQ(harness.run_status, 0);
}
