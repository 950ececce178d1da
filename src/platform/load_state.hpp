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
#include <map>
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
// engine's decision was already taken (an address the view cannot load, held back until the top
// document said whether it asked for it).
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
// Ask the top document whether its own trusted activation asked for `href` (as the engine wrote
// it: activation_query_script); the answer comes back through `activation_checked`, with `serial`.
struct CheckActivation {
    std::string href;
    std::uint64_t serial = 0;
    friend bool operator==(const CheckActivation&, const CheckActivation&) = default;
};
// Ask the new-window hook about an address, for nothing but what the hook does with it: no
// window can be handed to the page any more (an address the view cannot load).
struct AskNewWindowHook {
    url::Url address;
    NavigationContext context;
    friend bool operator==(const AskNewWindowHook& a, const AskNewWindowHook& b) {
        return AskHook{a.address, a.context} == AskHook{b.address, b.context};
    }
};
// The top document just committed may not be shown (the hook refused it): it gets no bridge
// identity, the one before is forgotten, and the view is hidden until another document commits.
struct RefuseDocument {
    friend bool operator==(const RefuseDocument&, const RefuseDocument&) = default;
};
// Call `restore_due` after `after` (the way back's timer, replacing any earlier one).
struct RestoreTimer {
    std::chrono::milliseconds after{0};
    friend bool operator==(const RestoreTimer&, const RestoreTimer&) = default;
};
// Show the view again; the way back's timer stops.
struct Reveal {
    friend bool operator==(const Reveal&, const Reveal&) = default;
};
// An address our parser does not read was refused: log it.
struct RefuseUnparseable {
    std::string area;  // of the log line: "nav", "new-window"
    std::string text;
    friend bool operator==(const RefuseUnparseable&, const RefuseUnparseable&) = default;
};

using LoadAction = std::variant<Load, PageReload, AskHook, AskNewWindowHook, NewDocument, SendIdentity, Report, Hold,
                                Release, CheckActivation, RefuseDocument, RestoreTimer, Reveal, RefuseUnparseable>;

// The answer to the engine's decision, where the event is one.
enum class Verdict {
    engine,    // no answer of ours: the engine does what it does by default
    use,       // load it, show it
    ignore,    // drop it
    download,  // save it as a download
    ask,       // ask the hook about `question` (for a new window, the new-window hook, whose
               // answer is the glue's); for a navigation, give the answer to `answered`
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
    bool user_gesture = false;  // the engine's own word: a real gesture of the user
    bool redirect = false;
};

struct NewWindowEvent {
    std::string uri;
    bool user_gesture = false;
    bool has_hook = false;  // the view has a new-window hook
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
    LoadStep first_page(const WebviewUrl& url);
    LoadStep hold_first_page(const WebviewUrl& url, LoadClock::time_point now);
    // The hold's timer: `others` are the other views of the window.
    LoadStep hold_expired(LoadClock::time_point now, const std::vector<FirstPageStatus>& others);
    // The shell loads `target` (never a script address: the caller refuses those).
    LoadStep shell_navigate(const url::Url& target);
    LoadStep reload();
    // The view was made for a page's request for `address`, which the engine loads into it.
    void created_for_request(const url::Url& address);
    LoadStep view_gone();

    // ---- the user
    // A real press of a mouse button or a key in the view. The engine's gestures are counted
    // against these: each starts at most one thing the user did not see happen in the view.
    void user_input();

    // ---- the engine
    LoadStep requested(const RequestEvent& request);
    LoadStep new_window_requested(const NewWindowEvent& request);
    LoadStep response(const ResponseEvent& response);
    // The hook's answer to the question of the last `requested`, `response` or `committed`.
    LoadStep answered(bool allowed);
    LoadStep started(LoadClock::time_point now);
    LoadStep committed(std::string uri);
    LoadStep finished();
    LoadStep failed(const FailureEvent& failure);
    void uri_changed(std::string_view uri);
    // The top document's answer to CheckActivation `serial` (none: it gave none).
    LoadStep activation_checked(std::uint64_t serial, const std::optional<std::string>& answer);
    // The way back's timer (RestoreTimer) ran out.
    LoadStep restore_due();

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
    // Whether the engine's gesture is the user's: a press of theirs not yet spent on a start.
    bool users_gesture(bool engine_gesture) const;
    void spend_gesture();
    // Spends the gesture on `href`, which is never loaded, and asks the top document about it.
    LoadStep check_activation(const std::string& href, bool new_window);
    void accept_document(std::string uri, LoadStep& step);
    void refuse_document(LoadStep& step);
    void load_restore(LoadStep& step);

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
    // The real presses of the user in the view, and the last one spent on a start.
    std::uint64_t m_inputs = 0;
    std::uint64_t m_spent = 0;
    // Addresses waiting for the top document's answer about its activation, by serial.
    struct Checking {
        std::string href;
        bool new_window = false;
    };
    std::map<std::uint64_t, Checking> m_checking;
    std::uint64_t m_check_serial = 0;
    // The address a blank document would be refused back to: the document before it, else the
    // view's first page. None while the view shows its very first (empty) document, which is
    // never judged.
    std::optional<std::string> m_restore;
    std::string m_asked_commit;  // the committed address the hook is asked about
    bool m_hidden = false;  // a refused document is being replaced
    bool m_restore_started = false;  // a load has started since the way back was last taken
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
    enum class Asked { none, request, response, commit };
    Asked m_asked = Asked::none;
    std::optional<url::Url> m_asked_address;
    bool m_asked_type_supported = true;
};

// How soon the way back to the page a refused document replaced is looked at again.
inline constexpr std::chrono::milliseconds restore_check{500};

}  // namespace quillaret::platform
