// The per-user folders after the XDG rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "platform/paths.hpp"

using namespace quillaret::platform;

namespace {

// Turns a map into the Environment callback the paths functions take. The lambda owns its moved-in
// copy, so it outlives the argument. A name absent from the map gives nullopt, which is not the
// same as a name set to the empty string.
paths::Environment env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        // The map has no transparent comparator, so the string_view must become a std::string
        // before find.
        auto found = values.find(std::string(name));
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

}  // namespace

// Absolute XDG values win over HOME, which is set too: each folder is the variable's path plus the
// identifier.
TEST(Paths, XdgVariablesWin) {
    auto env = env_of({{"XDG_CONFIG_HOME", "/x/config"}, {"XDG_CACHE_HOME", "/x/cache"},
                       {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}});
    EXPECT_EQ(paths::config_dir("com.app", env).value(), "/x/config/com.app");
    EXPECT_EQ(paths::cache_dir("com.app", env).value(), "/x/cache/com.app");
    EXPECT_EQ(paths::data_dir("com.app", env).value(), "/x/data/com.app");
}

TEST(Paths, HomeFallbackForUnsetEmptyOrRelativeValues) {
    // An empty XDG_CONFIG_HOME, a relative XDG_CACHE_HOME and an unset XDG_DATA_HOME all fall back
    // to HOME with .config, .cache and .local/share.
    auto env = env_of({{"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", "relative/cache"}, {"HOME", "/home/u"}});
    EXPECT_EQ(paths::config_dir("com.app", env).value(), "/home/u/.config/com.app");
    EXPECT_EQ(paths::cache_dir("com.app", env).value(), "/home/u/.cache/com.app");
    EXPECT_EQ(paths::data_dir("com.app", env).value(), "/home/u/.local/share/com.app");
}

TEST(Paths, NoUsableBaseIsAnError) {
    // HOME must be absolute too: with "home/u" there is no base, and the error names the folder's
    // kind.
    auto env = env_of({{"HOME", "home/u"}});
    auto config = paths::config_dir("com.app", env);
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message.find("configuration"), std::string::npos);
    EXPECT_FALSE(paths::cache_dir("com.app", env_of({})));
}

TEST(Paths, IdentifierMustNameOneFolder) {
    auto env = env_of({{"HOME", "/home/u"}});
    // The identifier must be one path component: empty, ".", ".." and anything with a slash are
    // refused. Dots inside a name are fine.
    EXPECT_FALSE(paths::config_dir("", env));
    EXPECT_FALSE(paths::config_dir("..", env));
    EXPECT_FALSE(paths::config_dir("a/b", env));
    EXPECT_FALSE(paths::cache_dir(".", env));
    EXPECT_TRUE(paths::cache_dir("com.quillaret.desktop", env));
}

TEST(Paths, TrailingSlashesAreNormalised) {
    // HOME is unset here, so the variable alone is enough. "/x//config/" gives
    // "/x/config/com.app".
    auto env = env_of({{"XDG_CONFIG_HOME", "/x//config/"}});
    EXPECT_EQ(paths::config_dir("com.app", env).value(), "/x/config/com.app");
}

// The save panel opens in the user's download folder, never in the program's working folder.
TEST(Paths, TheSavePanelOpensInTheDownloadFolderElseHome) {
    const std::set<std::string> folders = {"/home/u", "/home/u/Downloads", "/home/u/Herunterladen"};
    // Only these three paths count as folders, so no real file system is touched.
    const auto is_folder = [&](const std::filesystem::path& path) { return folders.contains(path.string()); };
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::optional<std::filesystem::path> desktop;
        std::optional<std::filesystem::path> expected;
    };
    // The cases give the order: an absolute XDG_DOWNLOAD_DIR that is a folder, then the desktop's
    // absolute folder, then HOME if it is a folder. For "a variable naming no folder",
    // /home/u/missing is not in the set, so /home/u/Herunterladen is taken.
    const std::vector<Case> cases = {
        {"the variable", {{"XDG_DOWNLOAD_DIR", "/home/u/Downloads"}, {"HOME", "/home/u"}},
         "/home/u/Herunterladen", "/home/u/Downloads"},
        {"the variable, trailing slash", {{"XDG_DOWNLOAD_DIR", "/home/u/Downloads/"}}, std::nullopt,
         "/home/u/Downloads"},
        {"the desktop's setting", {{"HOME", "/home/u"}}, "/home/u/Herunterladen", "/home/u/Herunterladen"},
        {"a variable naming no folder", {{"XDG_DOWNLOAD_DIR", "/home/u/missing"}, {"HOME", "/home/u"}},
         "/home/u/Herunterladen", "/home/u/Herunterladen"},
        {"a relative variable", {{"XDG_DOWNLOAD_DIR", "Downloads"}, {"HOME", "/home/u"}}, std::nullopt,
         "/home/u"},
        {"a relative setting", {{"HOME", "/home/u"}}, "Herunterladen", "/home/u"},
        {"home alone", {{"HOME", "/home/u"}}, std::nullopt, "/home/u"},
        {"nothing usable", {{"HOME", "/nowhere"}}, "/nowhere/Downloads", std::nullopt},
        {"no environment", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // All cases share one EXPECT, so the trace names the case that failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(paths::download_dir(env_of(c.env), c.desktop, is_folder), c.expected);
    }
}
