/*
 * Tests the shell's command handler, dispatch_command, by driving it through a headless backend
 * that records each platform operation as a text entry such as "eval content ...". The fixture
 * builds window main with its titlebar and content web views plus a child window child-1, installs
 * dispatch_command as the bridge's handler with an authorize hook that refuses nothing, and then
 * empties the call log. Each test makes a page call through call(), which waits for spawned tasks
 * and captures standard output and error. It then compares the answer, the call log, the opened
 * URLs, the save dialogs and the task count. Parameterised tables cover the script commands,
 * maximising, printing, platform failures, spike_log escaping, argument errors, the two task
 * commands and external URLs; the last tests check the eleven-name list and the wiring done by
 * run_with.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "context/page_commands.hpp"
#include "shell/commands.hpp"
#include "shell/run.hpp"
#include "support/deployment_values.hpp"
#include "support/headless_app.hpp"

namespace quillaret::shell {
namespace {

using platform::headless::HeadlessBackend;
using testing::HeadlessApp;
using testing::ScopedEnv;
using json = nlohmann::json;
using Answer = HeadlessBackend::Answer;

// The deployed application's home address, loaded into both content and child-1.
const std::string content_page = testing::deployed::app_home();

// Only the label is set; every other field keeps its default.
platform::WindowConfig window_config(std::string label) {
    platform::WindowConfig config;
    config.label = std::move(label);
    return config;
}

platform::WebviewConfig webview_config(std::string label, platform::WebviewUrl url) {
    platform::WebviewConfig config;
    config.label = std::move(label);
    config.url = std::move(url);
    return config;
}

// Window `main` with its title bar and content web views, as the setup step leaves them.
void add_main_window(HeadlessBackend& backend) {
    // ASSERT inside a void helper leaves only the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    ASSERT_TRUE(backend.create_window(window_config("main")));
    // Commands find their targets by these labels, titlebar and content.
    ASSERT_TRUE(backend.add_webview(
        "main", webview_config("titlebar", platform::WebviewUrl::app_page("titlebar.html"))));
    ASSERT_TRUE(backend.add_webview(
        "main", webview_config("content", platform::WebviewUrl::external(content_page))));
}

// Window `main` with its two web views and one child window, as the running program has them,
// on a bridge that admits every call: which page may call what is not decided here.
class CommandsTest : public ::testing::Test {
protected:
    // with_state gives the lambda the backend's state. Returning an empty optional from authorize
    // means no call is refused.
    void SetUp() override {
        h.backend->with_state([](HeadlessBackend& b) {
            b.build_config.command_handler = dispatch_command;
            b.build_config.authorize = [](const platform::CallSite&) {
                return std::optional<std::string>{};
            };
        });
        ASSERT_NO_FATAL_FAILURE(add_main_window(*h.backend));
        // The child window and its single web view share the label child-1.
        ASSERT_TRUE(h.backend->create_webview_window(
            window_config("child-1"),
            webview_config("child-1", platform::WebviewUrl::external(content_page))));
        // Without this the creation steps above would appear in every call log the tests compare.
        h.backend->clear_calls();
    }

    // A page in `webview` calls `command`; waits for any task it started, then returns the
    // page's answer together with what the call wrote to standard output and error.
    Answer call(std::string_view webview, std::string command,
                std::optional<json> args = json::object()) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // join_tasks runs after invoke, so that the answer and the output of the commands that
        // start a task are present before output capture ends.
        auto answer = h.backend->invoke(h.app, webview, std::move(command), std::move(args));
        h.backend->join_tasks();
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        // An unanswered call fails the test, and the placeholder answer lets the caller's checks
        // go on.
        EXPECT_TRUE(answer->has_value()) << "the call was never answered";
        return answer->value_or(Answer{false, "<no answer>"});
    }

    // Only the web view is erased; its window stays.
    void remove_webview(const std::string& label) {
        h.backend->with_state([&](HeadlessBackend& b) { b.webviews.erase(label); });
    }

    // Closes main by erasing the window and its two web views; child-1 is kept.
    void close_main_window() {
        h.backend->with_state([](HeadlessBackend& b) {
            b.windows.erase("main");
            b.webviews.erase("titlebar");
            b.webviews.erase("content");
        });
    }

    HeadlessApp h;
    std::string out;
    std::string err;
};

// Passes when the call succeeded with a JSON null value.
void expect_resolved_null(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null()) << answer.value.dump();
}

// Passes when the call failed and its value is exactly text as a JSON string.
void expect_rejected(const Answer& answer, const std::string& text) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json(text));
}

// ---- the script commands ------------------------------------------------------------------

// What each command asks of the content web view: a script, or (reload) the reload itself,
// which after a failed load loads the failed address again.
struct ScriptCase {
    const char* command;
    // The single entry the backend's call log must hold after the command.
    std::string_view call;
};

// Gives gtest the command name to print for a parameter instead of its bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.command; }

class ScriptCommandTest : public CommandsTest, public ::testing::WithParamInterface<ScriptCase> {};

// The call comes from the titlebar, yet only content acts: the log has exactly the expected entry,
// neither titlebar nor child-1 evaluated any script, no task was started and nothing was written.
TEST_P(ScriptCommandTest, ActsOnTheContentWebView) {
    const ScriptCase c = GetParam();
    expect_resolved_null(call("titlebar", c.command));
    const std::vector<std::string> expected = {std::string(c.call)};
    EXPECT_EQ(h.backend->calls(), expected);
    EXPECT_TRUE(h.backend->webviews.at("titlebar").evaluated.empty());
    EXPECT_TRUE(h.backend->webviews.at("child-1").evaluated.empty());
    EXPECT_EQ(h.backend->tasks_spawned(), 0u);
    EXPECT_EQ(out + err, "") << "nothing is logged";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScriptCommandTest,
    ::testing::Values(
        ScriptCase{"nav_back", "eval content window.history.back()"},
        ScriptCase{"nav_forward", "eval content window.history.forward()"},
        ScriptCase{"nav_reload", "reload content"},
        ScriptCase{"toggle_sidebar",
                   "eval content window.__QUILLARET_DESKTOP__ && "
                   "window.__QUILLARET_DESKTOP__.toggleSidebar()"}),
    [](const auto& test) { return std::string(test.param.command); });

// QUILLARET_APP_URL is set to another address and content starts on a page of the application's
// origin with a query; nav_home still navigates to app_home, and content's current_url is that
// address afterwards.
TEST_F(CommandsTest, NavHomeGoesToTheBuiltInOriginNotTheEnvironmentOverride) {
    ScopedEnv app_url("QUILLARET_APP_URL", "https://staging.example/start");
    h.backend->webviews.at("content").current_url = testing::deployed::app_origin() + "/reports?x=1";
    expect_resolved_null(call("titlebar", "nav_home"));
    const std::vector<std::string> expected = {"navigate content " + testing::deployed::app_home()};
    EXPECT_EQ(h.backend->calls(), expected);
    EXPECT_EQ(h.backend->webviews.at("content").current_url, testing::deployed::app_home());
}

// With main gone, every content and window command resolves with null, the call log stays empty
// and child-1 runs no script.
TEST_F(CommandsTest, WithoutMainWindowTheContentAndWindowCommandsSucceedDoingNothing) {
    // The main window was closed; a child window stays open and its page still calls.
    close_main_window();
    for (const char* command : {"nav_back", "nav_forward", "nav_reload", "toggle_sidebar",
                                "nav_home", "toggle_maximize_main"}) {
        SCOPED_TRACE(command);
        expect_resolved_null(call("child-1", command));
    }
    EXPECT_TRUE(h.backend->calls().empty());
    EXPECT_TRUE(h.backend->webviews.at("child-1").evaluated.empty());
}

// ---- toggle_maximize_main -----------------------------------------------------------------

TEST_F(CommandsTest, ToggleMaximizeTwiceMaximisesThenRestores) {
    // main starts unmaximised, so the first toggle maximises and the second restores.
    expect_resolved_null(call("titlebar", "toggle_maximize_main"));
    EXPECT_TRUE(h.backend->windows.at("main").maximized);
    expect_resolved_null(call("titlebar", "toggle_maximize_main"));
    EXPECT_FALSE(h.backend->windows.at("main").maximized);
    const std::vector<std::string> expected = {"maximize_window main", "unmaximize_window main"};
    EXPECT_EQ(h.backend->calls(), expected);
}

// main is maximised, but the is_maximized query fails; the toggle takes that as not maximised and
// calls maximize_window, and the failure of the query is not reported.
TEST_F(CommandsTest, ToggleMaximizeCountsAFailedQueryAsNotMaximised) {
    h.backend->windows.at("main").maximized = true;
    // fail makes the named backend operation fail with the given text.
    h.backend->fail("is_maximized", "cannot tell");
    expect_resolved_null(call("titlebar", "toggle_maximize_main"));
    const std::vector<std::string> expected = {"maximize_window main"};
    EXPECT_EQ(h.backend->calls(), expected);
}

// ---- print_current_window -----------------------------------------------------------------

struct PrintCase {
    const char* caller;
    const char* printed;
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.caller; }

class PrintTargetTest : public CommandsTest, public ::testing::WithParamInterface<PrintCase> {};

// From the titlebar the content web view is printed; any other caller prints itself, and its print
// count becomes 1.
TEST_P(PrintTargetTest, PrintsTheCallerOrForTheTitleBarTheContent) {
    const PrintCase c = GetParam();
    expect_resolved_null(call(c.caller, "print_current_window"));
    const std::vector<std::string> expected = {std::string("print ") + c.printed};
    EXPECT_EQ(h.backend->calls(), expected);
    EXPECT_EQ(h.backend->webviews.at(c.printed).prints, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, PrintTargetTest,
                         ::testing::Values(PrintCase{"titlebar", "content"},
                                           PrintCase{"content", "content"},
                                           PrintCase{"child-1", "child-1"}),
                         [](const auto& test) {
                             std::string name = test.param.caller;
                             // Parameter names may hold only letters, digits and underscores, so
                             // child-1 becomes child1.
                             std::erase(name, '-');
                             return name;
                         });

// With content removed, a print from the titlebar has nothing to print: the call is rejected and
// no print operation is recorded.
TEST_F(CommandsTest, PrintFromTheTitleBarWithoutContentIsRejected) {
    remove_webview("content");
    expect_rejected(call("titlebar", "print_current_window"), "Content webview not found");
    EXPECT_TRUE(h.backend->calls().empty());
    EXPECT_EQ(h.backend->webviews.at("titlebar").prints, 0);
}

// ---- platform failures --------------------------------------------------------------------

struct FailureCase {
    const char* command;
    const char* caller;
    const char* operation;
    // The starting state decides which operation the toggle reaches: false leads to
    // maximize_window, true to unmaximize_window.
    bool maximized = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.command << " " << c.operation;
}

class PlatformFailureTest : public CommandsTest,
                            public ::testing::WithParamInterface<FailureCase> {};

// The platform's error text comes back unchanged as the rejection, and the call log stays empty,
// so a failed operation leaves no entry and is not tried again.
TEST_P(PlatformFailureTest, RejectsWithThePlatformTextUnchanged) {
    const FailureCase c = GetParam();
    h.backend->windows.at("main").maximized = c.maximized;
    h.backend->fail(c.operation, "Error: the web process went away");
    expect_rejected(call(c.caller, c.command), "Error: the web process went away");
    EXPECT_TRUE(h.backend->calls().empty()) << "nothing is retried";
    EXPECT_EQ(out + err, "") << "nothing is logged";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlatformFailureTest,
    ::testing::Values(FailureCase{"nav_back", "titlebar", "eval"},
                      FailureCase{"nav_forward", "titlebar", "eval"},
                      FailureCase{"nav_reload", "titlebar", "reload"},
                      FailureCase{"toggle_sidebar", "titlebar", "eval"},
                      FailureCase{"nav_home", "titlebar", "navigate"},
                      FailureCase{"toggle_maximize_main", "titlebar", "maximize_window", false},
                      FailureCase{"toggle_maximize_main", "titlebar", "unmaximize_window", true},
                      FailureCase{"print_current_window", "titlebar", "print"},
                      FailureCase{"print_current_window", "child-1", "print"}),
    [](const auto& test) {
        // Joins command, operation and caller, so the two toggle rows and the two print rows get
        // distinct names.
        std::string name = std::string(test.param.command) + "_" + test.param.operation + "_" +
                           test.param.caller;
        std::erase(name, '-');
        return name;
    });

// ---- spike_log ----------------------------------------------------------------------------

struct SpikeCase {
    const char* name;
    std::string message;
    // The exact standard output expected, prefix and final line break included.
    std::string line;
};

void PrintTo(const SpikeCase& c, std::ostream* os) { *os << c.name; }

class SpikeLogTest : public CommandsTest, public ::testing::WithParamInterface<SpikeCase> {};

// One call from content must write exactly one line to standard output, nothing to standard error,
// and touch no platform operation.
TEST_P(SpikeLogTest, WritesTheMessageAsOneEscapedLineToStandardOutput) {
    const SpikeCase c = GetParam();
    expect_resolved_null(call("content", "spike_log", json{{"message", c.message}}));
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(h.backend->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpikeLogTest,
    ::testing::Values(
        SpikeCase{"plain", "pdf download failed", "[desktop][js] pdf download failed\n"},
        // A page cannot start a line of its own, overwrite one or steer the terminal.
        SpikeCase{"forged_line", "x\n[desktop][boot] Loading target URL: https://evil.example/",
                  "[desktop][js] x\\n[desktop][boot] Loading target URL: https://evil.example/\n"},
        SpikeCase{"carriage_return", "ok\rFEHLER", "[desktop][js] ok\\rFEHLER\n"},
        SpikeCase{"clear_screen_and_title", "\x1b[2J\x1b]0;Titel\x07",
                  "[desktop][js] \\x1B[2J\\x1B]0;Titel\\x07\n"},
        SpikeCase{"clipboard_and_hyperlink", "\x1b]52;c;ZXZpbA==\x1b\\ \x1b]8;;https://x/\x1b\\",
                  "[desktop][js] \\x1B]52;c;ZXZpbA==\\x1B\\\\ \\x1B]8;;https://x/\\x1B\\\\\n"},
        SpikeCase{"c1_csi_nel_and_nul", std::string("a\xC2\x9B" "2Jb\xC2\x85" "c") + std::string(1, '\0') + "d",
                  "[desktop][js] a\\u{009B}2Jb\\u{0085}c\\x00d\n"},
        SpikeCase{"separators_and_bidi", "a\u2028b\u2029c\u202Ed\u2066e",
                  "[desktop][js] a\\u{2028}b\\u{2029}c\\u{202E}d\\u{2066}e\n"},
        SpikeCase{"tab_del_backslash", "a\tb\x7f" "c\\d", "[desktop][js] a\\tb\\x7Fc\\\\d\n"},
        SpikeCase{"not_utf8", "a\xff\xc3(b", "[desktop][js] a\\xFF\\xC3(b\n"},
        // Ordinary text stays as it is.
        SpikeCase{"german_and_emoji", "Übersicht für Jürgen: 5 € – fertig 🎉",
                  "[desktop][js] Übersicht für Jürgen: 5 € – fertig 🎉\n"},
        SpikeCase{"url_not_redacted", "see https://api.example/r?token=abc#x",
                  "[desktop][js] see https://api.example/r?token=abc#x\n"},
        SpikeCase{"empty", "", "[desktop][js] \n"}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- argument errors ----------------------------------------------------------------------

struct ArgumentCase {
    const char* name;
    const char* command;
    std::optional<json> args;  // none: a raw-bytes payload
    std::string rejection;     // the whole text, or its start when `prefix_only`
    bool prefix_only = false;  // the type error's reason is the JSON reader's own wording
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ArgumentErrorTest : public CommandsTest,
                          public ::testing::WithParamInterface<ArgumentCase> {};

// A bad argument is rejected with a string and has no effect at all: no output, no platform call,
// no opened URL, no save dialog.
TEST_P(ArgumentErrorTest, RejectsAndRunsNothing) {
    const ArgumentCase c = GetParam();
    const Answer answer = call("content", c.command, c.args);
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string()) << answer.value.dump();
    const std::string text = answer.value.get<std::string>();
    // For type errors only the start is fixed; the reader's own reason must follow it.
    if (c.prefix_only) {
        EXPECT_TRUE(text.starts_with(c.rejection)) << text;
        EXPECT_GT(text.size(), c.rejection.size()) << "the reason follows";
    } else {
        EXPECT_EQ(text, c.rejection);
    }
    EXPECT_EQ(out + err, "") << "nothing is written";
    EXPECT_TRUE(h.backend->calls().empty());
    EXPECT_TRUE(h.backend->opened_urls.empty());
    EXPECT_TRUE(h.backend->save_dialogs.empty());
    // The two long commands read their arguments inside their task.
    const bool task = std::string_view(c.command) == "save_blob_download" ||
                      std::string_view(c.command) == "download_api_pdf";
    // save_blob_download and download_api_pdf each still start one task before their arguments are
    // refused; every other command starts none.
    EXPECT_EQ(h.backend->tasks_spawned(), task ? 1u : 0u);
}

// For example missing("spike_log", "message") is "invalid args `message` for command `spike_log`:
// command spike_log missing required key message".
std::string missing(const std::string& command, const std::string& key) {
    return "invalid args `" + key + "` for command `" + command + "`: command " + command +
           " missing required key " + key;
}

// The rejection used when the call carried a raw-bytes payload instead of JSON arguments.
std::string bytes(const std::string& command, const std::string& key) {
    return "invalid args `" + key + "` for command `" + command + "`: command " + command +
           " expected a value for key " + key + " but the IPC call used a bytes payload";
}

// Only the fixed start of a type error; rows using it set prefix_only.
std::string wrong_type(const std::string& command, const std::string& key) {
    return "invalid args `" + key + "` for command `" + command + "`: ";
}

// The rows also fix the order of reading. save_blob_download reads filename before dataBase64, so
// a wrong dataBase64 without a filename is reported as a missing filename, and a bytes payload
// names filename. download_api_pdf reads url first, so an absent url is reported although a token
// is present.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrorTest,
    ::testing::Values(
        ArgumentCase{"spike_missing", "spike_log", json::object(), missing("spike_log", "message")},
        ArgumentCase{"spike_other_key", "spike_log", json{{"msg", "x"}},
                     missing("spike_log", "message")},
        ArgumentCase{"spike_number", "spike_log", json{{"message", 42}},
                     wrong_type("spike_log", "message"), true},
        ArgumentCase{"spike_null", "spike_log", json{{"message", nullptr}},
                     wrong_type("spike_log", "message"), true},
        ArgumentCase{"spike_bytes", "spike_log", std::nullopt, bytes("spike_log", "message")},
        ArgumentCase{"external_missing", "open_external_url", json{{"href", "https://x.example/"}},
                     missing("open_external_url", "url")},
        ArgumentCase{"external_array", "open_external_url", json{{"url", json::array({"https://x.example/"})}},
                     wrong_type("open_external_url", "url"), true},
        ArgumentCase{"external_bytes", "open_external_url", std::nullopt,
                     bytes("open_external_url", "url")},
        ArgumentCase{"blob_missing", "save_blob_download", json::object(),
                     missing("save_blob_download", "filename")},
        ArgumentCase{"blob_filename_before_data", "save_blob_download",
                     json{{"dataBase64", 5}}, missing("save_blob_download", "filename")},
        ArgumentCase{"blob_filename_number", "save_blob_download",
                     json{{"filename", 1.5}, {"dataBase64", "AA=="}},
                     wrong_type("save_blob_download", "filename"), true},
        ArgumentCase{"blob_data_missing", "save_blob_download", json{{"filename", "a.csv"}},
                     missing("save_blob_download", "dataBase64")},
        ArgumentCase{"blob_data_boolean", "save_blob_download",
                     json{{"filename", "a.csv"}, {"dataBase64", false}},
                     wrong_type("save_blob_download", "dataBase64"), true},
        ArgumentCase{"blob_bytes", "save_blob_download", std::nullopt,
                     bytes("save_blob_download", "filename")},
        ArgumentCase{"pdf_missing", "download_api_pdf", json{{"bearerToken", "t"}},
                     missing("download_api_pdf", "url")},
        ArgumentCase{"pdf_url_object", "download_api_pdf", json{{"url", json::object()}},
                     wrong_type("download_api_pdf", "url"), true},
        ArgumentCase{"pdf_token_number", "download_api_pdf",
                     json{{"url", "https://" + testing::deployed::api_host() + "/r?output=pdf"}, {"bearerToken", 7}},
                     wrong_type("download_api_pdf", "bearerToken"), true},
        ArgumentCase{"pdf_bytes", "download_api_pdf", std::nullopt,
                     bytes("download_api_pdf", "url")}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- the two long commands ----------------------------------------------------------------

struct TaskCase {
    const char* name;
    const char* command;
    json args;
    std::string rejection;
};

void PrintTo(const TaskCase& c, std::ostream* os) { *os << c.name; }

class TaskCommandTest : public CommandsTest, public ::testing::WithParamInterface<TaskCase> {};

// A call whose arguments read well reaches the body, which turns these down at its first check;
// an absent bearer token reads like null, and keys nobody reads are ignored.
TEST_P(TaskCommandTest, ReadsItsArgumentsInATaskAndAnswersWithTheBody) {
    // A well-read call starts exactly one task, and the body's own first check gives the
    // rejection.
    const TaskCase c = GetParam();
    expect_rejected(call("content", c.command, c.args), c.rejection);
    EXPECT_EQ(h.backend->tasks_spawned(), 1u);
}

// Plain http: refused before any request is made.
const std::string pdf_url = "http://" + testing::deployed::api_host() + "/v1/report?output=pdf";
// All three PDF rows expect this text, whether the token is absent, null or a string, and even
// with an extra key.
const std::string outside_api = "Blocked PDF download outside " + testing::deployed::api_host();
// "YSx" is refused by the base64 decoder with its padding message; the extra mime key is not read.
INSTANTIATE_TEST_SUITE_P(
    Table, TaskCommandTest,
    ::testing::Values(
        TaskCase{"pdf_token_absent", "download_api_pdf", json{{"url", pdf_url}},
                 outside_api},
        TaskCase{"pdf_token_null", "download_api_pdf", json{{"url", pdf_url}, {"bearerToken", nullptr}},
                 outside_api},
        TaskCase{"pdf_token_text", "download_api_pdf",
                 json{{"url", pdf_url}, {"bearerToken", "secret"}, {"extra", 1}},
                 outside_api},
        TaskCase{"blob", "save_blob_download",
                 json{{"filename", "export.csv"}, {"dataBase64", "YSx"}, {"mime", "text/csv"}},
                 "Invalid base64 payload: Invalid padding"}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- open_external_url --------------------------------------------------------------------

struct ExternalCase {
    const char* name;
    std::string input;
    std::string opened;     // what the opener receives; empty when it must not be called
    std::string rejection;  // empty when the call resolves
};

void PrintTo(const ExternalCase& c, std::ostream* os) { *os << c.name; }

class ExternalUrlTest : public CommandsTest, public ::testing::WithParamInterface<ExternalCase> {};

// opened_urls must hold exactly the one expected address, or nothing when the opener may not be
// called.
TEST_P(ExternalUrlTest, OpensOnlyNormalisedBrowserMailAndPhoneUrls) {
    const ExternalCase c = GetParam();
    const Answer answer = call("content", "open_external_url", json{{"url", c.input}});
    if (c.rejection.empty()) {
        expect_resolved_null(answer);
    } else {
        expect_rejected(answer, c.rejection);
    }
    const std::vector<std::string> opened =
        c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened};
    EXPECT_EQ(h.backend->opened_urls, opened);
    EXPECT_EQ(out + err, "") << "nothing is logged";
}

// Builds the text from url::describe, so the expectation follows the URL parser's own wording.
std::string invalid(url::ParseError error) {
    return "Invalid URL: " + std::string(url::describe(error));
}

// Scheme and host are lower-cased while the path keeps its case, spaces become %20, an empty path
// becomes "/" and surrounding blanks are removed. Only http, https, mailto and tel pass, and the
// refused scheme is named in lower case. Relative, scheme-relative and empty input need a base,
// and port 99999 is out of range.
INSTANTIATE_TEST_SUITE_P(
    Table, ExternalUrlTest,
    ::testing::Values(
        ExternalCase{"normalised", "HTTPS://WWW.Example.COM/Hilfe Seite/a b?q=1",
                     "https://www.example.com/Hilfe%20Seite/a%20b?q=1", ""},
        ExternalCase{"empty_path", "http://Example.com", "http://example.com/", ""},
        ExternalCase{"surrounding_blanks", "  https://example.com/x \n", "https://example.com/x", ""},
        ExternalCase{"mailto", "MAILTO:support@quillaret.example",
                     "mailto:support@quillaret.example", ""},
        ExternalCase{"tel", "tel:+4930123456", "tel:+4930123456", ""},
        ExternalCase{"javascript", "javascript:alert(document.cookie)", "",
                     "Blocked unsupported external scheme: javascript"},
        ExternalCase{"javascript_mixed_case", "JavaScript:alert(1)", "",
                     "Blocked unsupported external scheme: javascript"},
        ExternalCase{"file", "file:///etc/passwd", "", "Blocked unsupported external scheme: file"},
        ExternalCase{"ftp", "ftp://example.com/x.zip", "", "Blocked unsupported external scheme: ftp"},
        ExternalCase{"data", "data:text/html,<b>x</b>", "", "Blocked unsupported external scheme: data"},
        ExternalCase{"own_scheme", "quillaret://open/projects", "",
                     "Blocked unsupported external scheme: quillaret"},
        ExternalCase{"local_page", "app://localhost/index.html", "",
                     "Blocked unsupported external scheme: app"},
        ExternalCase{"lookalike", "https2://example.com/", "",
                     "Blocked unsupported external scheme: https2"},
        ExternalCase{"relative", "hilfe/seite", "", "Invalid URL: relative URL without a base"},
        ExternalCase{"scheme_relative", "//example.com/x", "",
                     "Invalid URL: relative URL without a base"},
        ExternalCase{"empty", "", "", "Invalid URL: relative URL without a base"},
        ExternalCase{"bad_port", "https://example.com:99999/", "",
                     invalid(url::ParseError::invalid_port_number)}),
    [](const auto& test) { return std::string(test.param.name); });

// A failing opener is rejected with "Failed opening external URL: " in front of its text, and
// nothing is logged.
TEST_F(CommandsTest, OpenerFailureIsReportedWithItsText) {
    h.backend->fail("open_url", "no application handles https");
    expect_rejected(call("content", "open_external_url", json{{"url", "https://example.com/"}}),
                    "Failed opening external URL: no application handles https");
    EXPECT_EQ(out + err, "");
}

// ---- dispatch -----------------------------------------------------------------------------

// A call of `command` as the bridge makes it, with arguments that read well for every command.
platform::Invoke make_call(platform::App& app, std::string command, std::shared_ptr<int> answers) {
    // Holds every key any command reads, so each command gets past reading its arguments.
    const json args = {{"message", "m"},        {"url", "https://example.com/"},
                       {"filename", "a.txt"},   {"dataBase64", "YQ"}};
    // The call comes from window main and web view titlebar; the responder only raises the shared
    // counter, which the test reads after the call and its responder are gone.
    return platform::Invoke{app,       std::move(command), args, "main", "titlebar",
                            platform::Responder([answers](bool, json) { ++*answers; })};
}

// Every name that a capability can grant reaches a command: the list the permission set is
// built from is the list the handler knows.
TEST_F(CommandsTest, KnowsEachOfTheElevenCommandsAndAnswersOnce) {
    // The table of names must hold exactly eleven entries.
    ASSERT_EQ(context::page_commands.size(), 11u);
    ::testing::internal::CaptureStdout();
    for (const std::string_view command : context::page_commands) {
        const std::string name(command);
        SCOPED_TRACE(name);
        auto answers = std::make_shared<int>(0);
        {
            platform::Invoke invoke = make_call(h.app, name, answers);
            // true means the name was recognised and handled.
            EXPECT_TRUE(dispatch_command(invoke));
        }
        h.backend->join_tasks();
        EXPECT_EQ(*answers, 1);
    }
    // Only spike_log writes, and "m" is its message; the two task commands started the two tasks.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[desktop][js] m\n");
    EXPECT_EQ(h.backend->tasks_spawned(), 2u);
}

// Names differing only in case, blanks, separator or a trailing line break, the empty name and a
// plugin-style name are not handled: dispatch_command returns false and leaves the call
// unanswered.
TEST_F(CommandsTest, OtherNamesAreNotHandled) {
    for (const char* name : {"Nav_Back", "nav_back ", " nav_back", "NAV_HOME", "Spike_Log",
                             "nav-back", "navback", "", "plugin:window|start_dragging",
                             "open_external_url\n"}) {
        SCOPED_TRACE(name);
        auto answers = std::make_shared<int>(0);
        platform::Invoke invoke = make_call(h.app, name, answers);
        EXPECT_FALSE(dispatch_command(invoke));
        EXPECT_FALSE(invoke.responder.answered());

        // Through the bridge, which then reports the name as unknown.
        expect_rejected(call("titlebar", name), "Command " + std::string(name) + " not found");
    }
    EXPECT_TRUE(h.backend->calls().empty());
    EXPECT_TRUE(h.backend->opened_urls.empty());
    EXPECT_EQ(h.backend->tasks_spawned(), 0u);
}

// run_with on a fresh backend must return 0 and leave dispatch_command as the handler, so a
// nav_reload from the titlebar, added afterwards, reaches the content web view's reload.
TEST(CommandWiringTest, RunRegistersTheDispatcherWithTheBridge) {
    auto backend = std::make_shared<HeadlessBackend>();
    EXPECT_EQ(run_with(backend), 0);
    ASSERT_NO_FATAL_FAILURE(add_main_window(*backend));
    backend->clear_calls();

    // The App is built over the same backend that run_with set up.
    platform::App app(backend);
    auto answer = backend->invoke(app, "titlebar", "nav_reload", json::object());
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE((*answer)->ok);
    const std::vector<std::string> expected = {"reload content"};
    EXPECT_EQ(backend->calls(), expected);
}

}  // namespace
}  // namespace quillaret::shell
