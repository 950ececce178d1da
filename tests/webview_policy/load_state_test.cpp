// A web view's load state, played as the engine and the shell would: each row is a sequence of
// events with the verdict and the actions each must give. The sequences that went wrong before
// in real windows (a shell load replacing the first page, a stopped load reported after the new
// one began, a failed load then a reload, a held title-bar page then a navigation, a view that
// goes with a confirmation under way) are rows here.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/load_state.hpp"

namespace quillaret::platform {

// What a failed expectation prints.
void PrintTo(const LoadAction& action, std::ostream* out) {
    std::visit(
        [out](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Load>) *out << "Load(" << a.href << ")";
            else if constexpr (std::is_same_v<T, PageReload>) *out << "PageReload";
            else if constexpr (std::is_same_v<T, AskHook>)
                *out << "AskHook(" << a.address.str() << ", target " << int(a.context.target) << ", user "
                     << a.context.user_initiated << ", shell " << a.context.shell_load << ")";
            else if constexpr (std::is_same_v<T, NewDocument>) *out << "NewDocument";
            else if constexpr (std::is_same_v<T, SendIdentity>) *out << "SendIdentity";
            else if constexpr (std::is_same_v<T, Report>) *out << "Report";
            else if constexpr (std::is_same_v<T, Hold>) *out << "Hold(" << a.after.count() << " ms)";
            else if constexpr (std::is_same_v<T, Release>) *out << "Release";
            else if constexpr (std::is_same_v<T, ConfirmTimer>) *out << "ConfirmTimer(" << a.serial << ")";
            else if constexpr (std::is_same_v<T, EndConfirmTimer>) *out << "EndConfirmTimer";
            else if constexpr (std::is_same_v<T, Probe>) *out << "Probe(" << a.href << ")";
            else if constexpr (std::is_same_v<T, RefuseUnparseable>) *out << "RefuseUnparseable(" << a.text << ")";
        },
        action);
}

namespace {

using namespace std::chrono_literals;
using V = Verdict;
using K = NavigationKind;

const LoadClock::time_point t0{};

url::Url address(std::string_view text) { return *url::Url::parse(text); }

// One event and what it must give.
struct Step {
    std::string event;
    std::function<LoadStep(LoadState&)> run;
    V verdict = V::engine;
    std::vector<LoadAction> actions;
    bool error_page = true;
};

std::function<LoadStep(LoadState&)> first(std::string url) {
    return [url](LoadState& s) { return s.first_page(WebviewUrl::external(url), t0); };
}
std::function<LoadStep(LoadState&)> shell(std::string url) {
    return [url](LoadState& s) { return s.shell_navigate(address(url)); };
}
std::function<LoadStep(LoadState&)> request(std::string uri, K kind = K::other, bool gesture = false) {
    return [=](LoadState& s) { return s.requested({uri, kind, gesture, false}); };
}
std::function<LoadStep(LoadState&)> response(std::string uri, bool main_frame = true) {
    return [=](LoadState& s) { return s.response({uri, main_frame, true}); };
}
std::function<LoadStep(LoadState&)> answer(bool allowed) {
    return [=](LoadState& s) { return s.answered(allowed); };
}
std::function<LoadStep(LoadState&)> started(LoadClock::time_point at = t0) {
    return [=](LoadState& s) { return s.started(at); };
}
std::function<LoadStep(LoadState&)> committed(std::string uri) {
    return [=](LoadState& s) { return s.committed(uri); };
}
std::function<LoadStep(LoadState&)> finished() {
    return [](LoadState& s) { return s.finished(); };
}
std::function<LoadStep(LoadState&)> failed(std::string uri, bool stopped, bool cannot_show = false) {
    return [=](LoadState& s) { return s.failed({uri, stopped, cannot_show}); };
}
std::function<LoadStep(LoadState&)> reload() {
    return [](LoadState& s) { return s.reload(); };
}
std::function<LoadStep(LoadState&)> gone() {
    return [](LoadState& s) { return s.view_gone(); };
}
std::function<LoadStep(LoadState&)> hold(std::string url) {
    return [url](LoadState& s) { return s.hold_first_page(WebviewUrl::external(url), t0); };
}
std::function<LoadStep(LoadState&)> hold_expires(LoadClock::time_point at, std::vector<FirstPageStatus> others) {
    return [=](LoadState& s) { return s.hold_expired(at, others); };
}
std::function<LoadStep(LoadState&)> confirm_expires(std::uint64_t serial) {
    return [=](LoadState& s) { return s.confirm_expired(serial); };
}
std::function<LoadStep(LoadState&)> probed(std::string href, std::optional<std::string> answer) {
    return [=](LoadState& s) { return s.probed(href, answer); };
}

struct Sequence {
    std::string what;
    std::vector<Step> steps;
    std::string document;  // the document the view shows at the end
};

void play(const Sequence& sequence, bool has_hook = true) {
    SCOPED_TRACE(sequence.what);
    LoadState state(has_hook);
    for (const Step& step : sequence.steps) {
        SCOPED_TRACE(step.event);
        const LoadStep got = step.run(state);
        EXPECT_EQ(got.verdict, step.verdict);
        EXPECT_EQ(got.actions, step.actions);
        EXPECT_EQ(got.error_page, step.error_page);
    }
    EXPECT_EQ(state.document(), sequence.document);
}

const std::string app = "https://app.example/";
const std::string page = "https://app.example/time";
const std::string other = "https://app.example/other";

AskHook ask(std::string url, NavigationTarget target, bool user, bool shell = false) {
    return AskHook{address(url), NavigationContext{target, user, shell}};
}

TEST(LoadState, TheShellsLoadsAndThePagesAreJudgedOnce) {
    const std::vector<Sequence> sequences = {
        {"the first page is the shell's: shown without asking the hook",
         {{"first page", first(app), V::engine, {Load{app}}},
          {"its request", request(app), V::engine, {}},
          {"started", started(), V::engine, {Report{}}},
          {"its response", response(app), V::engine, {Report{}}},
          {"committed", committed(app), V::engine, {NewDocument{}}},
          {"finished", finished(), V::engine, {SendIdentity{}}}},
         app},
        {"a shell load replacing the first page keeps its own state when the first is stopped",
         {{"first page", first(app), V::engine, {Load{app}}},
          {"started", started(), V::engine, {Report{}}},
          {"the shell navigates", shell(page), V::engine, {Load{page}}},
          {"the first page's stop, reported late", failed(app, true), V::engine, {}},
          {"the shell's page answers", response(page), V::engine, {Report{}}},
          {"committed", committed(page), V::engine, {NewDocument{}}}},
         page},
        {"a page's navigation decided at its request is not asked again when a stop comes between",
         {{"first page", first(app), V::engine, {Load{app}}},
          {"committed", committed(app), V::engine, {Report{}, NewDocument{}}},
          {"a link", request(page, K::link_clicked, true), V::ask, {}},
          {"the hook allows it", answer(true), V::use, {}},
          {"started", started(), V::engine, {}},
          {"another link stopped by it... reported after", failed(other, true), V::engine, {}},
          {"the response", response(page), V::engine, {}},
          {"committed", committed(page), V::engine, {NewDocument{}}}},
         page},
        {"a redirect of the shell's load elsewhere is judged at the response",
         {{"shell", shell(page), V::engine, {Load{page}}},
          {"redirected", [](LoadState& s) { return s.requested({other, K::other, false, true}); }, V::engine, {}},
          {"the response of the redirect", response(other), V::ask, {}},
          {"the hook refuses", answer(false), V::ignore, {}}},
         ""},
        {"a navigation nobody decided: asked at the main frame's response, a frame's is not",
         {{"a frame's document", response(other, false), V::engine, {}},
          {"the top document's", response(other), V::ask, {}},
          {"allowed", answer(true), V::engine, {}},
          {"committed", committed(other), V::engine, {NewDocument{}}}},
         other},
        {"an address that does not parse is refused and logged",
         {{"request", request("http://[::1", K::link_clicked, true), V::ignore,
           {RefuseUnparseable{"http://[::1"}}},
          {"response", response("http://[::1"), V::ignore, {RefuseUnparseable{"http://[::1"}}}},
         ""},
    };
    for (const Sequence& sequence : sequences) play(sequence);
}

TEST(LoadState, AFailedLoadIsLoadedAgainByAReload) {
    const std::vector<Sequence> sequences = {
        {"failed, then reload: the failed address again, as the page's navigation",
         {{"first page", first(page), V::engine, {Load{page}}},
          {"started", started(), V::engine, {Report{}}},
          {"failed", failed(page, false), V::engine, {Report{}}, true},
          {"the error page starts", started(), V::engine, {}},
          {"the error page commits", committed(page), V::engine, {NewDocument{}}},
          {"reload", reload(), V::engine, {Load{page}}},
          {"its request is the page's: asked", request(page, K::reload), V::engine, {}},
          {"started", started(), V::engine, {}},
          {"a second reload is the page's own", reload(), V::engine, {PageReload{}}}},
         page},
        {"a stopped load shows no error page and leaves nothing to load again",
         {{"first page", first(page), V::engine, {Load{page}}},
          {"stopped", failed(page, true), V::engine, {Report{}}, true},
          {"reload", reload(), V::engine, {PageReload{}}}},
         ""},
        {"an address the engine cannot show leaves the page without an error page",
         {{"failed", failed("x-other:1", false, true), V::engine, {}, false},
          {"reload", reload(), V::engine, {PageReload{}}}},
         ""},
    };
    for (const Sequence& sequence : sequences) play(sequence);
}

TEST(LoadState, AHeldTitleBarPageWaitsBrieflyAndGivesWayToTheShell) {
    const FirstPageStatus waiting{true, std::nullopt};
    const FirstPageStatus asked_for{true, t0 + 5ms};
    const std::vector<Sequence> sequences = {
        {"held while the content waits, then loaded once the grace has passed",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"content not asked for yet", hold_expires(t0 + 10ms, {waiting}), V::engine,
           {Hold{first_page_hold_limit - 10ms}}},
          {"content asked for 5 ms ago", hold_expires(t0 + 10ms, {asked_for}), V::engine,
           {Hold{first_page_grace - 5ms}}},
          {"grace over", hold_expires(t0 + 30ms, {asked_for}), V::engine, {Release{}, Load{page}}},
          {"its timer again: nothing", hold_expires(t0 + 40ms, {}), V::engine, {}}},
         ""},
        {"no other view waits: loaded at once",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"looked at", hold_expires(t0, {FirstPageStatus{}}), V::engine, {Release{}, Load{page}}}},
         ""},
        {"the limit in all",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"after the limit", hold_expires(t0 + first_page_hold_limit, {waiting}), V::engine,
           {Release{}, Load{page}}}},
         ""},
        {"a navigation of the shell while held: the held page is never loaded over it",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"the shell navigates", shell(other), V::engine, {Release{}, Load{other}}},
          {"the hold's timer, late", hold_expires(t0 + 2s, {}), V::engine, {}}},
         ""},
        {"a reload while held loads the held page",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"reload", reload(), V::engine, {Release{}, Load{page}}}},
         ""},
        {"the view goes while held",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"gone", gone(), V::engine, {Release{}}},
          {"the timer", hold_expires(t0 + 2s, {}), V::engine, {}}},
         ""},
    };
    for (const Sequence& sequence : sequences) play(sequence);
}

TEST(LoadState, AFirstPageReportsItsStartAndItsEndOnce) {
    LoadState content(true);
    EXPECT_FALSE(content.first_page_status().waiting);
    content.first_page(WebviewUrl::app_page("index.html"), t0);
    EXPECT_TRUE(content.first_page_status().waiting);
    EXPECT_FALSE(content.first_page_status().started);
    EXPECT_EQ(content.started(t0 + 3ms).actions, std::vector<LoadAction>{Report{}});
    EXPECT_EQ(content.first_page_status().started, t0 + 3ms);
    EXPECT_TRUE(content.started(t0 + 9ms).actions.empty());  // the earliest start counts
    EXPECT_EQ(content.first_page_status().started, t0 + 3ms);
    EXPECT_EQ(content.response({local_page_address("index.html"), true, true}).actions,
              std::vector<LoadAction>{Report{}});
    EXPECT_FALSE(content.first_page_status().waiting);

    LoadState going(true);
    going.first_page(WebviewUrl::external(page), t0);
    EXPECT_EQ(going.view_gone().actions, std::vector<LoadAction>{Report{}});
    EXPECT_TRUE(going.gone());
    EXPECT_EQ(going.requested({page, K::link_clicked, true, false}).verdict, V::engine);
    EXPECT_TRUE(going.shell_navigate(address(page)).actions.empty());
}

TEST(LoadState, AnAddressTheEngineCannotShowIsConfirmedAsTheTopDocumentsOrAFramesOwn) {
    const std::string mail = "mailto:someone@example.com";
    const std::string ssh = "ssh://host/";
    const std::vector<Sequence> sequences = {
        {"the main frame fails to show it and the probe finds it offered: the top document's",
         {{"clicked", request(mail, K::link_clicked), V::use, {ConfirmTimer{1, confirm_limit}}},
          {"the main frame cannot show it", failed(mail, false, true), V::engine, {EndConfirmTimer{}, Probe{mail}},
           false},
          {"the probe", probed(mail, "-o"), V::engine, {ask(mail, NavigationTarget::top_document, true)}}},
         ""},
        {"the probe finds the focus in a frame",
         {{"clicked", request(mail, K::link_clicked), V::use, {ConfirmTimer{1, confirm_limit}}},
          {"failed", failed(mail, false, true), V::engine, {EndConfirmTimer{}, Probe{mail}}, false},
          {"the probe", probed(mail, "fo"), V::engine, {ask(mail, NavigationTarget::frame, true)}}},
         ""},
        {"no failure of the main frame in time: a frame's",
         {{"clicked", request(mail, K::link_clicked), V::use, {ConfirmTimer{1, confirm_limit}}},
          {"an old timer", confirm_expires(0), V::engine, {}},
          {"the timer", confirm_expires(1), V::engine, {EndConfirmTimer{}, ask(mail, NavigationTarget::frame, true)}},
          {"a failure after it", failed(mail, false, true), V::engine, {}, false}},
         ""},
        {"a second tried address settles the first as a frame's",
         {{"first", request(mail, K::link_clicked), V::use, {ConfirmTimer{1, confirm_limit}}},
          {"second", request(ssh, K::form_submitted), V::use,
           {EndConfirmTimer{}, ask(mail, NavigationTarget::frame, true), ConfirmTimer{2, confirm_limit}}},
          {"the first's timer", confirm_expires(1), V::engine, {}},
          {"the second fails in the main frame", failed(ssh, false, true), V::engine,
           {EndConfirmTimer{}, Probe{ssh}}, false}},
         ""},
        {"the failure of another address confirms nothing",
         {{"clicked", request(mail, K::link_clicked), V::use, {ConfirmTimer{1, confirm_limit}}},
          {"another fails", failed("mailto:other@example.com", false, true), V::engine, {}, false}},
         ""},
        {"the view goes with a confirmation under way: nobody is asked",
         {{"clicked", request(mail, K::link_clicked), V::use, {ConfirmTimer{1, confirm_limit}}},
          {"gone", gone(), V::engine, {EndConfirmTimer{}}},
          {"the timer", confirm_expires(1), V::engine, {}},
          {"a late probe", probed(mail, "-o"), V::engine, {}}},
         ""},
        {"the view goes with the probe under way: its answer asks nobody",
         {{"clicked", request(mail, K::link_clicked), V::use, {ConfirmTimer{1, confirm_limit}}},
          {"failed", failed(mail, false, true), V::engine, {EndConfirmTimer{}, Probe{mail}}, false},
          {"gone", gone(), V::engine, {}},
          {"the probe", probed(mail, "-o"), V::engine, {}}},
         ""},
    };
    for (const Sequence& sequence : sequences) play(sequence);
}

TEST(LoadState, WithoutAHookNothingIsAsked) {
    play({"no hook",
          {{"a link", request(page, K::link_clicked, true), V::engine, {}},
           {"mailto clicked", request("mailto:a@example.com", K::link_clicked, true), V::engine, {}},
           {"a response", response(other), V::engine, {}}},
          ""},
         false);
}

TEST(LoadState, TheDocumentMovesWithinItselfButNotWithAPendingNavigation) {
    LoadState state(true);
    state.committed(page);
    state.uri_changed(page + "#list");
    EXPECT_EQ(state.document(), page + "#list");
    state.uri_changed("https://app.example/pushed");
    EXPECT_EQ(state.document(), "https://app.example/pushed");
    state.uri_changed("https://elsewhere.example/");  // another origin: a navigation, not a move
    EXPECT_EQ(state.document(), "https://app.example/pushed");
    state.shell_navigate(address(other));
    state.uri_changed(other);  // the engine's address moves at once; the document has not changed
    EXPECT_EQ(state.document(), "https://app.example/pushed");
    state.committed(other);
    EXPECT_EQ(state.document(), other);
}

}  // namespace
}  // namespace quillaret::platform
