// The page commands as pages see them: real web views on the GTK backend, the program's own
// command authority in front of `dispatch_command`. Pages report what they got through a
// test-only `report` command, the one call the authority is not asked about.
#include <gtest/gtest.h>

#include "../gtk/harness.hpp"
#include "context/context.hpp"
#include "shell/commands.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;

namespace {

platform::WebviewConfig webview(std::string label, std::string page_path, double top,
                                double height) {
    platform::WebviewConfig config;
    config.label = std::move(label);
    config.url = platform::WebviewUrl::app_page(std::move(page_path));
    config.position = {0, top};
    config.size = {800, height};
    return config;
}

}  // namespace

TEST(PageCommandsInWebViews, TheAuthorityDecidesPerWebViewAndPage) {
    Harness harness;
    const std::string prelude = page_prelude;
    harness.pages.add("/titlebar.html", prelude + R"(<script>
    (async function () {
      var b = window.__quillaretBridge;
      await report('titlebar-nav-home', await settle(b.invoke('nav_home', {})));
      await report('titlebar-spike-log', await settle(b.invoke('spike_log', {message: 'x'})));
      await report('titlebar-done', true);
    })();
    </script>)");
    harness.pages.add("/local.html", prelude + R"(<script>
    (async function () {
      var b = window.__quillaretBridge;
      await report('content-nav-back', await settle(b.invoke('nav_back', {})));
      await report('content-spike-log', await settle(b.invoke('spike_log', {message: 'aus dem Inhalt'})));
      await report('content-raw', await settle(b.invoke('spike_log', new Uint8Array([1, 2]))));
      await report('content-unknown', await settle(b.invoke('Nav_Back', {})));
      await report('content-dialog', await settle(b.invoke('plugin:dialog|save', {})));
      await report('content-done', true);
    })();
    </script>)");

    auto ctx = context::build_application_context(harness.pages.table());
    ASSERT_TRUE(ctx) << ctx.error();
    platform::Authorize program_authority = context::authorizer(*ctx);
    harness.config.authorize = [program_authority](const platform::CallSite& site) {
        // `report` is the test's own channel; every other call meets the program's authority.
        if (site.command == "report") return std::optional<std::string>();
        return program_authority(site);
    };
    auto harness_handler = harness.config.command_handler;
    harness.config.command_handler = [harness_handler](platform::Invoke& call) {
        if (call.command == "report") return harness_handler(call);
        return shell::dispatch_command(call);
    };

    harness.run([](Harness& h) {
        platform::WindowConfig window;
        window.label = "main";
        window.title = "Befehle";
        window.inner_size = platform::LogicalSize{800, 540};
        ASSERT_TRUE(h.backend->create_window(window));
        // The content page first: the title bar's nav_home takes it away to the origin.
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "local.html", 40, 500)));
        ASSERT_TRUE(h.wait_report("content-done"));
        ASSERT_TRUE(h.backend->add_webview("main", webview("titlebar", "titlebar.html", 0, 40)));
        ASSERT_TRUE(h.wait_report("titlebar-done"));

        const auto ok = [](const nlohmann::json& r) { return r["ok"] == true; };
        const auto error = [](const nlohmann::json& r) { return r["value"]; };

        // The title bar's local page may drive the content view.
        auto nav_home = *h.wait_report("titlebar-nav-home");
        EXPECT_TRUE(ok(nav_home)) << nav_home.dump();
        EXPECT_TRUE(nav_home["value"].is_null());
        auto refused_log = *h.wait_report("titlebar-spike-log");
        EXPECT_FALSE(ok(refused_log));
        EXPECT_EQ(error(refused_log), "Command spike_log not allowed by ACL");

        // A local page in `content` gets the commands of `default`, not the title bar's.
        auto nav_back = *h.wait_report("content-nav-back");
        EXPECT_FALSE(ok(nav_back));
        EXPECT_EQ(error(nav_back), "Command nav_back not allowed by ACL");
        EXPECT_TRUE(ok(*h.wait_report("content-spike-log")));
        auto raw = *h.wait_report("content-raw");
        EXPECT_FALSE(ok(raw));
        EXPECT_EQ(error(raw),
                  "invalid args `message` for command `spike_log`: command spike_log expected a "
                  "value for key message but the IPC call used a bytes payload");
        EXPECT_EQ(error(*h.wait_report("content-unknown")), "Command Nav_Back not allowed by ACL");
        EXPECT_EQ(error(*h.wait_report("content-dialog")),
                  "Command plugin:dialog|save not allowed by ACL");
    });
}
