// An address that WebKit hands over but our URL parser refuses is refused before any hook sees
// it, and logged without any of its text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace quillaret::gtk_testing {
namespace {

using platform::LogicalPosition;
using platform::LogicalSize;
using platform::WebviewConfig;
using platform::WebviewUrl;
using platform::WindowConfig;

// The per-user folders of this test lie in a temporary folder of its own.
class TemporaryHome {
public:
    TemporaryHome() {
        char pattern[] = "/tmp/quillaret-nav-XXXXXX";
        m_root = ::mkdtemp(pattern);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            ::setenv(name, (m_root / name).c_str(), 1);
        }
    }
    ~TemporaryHome() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

private:
    std::filesystem::path m_root;
};

TEST(GtkNavigation, AnAddressOurParserRefusesIsNeverLoadedAndLoggedRedacted) {
    TemporaryHome home;
    Harness harness;
    harness.pages.add("/after.html", std::string(page_prelude) + "<script>report('after', location.href);</script>");
    std::mutex mutex;
    std::vector<std::string> asked;
    std::string err;
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        WindowConfig window;
        window.label = "main";
        window.title = "Navigation";
        window.inner_size = LogicalSize{800, 500};
        ASSERT_TRUE(b.create_window(window));
        WebviewConfig content;
        content.label = "content";
        // "xn--a" is no valid international name: WebKit passes the address on as it is.
        content.url = WebviewUrl::external("http://xn--a/x?secret=token");
        content.size = LogicalSize{800, 500};
        content.on_navigation = [&](const url::Url& url, const platform::NavigationContext&) {
            std::lock_guard lock(mutex);
            asked.push_back(url.str());
            return true;
        };
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(b.add_webview("main", content));
        ASSERT_TRUE(b.show_window("main"));
        // The view goes on working: a page the shell loads afterwards is shown.
        ASSERT_TRUE(b.navigate("content", *url::Url::parse("app://localhost/after.html")));
        const auto after = h.wait_report("after");
        err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, "app://localhost/after.html");
    });
    EXPECT_NE(err.find("[desktop][nav] Refused a URL that does not parse: <unparseable-url>\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    std::lock_guard lock(mutex);
    EXPECT_TRUE(asked.empty()) << "the hook only ever sees URLs that parse: " << asked.front();
}

}  // namespace
}  // namespace quillaret::gtk_testing
