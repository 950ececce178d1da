// Admission of page calls by the built-in command authority. The expected verdicts come from
// the small tables below (which commands each group of web views may call, and on which
// pages), written independently of the capability files and of the code under test.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/authority.hpp"
#include "context/context.hpp"
#include "quillaret/deployment.hpp"

namespace {

using quillaret::context::ApplicationContext;
using quillaret::context::CommandAuthority;
using quillaret::context::LabelPattern;
using quillaret::context::UrlPattern;
using quillaret::platform::CallSite;
using quillaret::url::Url;

// Splits on runs of whitespace and drops empty pieces, so blank or all-space text yields an empty
// vector; the grant tables below are kept as space-separated strings and expanded through this.
std::vector<std::string> words(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The platform commands that every capability grants, by module.
const std::map<std::string, std::string> core_defaults = {
    {"app", "bundle_type identifier name register_listener remove_listener "
            "supports_multiple_windows version platform_version"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu", "append create_default get insert is_checked is_enabled items new popup prepend "
             "remove remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp "
             "set_as_window_menu set_as_windows_menu_for_nsapp set_checked set_enabled set_icon "
             "set_text text"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory "
             "resolve_external_bin"},
    {"resources", "close"},
    {"tray", "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_templated "
             "set_icon_with_as_template set_menu set_native_icon set_show_menu_on_left_click "
             "set_show_menu_on_right_click set_temp_dir_path set_title set_tooltip set_visible "
             "show_menu"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window", "activity_name available_monitors current_monitor cursor_position "
               "get_all_windows inner_position inner_size internal_toggle_maximize "
               "is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
               "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
               "monitor_from_point outer_position outer_size primary_monitor scale_factor "
               "scene_identifier theme title"},
};
// Window commands granted to the titlebar only, on top of the shared defaults; a content webview
// calling them must be refused.
const auto titlebar_only_platform = words("plugin:window|start_dragging plugin:window|toggle_maximize");
// Application commands of the titlebar; print_current_window also appears in the content list, so
// it is counted once in the union.
const auto titlebar_own = words("nav_back nav_forward nav_home nav_reload toggle_sidebar "
                                "toggle_maximize_main print_current_window");
const auto content_own = words("spike_log open_external_url save_blob_download download_api_pdf "
                               "print_current_window");

// Expands each module's list into full keys of the form "plugin:<module>|<command>", e.g. module
// "app" with "version" gives "plugin:app|version". The tables hold 97 commands, and the set
// removes nothing because no pair repeats.
std::set<std::string> platform_defaults() {
    std::set<std::string> out;
    for (const auto& [module, commands] : core_defaults) {
        for (const auto& c : words(commands)) out.insert("plugin:" + module + "|" + c);
    }
    return out;
}

// Titlebar grant: 97 defaults plus 2 window commands plus 7 own commands, 106 keys in all.
std::set<std::string> titlebar_keys() {
    auto out = platform_defaults();
    out.insert(titlebar_only_platform.begin(), titlebar_only_platform.end());
    out.insert(titlebar_own.begin(), titlebar_own.end());
    return out;
}

// Content grant: 97 defaults plus 5 own commands, 102 keys.
std::set<std::string> content_keys() {
    auto out = platform_defaults();
    out.insert(content_own.begin(), content_own.end());
    return out;
}

// Union of both grants, 110 keys: 106 + 102 minus the 97 shared defaults and the shared
// print_current_window.
std::set<std::string> all_keys() {
    auto out = titlebar_keys();
    const auto content = content_keys();
    out.insert(content.begin(), content.end());
    return out;
}

// Keys that no capability grants: near misses, other modules, a blank, a case change.
const auto unknown_keys = std::vector<std::string>{
    "Nav_Back",
    "nav_back ",
    "plugin:dialog|save",
    "plugin:updater|check",
    "plugin:opener|open_url",
    "plugin:deep-link|get_current",
    "plugin:window|close",
    "plugin:webview|print",
    "plugin:app|exit",
    "plugin:core:window|title",
    "",
    "print_current_window\n",
};

// Kinds of page a call can come from; only local and app_https can ever admit a call in
// expected_admission, and every other kind exists to be refused.
enum class Page { local, app_https, app_http, api_host, signin, foreign, app_other_port };

struct PageCase {
    Page kind;
    std::string url;
};

// Host part of the deployment origin, used to build same-host URLs that differ in scheme or port;
// the parse result is dereferenced unchecked, so it relies on app_origin parsing.
std::string app_host() {
    auto origin = Url::parse(quillaret::deployment::app_origin);
    return std::string(origin->host());
}

// Each URL is paired with the kind it must be judged as. The explicit ":443" case is expected to
// behave like the bare origin, ":8443" and plain http are not, and a host that only begins with
// the app host, or "app.localhost" over http, counts as foreign.
std::vector<PageCase> page_cases() {
    const std::string host = app_host();
    return {
        {Page::local, "app://localhost/titlebar.html"},
        {Page::local, "app://localhost/spike.html?x=1#top"},
        {Page::app_https, std::string(quillaret::deployment::app_origin) + "/x"},
        {Page::app_https, "https://" + host + ":443/projects/42?tab=time#today"},
        {Page::app_https, "https://" + host},
        {Page::app_http, "http://" + host + "/x"},
        {Page::app_other_port, "https://" + host + ":8443/x"},
        {Page::api_host, "https://" + std::string(quillaret::deployment::api_host) + "/v1/report"},
        {Page::signin, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
        {Page::foreign, "https://example.org/"},
        {Page::foreign, "https://" + host + ".evil.example/x"},
        {Page::foreign, "http://app.localhost/titlebar.html"},
        {Page::foreign, "about:blank"},
    };
}

struct Caller {
    std::string window;
    std::string webview;
};

// Window and webview labels are mixed so that only the webview label decides: "child-" counts as
// content because the prefix test accepts an empty suffix, "child" does not, and a window named
// "titlebar" grants nothing.
const std::vector<Caller> callers = {
    {"main", "titlebar"}, {"main", "content"},   {"child-1", "child-1"},
    {"child-42", "child-42"}, {"main", "main"},  {"main", "sidebar"},
    {"titlebar", "child"},  {"content", "child-"},
};

// Independent model of the grants: the titlebar webview is admitted only on local pages and only
// for titlebar keys; content or "child-" webviews are admitted on local or app_https pages for
// content keys. Example: nav_back from "content" on the app origin is refused because nav_back is
// a titlebar key only.
bool expected_admission(const std::string& key, const Caller& caller, Page page) {
    // Built once on first call and reused for every one of the many checks in the sweep.
    static const auto titlebar = titlebar_keys();
    static const auto content = content_keys();
    const bool is_titlebar = caller.webview == "titlebar";
    const bool is_content = caller.webview == "content" || caller.webview.starts_with("child-");
    if (is_titlebar && page == Page::local && titlebar.contains(key)) return true;
    const bool content_page = page == Page::local || page == Page::app_https;
    return is_content && content_page && content.contains(key);
}

class CommandAuthorityTest : public ::testing::Test {
protected:
    // Builds the real application context once for all tests in the suite, with empty input; the
    // ASSERT only aborts this setup, so a failed build leaves context null for authority().
    static void SetUpTestSuite() {
        auto built = quillaret::context::build_application_context({});
        ASSERT_TRUE(built) << built.error();
        context = new ApplicationContext(std::move(*built));
    }
    // Frees the suite-wide context and clears the pointer so no later access sees a dangling
    // value.
    static void TearDownTestSuite() {
        delete context;
        context = nullptr;
    }
    // Precondition: SetUpTestSuite succeeded; otherwise this dereferences null.
    static const CommandAuthority& authority() { return *context->authority; }
    static inline ApplicationContext* context = nullptr;
};

TEST_F(CommandAuthorityTest, EveryKeyCallerAndPageGetsTheVerdictOfTheGrantTables) {
    const auto keys = all_keys();
    // Pins the table size so an edit to the tables above that changes the count shows up here
    // rather than as silently different verdicts.
    ASSERT_EQ(keys.size(), 110u);
    // Keys that should be granted somewhere, followed by the 12 unknown keys, 122 in all; every
    // unknown key must be refused for every caller and page.
    std::vector<std::string> tried(keys.begin(), keys.end());
    tried.insert(tried.end(), unknown_keys.begin(), unknown_keys.end());

    std::size_t admitted = 0;
    std::size_t refused = 0;
    for (const auto& page_case : page_cases()) {
        // The parsed page must outlive the CallSite built below, which only holds its address.
        auto page = Url::parse(page_case.url);
        ASSERT_TRUE(page) << page_case.url;
        for (const auto& caller : callers) {
            for (const auto& key : tried) {
                const CallSite call{key, caller.window, caller.webview, &*page};
                const auto verdict = quillaret::context::authorize(authority(), call);
                const bool want = expected_admission(key, caller, page_case.kind);
                // An empty verdict means admitted; a value is the refusal text. The streamed
                // *verdict is only evaluated when the expectation fails, that is when a value is
                // present.
                if (want) {
                    EXPECT_FALSE(verdict.has_value())
                        << key << " from " << caller.webview << " on " << page_case.url
                        << " refused: " << *verdict;
                    ++admitted;
                } else {
                    // ASSERT rather than EXPECT so the first wrong admission stops the sweep; a
                    // refusal must carry the exact ACL message.
                    ASSERT_TRUE(verdict.has_value())
                        << key << " from " << caller.webview << " on " << page_case.url
                        << " admitted";
                    EXPECT_EQ(*verdict, "Command " + key + " not allowed by ACL");
                    ++refused;
                }
            }
        }
    }
    // Both verdicts were exercised in quantity.
    EXPECT_GT(admitted, 1000u);
    EXPECT_GT(refused, 1000u);
}

TEST_F(CommandAuthorityTest, ThePlatformHookGivesTheSameVerdicts) {
    // The callable from authorizer must agree with authorize on the built context: granted calls
    // give nullopt, and a wrong webview or a wrong page gives the same message.
    const auto authorize = quillaret::context::authorizer(*context);
    auto local = Url::parse("app://localhost/titlebar.html");
    auto remote = Url::parse(std::string(quillaret::deployment::app_origin) + "/x");
    EXPECT_EQ(authorize({"nav_home", "main", "titlebar", &*local}), std::nullopt);
    EXPECT_EQ(authorize({"download_api_pdf", "main", "content", &*remote}), std::nullopt);
    EXPECT_EQ(authorize({"nav_back", "main", "content", &*remote}),
              "Command nav_back not allowed by ACL");
    EXPECT_EQ(authorize({"plugin:window|start_dragging", "main", "content", &*local}),
              "Command plugin:window|start_dragging not allowed by ACL");
}

TEST_F(CommandAuthorityTest, ACallWithoutAParseablePageIsRefused) {
    // With a null page pointer, even keys granted to these callers on local pages must be refused
    // for every caller.
    for (const std::string key : {"nav_home", "print_current_window", "plugin:app|version"}) {
        for (const auto& caller : callers) {
            const auto verdict =
                quillaret::context::authorize(authority(), {key, caller.window, caller.webview, nullptr});
            EXPECT_EQ(verdict, "Command " + key + " not allowed by ACL");
        }
    }
}

// The bridge refuses longer names unread: the bound is the longest granted key, and every key
// of the tables above fits within it.
TEST_F(CommandAuthorityTest, TheLongestCommandIsTheLongestGrantedKey) {
    std::size_t longest = 0;
    for (const auto& key : all_keys()) longest = std::max(longest, key.size());
    // A bound equal to the longest of the 110 keys means no granted key is cut off; an empty
    // authority has no grants, so its bound is zero.
    EXPECT_EQ(quillaret::context::longest_command(authority()), longest);
    EXPECT_EQ(quillaret::context::longest_command(CommandAuthority{}), 0u);
}

TEST_F(CommandAuthorityTest, TheTableHoldsTheKeysAndRecordsInOrder) {
    const auto& a = authority();
    // The built context carries no denials and requires grants for application commands.
    EXPECT_TRUE(a.denied.empty());
    EXPECT_TRUE(a.application_commands_need_grants);

    const auto keys = all_keys();  // std::set<std::string>: byte order
    ASSERT_EQ(a.allowed.size(), keys.size());
    std::size_t records = 0;
    std::map<std::string, std::size_t> per_capability;
    // Walks the allowed table in lockstep with the sorted set, so the table must be in byte order
    // with one entry per key; the size ASSERT above keeps the iterator from running past the end.
    auto want_key = keys.begin();
    for (const auto& entry : a.allowed) {
        EXPECT_EQ(entry.key, *want_key++);
        std::vector<std::string> want;
        // Records per key are expected in the order default, remote-app, titlebar: content keys
        // carry the first two, titlebar keys the last, and shared keys all three.
        if (content_keys().contains(entry.key)) {
            want.push_back("default");
            want.push_back("remote-app");
        }
        if (titlebar_keys().contains(entry.key)) want.push_back("titlebar");
        std::vector<std::string> have;
        for (const auto& record : entry.records) {
            have.push_back(record.capability);
            ++per_capability[record.capability];
            // No record restricts by window or carries a scope; only webview patterns and pages
            // narrow the grants.
            EXPECT_TRUE(record.windows.empty());
            EXPECT_FALSE(record.scope.has_value());
            std::vector<std::string> labels;
            for (const auto& p : record.webviews) labels.push_back(p.text());
            if (record.capability == "titlebar") {
                EXPECT_EQ(labels, (std::vector<std::string>{"titlebar"}));
            } else {
                EXPECT_EQ(labels, (std::vector<std::string>{"content", "child-*"}));
            }
            const auto* remote = std::get_if<quillaret::context::RemotePages>(&record.pages);
            EXPECT_EQ(remote != nullptr, record.capability == "remote-app");
            if (remote != nullptr) {
                ASSERT_EQ(remote->urls.size(), 1u);
                EXPECT_EQ(remote->urls[0].text(),
                          std::string(quillaret::deployment::app_origin) + "/*");
            }
        }
        EXPECT_EQ(have, want) << entry.key;
        records += entry.records.size();
    }
    // 102 default + 102 remote-app + 106 titlebar records = 310.
    EXPECT_EQ(records, 310u);
    EXPECT_EQ(per_capability["default"], 102u);
    EXPECT_EQ(per_capability["remote-app"], 102u);
    EXPECT_EQ(per_capability["titlebar"], 106u);
}

// With the flag unset an application command from a local page needs no grant; platform
// commands and remote pages still do.
TEST(AuthorityFlag, UnsetFlagAdmitsOwnCommandsFromLocalPagesOnly) {
    CommandAuthority authority;
    authority.application_commands_need_grants = false;
    auto local = Url::parse("app://localhost/titlebar.html");
    auto remote = Url::parse("https://example.org/");
    EXPECT_EQ(quillaret::context::authorize(authority, {"nav_home", "main", "titlebar", &*local}),
              std::nullopt);
    // A non-empty verdict means refused: even with the flag unset, a remote page or a platform
    // command needs a grant that this empty table lacks.
    EXPECT_TRUE(quillaret::context::authorize(authority, {"nav_home", "main", "titlebar", &*remote}));
    EXPECT_TRUE(quillaret::context::authorize(
        authority, {"plugin:app|version", "main", "titlebar", &*local}));
    authority.application_commands_need_grants = true;
    // With the flag set again, the same local call is refused, since the table holds no grants.
    EXPECT_TRUE(quillaret::context::authorize(authority, {"nav_home", "main", "titlebar", &*local}));
}

// The denial table is consulted before the grants.
TEST(AuthorityDenial, ADenialRecordOverridesAGrant) {
    CommandAuthority authority;
    auto content = LabelPattern::parse("content");
    ASSERT_TRUE(content);
    // A local-pages grant for the content webview; as the window test shows, the third field holds
    // window patterns and the fourth webview patterns.
    quillaret::context::GrantRecord record{"default", quillaret::context::LocalPages{}, {}, {*content}, {}};
    authority.allowed.push_back({"spike_log", {record}});
    auto local = Url::parse("app://localhost/spike.html");
    const CallSite call{"spike_log", "main", "content", &*local};
    EXPECT_EQ(quillaret::context::authorize(authority, call), std::nullopt);
    // The same record placed in the denial table turns the earlier admission into a refusal with
    // the usual message.
    authority.denied.push_back({"spike_log", {record}});
    EXPECT_EQ(quillaret::context::authorize(authority, call), "Command spike_log not allowed by ACL");
}

TEST(AuthorityWindows, AWindowPatternAdmitsCallsFromThatWindow) {
    CommandAuthority authority;
    auto main = LabelPattern::parse("main");
    ASSERT_TRUE(main);
    quillaret::context::GrantRecord record{"w", quillaret::context::LocalPages{}, {*main}, {}, {}};
    authority.allowed.push_back({"nav_home", {record}});
    auto local = Url::parse("app://localhost/titlebar.html");
    EXPECT_EQ(quillaret::context::authorize(authority, {"nav_home", "main", "anything", &*local}),
              std::nullopt);
    // The window pattern is checked against the window label: "child-1" fails even though its
    // webview is named "main", while any webview in window "main" passes.
    EXPECT_TRUE(quillaret::context::authorize(authority, {"nav_home", "child-1", "main", &*local}));
}

// ---------------------------------------------------------------------------------------------
// Patterns

struct LabelCase {
    const char* pattern;
    const char* label;
    bool matches;
};

TEST(LabelPatternMatching, MatchesTheWholeLabelWithStarAsAnyRun) {
    // The star matches any run including an empty one and across "/", the whole label must match,
    // and case counts; "a*a*a" against "aaaa" requires backtracking over where each star ends.
    const LabelCase cases[] = {
        {"content", "content", true},     {"content", "content2", false},
        {"content", "Content", false},    {"content", "", false},
        {"child-*", "child-", true},      {"child-*", "child-1", true},
        {"child-*", "child-42", true},    {"child-*", "child", false},
        {"child-*", "xchild-1", false},   {"*", "", true},
        {"*", "main", true},              {"**", "main", true},
        {"*-view", "main-view", true},    {"*-view", "main-views", false},
        {"a*b*c", "abc", true},           {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbYcZ", false},       {"a*b*c", "acb", false},
        {"a*a*a", "aaaa", true},          {"child-*-x", "child-1-2-x", true},
        {"titlebar", "titlebar ", false}, {"child-*", "child-1/x", true},
    };
    // ASSERT stops at the first pattern that fails to parse, since matching it would be
    // meaningless.
    for (const auto& c : cases) {
        auto pattern = LabelPattern::parse(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
    }
}

TEST(LabelPatternMatching, RejectsPatternsNoLabelCouldMatch) {
    // Rejected: the empty pattern, a space, "?", ".", and a non-ASCII letter; each error message
    // must quote the offending pattern.
    for (const char* bad : {"", "con tent", "child-?", "a.b", "ü"}) {
        const auto pattern = LabelPattern::parse(bad);
        ASSERT_FALSE(pattern) << bad;
        EXPECT_NE(pattern.error().find(bad), std::string::npos);
    }
}

struct UrlCase {
    const char* pattern;
    const char* page;
    bool matches;
};

TEST(UrlPatternMatching, OriginMustBeEqualAndPathQueryFragmentFollowGlobs) {
    // The origin must be equal: host case is ignored, an explicit default port equals none, and
    // userinfo on the page is ignored, but scheme, other ports and subdomains differ. A pattern
    // with no path, or only "/", admits any path, while query and fragment parts are globbed too.
    const UrlCase cases[] = {
        {"https://app.example/*", "https://app.example/", true},
        {"https://app.example/*", "https://app.example/a/b?c=d#e", true},
        {"https://app.example/*", "https://APP.example:443/a", true},
        {"https://app.example/*", "https://user:pw@app.example/a", true},
        {"https://app.example/*", "http://app.example/a", false},
        {"https://app.example/*", "https://app.example:8443/a", false},
        {"https://app.example/*", "https://sub.app.example/a", false},
        {"https://app.example/*", "https://app.example.evil/a", false},
        {"https://app.example/*", "wss://app.example/a", false},
        {"https://app.example", "https://app.example/any/path", true},
        {"https://app.example/", "https://app.example/any/path", true},
        {"https://app.example/docs/*", "https://app.example/docs/x", true},
        {"https://app.example/docs/*", "https://app.example/doc", false},
        {"https://app.example/*?a=*", "https://app.example/x?a=1", true},
        {"https://app.example/*?a=*", "https://app.example/x?b=1", false},
        {"https://app.example/*#f", "https://app.example/x#f", true},
        {"https://app.example/*#f", "https://app.example/x#g", false},
        {"https://app.example:8443/*", "https://app.example:8443/x", true},
        {"https://app.example:8443/*", "https://app.example/x", false},
    };
    for (const auto& c : cases) {
        auto pattern = UrlPattern::parse(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
        auto page = Url::parse(c.page);
        ASSERT_TRUE(page) << c.page;
        EXPECT_EQ(pattern->matches(*page), c.matches) << c.pattern << " vs " << c.page;
    }
}

TEST(UrlPatternMatching, RejectsPatternsThatDoNotParseOrHaveNoHost) {
    // Rejected: no scheme, an empty host, a scheme without a host, a wildcard host, userinfo in
    // the pattern, and an unclosed IPv6 bracket; each error starts with the same prefix.
    for (const char* bad : {"/*", "https://", "mailto:x@example.org", "https://*.example/*",
                            "https://u:p@app.example/*", "https://[::1/*"}) {
        const auto pattern = UrlPattern::parse(bad);
        ASSERT_FALSE(pattern) << bad;
        EXPECT_TRUE(pattern.error().starts_with("invalid URL pattern")) << pattern.error();
    }
}

}  // namespace
