// What of the web views' session (cookies, local storage, caches) reaches the disk: only what a
// folder no one else can read would keep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "window_pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;
using platform::WebviewConfig;
using platform::WebviewUrl;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Every file and folder below `folder`, by its path inside it.
std::vector<std::string> everything_in(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        found.push_back(it->path().lexically_relative(folder).string());
    }
    return found;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

TEST(GtkStorage, WithoutAPrivateDataFolderNothingOfTheSessionIsWritten) {
    // The program's data folder is a link to a folder everyone may read and write: it cannot be
    // made private, and nothing of the session may go through it.
    std::string pattern = (fs::temp_directory_path() / "quillaret-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::all);
    fs::create_directories(root / "data");
    Harness harness;
    fs::create_directory_symlink(elsewhere, root / "data" / harness.config.identifier);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

    // The web application keeps its token in local storage and its session in a cookie.
    HttpServer server({{"/app", {200, "text/html; charset=utf-8", page(R"(<script>
      localStorage.setItem('accessToken', 'geheim-4711');
      document.cookie = 'sitzung=angemeldet; max-age=86400; path=/';
      report('stored', localStorage.getItem('accessToken') + ' ' + document.cookie);
    </script>)"), {}}}});
    bool ephemeral = false;
    std::vector<std::string> held;  // the kinds of data the web context holds for the page
    ::testing::internal::CaptureStderr();
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Sitzung", true)));
        WebviewConfig content = webview("content", "unused.html", {0, 0}, {800, 500});
        content.url = WebviewUrl::external(server.url("/app"));
        ASSERT_TRUE(b.add_webview("main", content));
        EXPECT_EQ(h.wait_report("stored", 30s), nlohmann::json("geheim-4711 sitzung=angemeldet"));

        // The web context holds both for the page, in memory: the network process has them.
        auto fetched = std::make_shared<std::promise<std::vector<std::string>>>();
        auto answer = fetched->get_future();
        ASSERT_TRUE(b.main_thread().call(
            [&] {
                auto* record = b.find_webview("content");
                if (record == nullptr) return false;
                WebKitWebContext* context = webkit_web_view_get_context(record->view);
                ephemeral = webkit_web_context_is_ephemeral(context) != FALSE;
                webkit_website_data_manager_fetch(
                    webkit_web_context_get_website_data_manager(context),
                    static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_COOKIES),
                    nullptr,
                    [](GObject* manager, GAsyncResult* result, gpointer data) {
                        std::unique_ptr<std::shared_ptr<std::promise<std::vector<std::string>>>> promise(
                            static_cast<std::shared_ptr<std::promise<std::vector<std::string>>>*>(data));
                        std::vector<std::string> kinds;
                        GList* list = webkit_website_data_manager_fetch_finish(
                            WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
                        for (GList* item = list; item != nullptr; item = item->next) {
                            auto* entry = static_cast<WebKitWebsiteData*>(item->data);
                            const auto types = webkit_website_data_get_types(entry);
                            if (types & WEBKIT_WEBSITE_DATA_LOCAL_STORAGE) kinds.emplace_back("local storage");
                            if (types & WEBKIT_WEBSITE_DATA_COOKIES) kinds.emplace_back("cookies");
                        }
                        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
                        (*promise)->set_value(std::move(kinds));
                    },
                    new std::shared_ptr<std::promise<std::vector<std::string>>>(fetched));
                return true;
            },
            false));
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        held = answer.get();
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"cookies", "local storage"}));
    EXPECT_TRUE(ephemeral);
    EXPECT_EQ(count_of(err, "[desktop][storage] No private data folder"), 1u) << err;

    // Nothing of it on disk: not through the link, not in the cache folder.
    EXPECT_EQ(everything_in(elsewhere), std::vector<std::string>{});
    std::vector<std::string> cached;
    for (const auto& path : everything_in(root / "cache")) {
        if (path.find("webkit") != std::string::npos) cached.push_back(path);
    }
    EXPECT_EQ(cached, std::vector<std::string>{});
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
