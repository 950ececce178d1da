// One web view's loads, as one machine: what the engine reports about them (a navigation
// requested, a response, a load started, committed, finished or failed, the address moving
// within the document) and what the shell asks (a navigation, a reload, the first page, the
// view going) come in as events; what the view's glue must do comes out as a verdict on the
// engine's decision and a list of actions. No engine type appears here, so that every sequence
// of events can be played without a display; the rules of each single decision are those of
// webview_policy.hpp.
//
// The machine never calls the navigation hook itself: when a decision needs the hook, the step
// says so (`ask`), the glue asks, and gives the answer back with `answered`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.hpp"
#include "platform/url/url.hpp"
#include "platform/webview_policy.hpp"

namespace quillaret::platform {

using LoadClock = std::chrono::steady_clock;

// ---- what the glue does

// Load an address in the view, as a navigation of its own.
struct Load {
    std::string href;
    friend bool operator==(const Load&, const Load&) = default;
};
// The page's own reload: it may ask before it leaves, and posts its form again.
struct PageReload {
    friend bool operator==(const PageReload&, const PageReload&) = default;
};
// Ask the navigation hook about an address, for nothing but what the hook does with it: the
// engine's decision was already taken (a tried address confirmed or settled as a frame's).
struct AskHook {
    url::Url address;
    NavigationContext context;
    friend bool operator==(const AskHook& a, const AskHook& b) {
        return a.address.str() == b.address.str() && a.context.target == b.context.target &&
               a.context.user_initiated == b.context.user_initiated && a.context.shell_load == b.context.shell_load;
    }
};
// A document committed: it gets a new bridge identity, the one before is forgotten.
struct NewDocument {
    friend bool operator==(const NewDocument&, const NewDocument&) = default;
};
// Hand the current document its identity again (one that had not yet taken it).
struct SendIdentity {
    friend bool operator==(const SendIdentity&, const SendIdentity&) = default;
};
// The view's first page reached its web process or its end: another view of its window that
// holds its own first page for it looks again.
struct Report {
    friend bool operator==(const Report&, const Report&) = default;
};
// Look at the held first page again after `after` (the hold's timer, replacing any earlier one).
struct Hold {
    std::chrono::milliseconds after{0};
    friend bool operator==(const Hold&, const Hold&) = default;
};
// The hold has ended: its timer stops.
struct Release {
    friend bool operator==(const Release&, const Release&) = default;
};
// Wait for the main frame's failure to show a tried address, at most `after`; then `expired`
// with this serial (the confirmation's timer, replacing any earlier one).
struct ConfirmTimer {
    std::uint64_t serial = 0;
    std::chrono::milliseconds after{0};
    friend bool operator==(const ConfirmTimer&, const ConfirmTimer&) = default;
};
// The confirmation has ended: its timer stops.
struct EndConfirmTimer {
    friend bool operator==(const EndConfirmTimer&, const EndConfirmTimer&) = default;
};
// Run the top document's probe for `href` (top_document_probe_script); its answer comes back
// through `probed`.
struct Probe {
    std::string href;
    friend bool operator==(const Probe&, const Probe&) = default;
};
// An address our parser does not read was refused: log it.
struct RefuseUnparseable {
    std::string text;
    friend bool operator==(const RefuseUnparseable&, const RefuseUnparseable&) = default;
};

using LoadAction = std::variant<Load, PageReload, AskHook, NewDocument, SendIdentity, Report, Hold, Release,
                                ConfirmTimer, EndConfirmTimer, Probe, RefuseUnparseable>;

// The answer to the engine's decision, where the event is one.
enum class Verdict {
    engine,    // no answer of ours: the engine does what it does by default
    use,       // load it, show it
    ignore,    // drop it
    download,  // save it as a download
    ask,       // ask the navigation hook about `question`, then give the answer to `answered`
};

struct LoadStep {
    Verdict verdict = Verdict::engine;
    std::optional<AskHook> question;  // with Verdict::ask
    // For a failed load: the engine shows its error page (else the page stays as it was).
    bool error_page = true;
    std::vector<LoadAction> actions;  // carried out in order, after the verdict
};

// ---- what the engine reports

struct RequestEvent {
    std::string uri;  // as the engine gives it
    NavigationKind kind = NavigationKind::other;
    bool user_gesture = false;
    bool redirect = false;
};

struct ResponseEvent {
    std::string uri;
    bool main_frame_main_resource = false;
    bool type_supported = true;
};

struct FailureEvent {
    std::string uri;              // the address that failed
    bool stopped = false;         // stopped (by the hook, a newer load, a download) rather than failed
    bool cannot_show = false;     // the engine cannot show the address
};

// Where a view's first page is, for the hold of another view of its window.
struct FirstPageStatus {
    bool waiting = false;  // awaiting its first response
    std::optional<LoadClock::time_point> started;  // since when its web process loads it
};

class LoadState {
public:
    // `has_hook`: the view has a navigation hook, which judges its navigations.
    explicit LoadState(bool has_hook) : m_has_hook(has_hook) {}

    // ---- the shell
    // The view's first page (or, with `held`, the title bar's first page, held while another
    // view of the window awaits its first response).
    LoadStep first_page(const WebviewUrl& url, LoadClock::time_point now);
    LoadStep hold_first_page(const WebviewUrl& url, LoadClock::time_point now);
    // The hold's timer: `others` are the other views of the window.
    LoadStep hold_expired(LoadClock::time_point now, const std::vector<FirstPageStatus>& others);
    // The shell loads `target` (never a script address: the caller refuses those).
    LoadStep shell_navigate(const url::Url& target);
    LoadStep reload();
    // The view was made for a page's request for `address`, which the engine loads into it.
    void created_for_request(const url::Url& address);
    LoadStep view_gone();

    // ---- the engine
    LoadStep requested(const RequestEvent& request);
    LoadStep response(const ResponseEvent& response);
    // The hook's answer to the question of the last `requested` or `response`.
    LoadStep answered(bool allowed);
    LoadStep started(LoadClock::time_point now);
    LoadStep committed(std::string uri);
    LoadStep finished();
    LoadStep failed(const FailureEvent& failure);
    void uri_changed(std::string_view uri);
    // The confirmation's timer (ConfirmTimer) ran out; the probe (Probe) answered.
    LoadStep confirm_expired(std::uint64_t serial);
    LoadStep probed(const std::string& href, std::optional<std::string> answer);

    // ---- what it knows
    // The address of the document the view shows, by which its calls are judged.
    const std::string& document() const { return m_committed; }
    FirstPageStatus first_page_status() const { return {m_first_page_waiting, m_first_page_started}; }
    bool holding() const { return m_held.has_value(); }
    bool gone() const { return m_gone; }

private:
    PendingLoads pending() const { return {m_shell_load, m_decided_load}; }
    void clear_pending();
    void first_page_ended(LoadStep& step);
    // Starts a load of the shell's own (first page, held page): the address, as its key.
    void load_own(const WebviewUrl& url, LoadStep& step);
    std::optional<WebviewUrl> take_held(LoadStep& step);
    // Ends the confirmation under way, if any; what was being confirmed.
    std::optional<std::string> end_confirming(LoadStep& step);
    // A tried address never failed in the main frame: a frame asked for it.
    void settle_as_frame(LoadStep& step);
    bool confirm_main_frame_failure(const std::string& failing, LoadStep& step);

    bool m_has_hook = false;
    bool m_gone = false;
    // A load the shell itself started, until its first main-frame response: not submitted to
    // the navigation hook unless it was redirected.
    std::optional<std::string> m_shell_load;
    // A navigation already submitted to the hook when it was requested, so that its response
    // is not submitted again.
    std::optional<std::string> m_decided_load;
    // The address of the document the view shows. The engine's own address moves to that of a
    // navigation as soon as it is requested; calls from the page still showing must be judged
    // by the document that made them.
    std::string m_committed;
    // A navigation to another document is under way: address changes are not the document's.
    bool m_provisional = false;
    // The address of the last main-frame load, when it failed and the engine shows its error
    // page instead; until the next load of the view's own begins. While the error page itself
    // is being loaded, its start does not count as such a load.
    std::optional<std::string> m_failed;
    bool m_error_page_pending = false;
    // An address the engine cannot show, which the user asked for and the engine was let try,
    // until the main frame's failure to show it (the top document asked) or a time limit (a
    // frame asked): then the navigation hook is asked about it.
    struct Confirming {
        std::string href;
        std::string key;
        std::uint64_t serial = 0;
    };
    std::optional<Confirming> m_confirming;
    std::uint64_t m_confirm_serial = 0;
    // The view's first page is on its way: until its first main-frame response is decided, or
    // the load fails, commits or finishes; since when its web process has been loading it.
    bool m_first_page_waiting = false;
    std::optional<LoadClock::time_point> m_first_page_started;
    // The title bar's first page while it waits for the content's first response.
    struct Held {
        WebviewUrl url;
        LoadClock::time_point since;
    };
    std::optional<Held> m_held;
    // The question put to the hook, until its answer.
    enum class Asked { none, request, response };
    Asked m_asked = Asked::none;
    std::optional<url::Url> m_asked_address;
    bool m_asked_type_supported = true;
};

// How long the main frame's failure to show a tried address may take before the address counts
// as a frame's. Generous: a late failure only means a refusal.
inline constexpr std::chrono::milliseconds confirm_limit{5000};

}  // namespace quillaret::platform
