// The rules a web view's glue applies to what the engine reports: when the navigation hook is
// asked about a navigation, which main-frame responses it judges, which new-window requests reach
// the new-window hook, where a download may be written and how the local-page scheme maps an
// address to a page. Pure functions over plain records, so that every rule is tested without a
// display; the backend fills the records from its engine's objects and acts on the answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/url/url.hpp"

namespace quillaret::platform {

// The loads a web view has under way, by load_key.
struct PendingLoads {
    // A load the shell itself started, until its first main-frame response: not submitted to the
    // navigation hook unless it was redirected.
    std::optional<std::string> shell_load;
    // A navigation already submitted to the hook when it was requested, so that its response is
    // not submitted again.
    std::optional<std::string> decided_load;
};

// The key by which loads are compared: the address without its fragment, which a request does
// not always carry.
std::string load_key(const url::Url& address);

// A main-frame load that failed. Starting a load stops the one under way, whose failure the
// engine reports once the new load is already under way (as a cancel, or as a load interrupted
// by a policy change): that failure says nothing about the new load, whose pending state must
// survive it.
struct LoadFailure {
    std::string failing;  // the address that failed
    bool stopped = false;  // stopped from outside rather than failed on its own
    PendingLoads pending;
};

// Whether the failure is that of a load replaced by the newer load the view is tracking: a
// stopped load other than the tracked one. The view's address at that moment does not tell: the
// engine may report the failure before or after it takes the new load's address. Every other
// failure ends the view's pending loads.
bool replaced_by_newer_load(const LoadFailure& failure);

// Schemes whose documents the web view fetches itself, so that a main-frame load of them reaches
// the response stage, where the engine says whether it is the main frame's document.
bool loads_itself(std::string_view scheme);

// Schemes of what the engine would run or show itself (a script, local files, its built-in
// resources): never tried, never handed to the desktop for a page.
bool engine_may_run_or_show(std::string_view scheme);

// Schemes whose documents are judged as the window's own document whoever started the load:
// data: and blob:, which a frame may show but which as the top document could pose as any page.
bool judged_as_top_document(std::string_view scheme);

// ---- the request stage

// What the engine says about a requested navigation.
struct NavigationRequest {
    std::optional<url::Url> address;  // none: the requested address does not parse
    // The user started it: a real gesture the engine reports (a click, a key), not yet spent on
    // another start. Not a synthetic click() or submit(), and not the navigation's kind.
    bool user_gesture = false;
    bool redirect = false;
    bool has_hook = false;     // the view has a navigation hook
    PendingLoads pending;      // the view's loads under way
};

enum class NavigationDecision {
    load,             // let the engine load it; the hook is not asked
    ask_now,          // ask the hook now: load on yes (remembered as decided), refuse on no
    ask_at_response,  // let it go on; the response stage decides (for the main frame only)
    refuse,           // never load it
    // An address the view cannot load (a desktop program's), started by the user: never loaded;
    // the hook is asked once the window's top document has said whether a trusted activation
    // of its own asked for exactly this address (activation_script).
    check_activation,
};

// The engine does not say, when a navigation is requested, whether it is for the main frame or a
// subframe. So a navigation is put to the hook when it is requested if the user started it (in
// a frame, the user still meant to go there) or is for a scheme the web view cannot load (mail,
// telephone, the program's own links...); every other navigation is put to the hook when its
// response arrives, and then only for the main frame's document. Redirects reach the hook with
// their final address. An address that does not parse is refused: the hooks only ever judge URLs
// our parser reads. data: and blob: documents are judged only at the main frame's response,
// whoever started them (the shell included). An address the view cannot load that the user
// started is checked first: the hook learns whether the window's own top document asked for it
// (a frame must never start a desktop program).
NavigationDecision decide_navigation(const NavigationRequest& request);

// What the hook is told of a navigation asked about at the request stage.
NavigationContext request_context(const NavigationRequest& request);

// ---- the response stage

// What the engine says about a response.
struct NavigationResponse {
    std::optional<url::Url> address;  // none: the response's address does not parse
    bool main_frame_main_resource = false;
    bool has_hook = false;
    PendingLoads pending;
    bool type_supported = true;  // the view can show the response's type
};

enum class ResponseDecision {
    show,      // the engine shows the document (or downloads an attachment)
    download,  // the engine saves it as a download: the view cannot show it
    ask,       // ask the hook: allowed_response on yes, refuse on no
    refuse,    // drop the response
};

struct ResponseVerdict {
    ResponseDecision decision = ResponseDecision::show;
    // The view's pending loads have been answered by this response and are forgotten.
    bool clears_pending = false;
};

// Only the main frame's document is judged. A load the shell started, or one the hook already
// allowed when it was requested, is shown unless it was redirected since (a redirect arrives with
// another address) or it is a data: or blob: document; either way the pending loads end with the
// main frame's first response. A main-frame document of a type the view cannot show (a zip, an
// octet stream) is downloaded, so that a link to it does not silently do nothing when the
// server does not call it an attachment.
ResponseVerdict decide_response(const NavigationResponse& response);

// What becomes of a response that may load: download for a main-frame document of a type the
// view cannot show, show otherwise.
ResponseDecision allowed_response(const NavigationResponse& response);

// What the hook is told of the main frame's document asked about at its response.
NavigationContext response_context(const NavigationResponse& response);

// ---- the top document's own activations (NavigationDecision::check_activation)

// The script world in which the top document's activations are recorded: the page's scripts
// cannot reach or change it, and frames have none of it.
inline constexpr std::string_view activation_world = "quillaret-activation";

// Runs at the start of every top document, in activation_world. It records the address of the
// user's last trusted activation in that document: a click (or the key that clicks) on a link
// or area, or the submission of a form (its action). Events the page makes itself
// (element.click(), form.submit(), dispatchEvent) are not trusted, and a frame's events never
// reach the top document; the focus leaving the document for a frame forgets the record, and so
// does time.
std::string activation_script();

// Asks the top document, in activation_world, whether its recorded activation asked for
// `address` (as the engine wrote it in its request): "1" if so, and the record is spent on it;
// else "0". A form's activation matches its action with any query.
std::string activation_query_script(std::string_view address);

// `text` as a script's string literal (a JSON string, ASCII only): whatever it holds, it stays
// one literal.
std::string script_string_literal(std::string_view text);

// Which document asked, by the top document's answer: only its "1" makes it the top document's
// own; anything else, no answer or a malformed one included, is a frame's.
NavigationTarget activation_target(const std::optional<std::string>& answer);

// ---- the title bar's first page

// A window's web views share one web process, which handles one document at a time. The title
// bar's page is answered from memory at once, so on a start it would be parsed, run and laid out
// while the content's first response, already on its way, waits behind it. The title bar's first
// page is therefore held while another view of its window waits for its first document's
// response: until that response is decided (or the load fails, commits or goes), but no longer
// than a short grace once the web process has asked for the document, which a response from the
// network or a slow server does not come within, and no longer than a limit in all (a content
// load that never starts in the web process).
struct FirstPageHold {
    bool content_waiting = false;  // another view of the window awaits its first response
    // Since the web process asked for that view's document; none: not yet.
    std::optional<std::chrono::milliseconds> since_content_started;
    std::chrono::milliseconds since_held{0};
};

inline constexpr std::chrono::milliseconds first_page_grace{20};
inline constexpr std::chrono::milliseconds first_page_hold_limit{1500};

// None: load the held page now. Otherwise how long it may wait at most before this is asked
// again (sooner if anything above changes).
std::optional<std::chrono::milliseconds> first_page_wait(const FirstPageHold& hold);

// ---- new windows

// What the engine says about a page's request for a new window.
struct NewWindowRequest {
    std::optional<url::Url> address;  // none: the requested address does not parse
    bool user_gesture = false;        // as for NavigationRequest
    bool has_hook = false;            // the requesting view has a new-window hook
};

enum class NewWindowDecision {
    ask,               // ask the new-window hook, which may create a window for the request
    refuse,            // no window
    // An address the view cannot load, started by the user: no window; the new-window hook is
    // asked once the requesting view's top document has answered (as for navigations).
    check_activation,
};

NewWindowDecision decide_new_window(const NewWindowRequest& request);

// What the new-window hook made for a request.
struct CreatedWindow {
    bool window_found = false;          // the window it named exists
    std::size_t web_view_count = 0;     // web views in that window
    bool view_found = false;            // its web view is one of ours and alive
    bool related_to_requester = false;  // created as related to the requesting view
};

// The engine can hand the page only a view created as related to the requesting one, alone in a
// window of its own.
bool hand_over_created_view(const CreatedWindow& created);

// ---- downloads

// The last part of the name the engine suggests for a download; empty when it suggests none
// (nothing, "." or ".."), so that the download hook names the file after its address.
std::string safe_file_name(std::string_view suggested);

// What the download hook answered about a download's destination.
struct DownloadAnswer {
    bool allowed = false;                   // the hook lets the download go ahead
    std::filesystem::path destination;      // the destination after the hook
    std::optional<std::filesystem::path> private_folder;  // made for the proposed path, if any
};

enum class DownloadOutcome {
    write,        // the engine writes the file to the destination
    refused,      // the hook refused: cancelled, and reported to nobody
    unwritable,   // allowed, but not to a place the engine can write: cancelled, reported failed
};

struct DownloadVerdict {
    DownloadOutcome outcome = DownloadOutcome::refused;
    // The folder made for the proposal holds the destination and stays; otherwise it is removed
    // (it is still empty then).
    bool keep_private_folder = false;
};

DownloadVerdict decide_download_destination(const DownloadAnswer& answer);

// ---- the document shown

// The view's address moved from `committed` (the document shown) to `next`: the document's new
// address when that is a move within it (history.pushState, fragments), none otherwise. Such
// moves count at once; the start of a navigation to
// another document counts only once it is committed. A move within a document never leaves its
// origin: an address of another origin is a navigation that has not committed (one the shell
// requested, or one the page's leave dialog stopped).
std::optional<std::string> address_within_document(bool provisional, std::string_view committed,
                                                   std::string_view next);

// ---- the local-page scheme

// The page key ("/titlebar.html") a local-page address asks for; none for an address of another
// host or one that does not parse.
std::optional<std::string> local_page_key(std::string_view address);

// The local-page address of a path inside the program's pages ("titlebar.html" or
// "/titlebar.html").
std::string local_page_address(std::string_view path);

}  // namespace quillaret::platform
