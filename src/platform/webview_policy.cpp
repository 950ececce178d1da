/*
 * Turns the records the backend fills into decisions, comparing addresses by load_key so that a
 * fragment never makes two loads differ. decide_navigation, decide_new_window and decide_response
 * share the scheme predicates, and the pending loads reach them in each record, so nothing here
 * keeps state between calls. The activation check pairs a script injected into each top document
 * with a query built around script_string_literal.
 */
#include "platform/webview_policy.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quillaret::platform {

std::string load_key(const url::Url& address) {
    url::Url copy = address;
    copy.set_fragment(std::nullopt);
    return copy.str();
}

namespace {

// An address that does not parse has no key, which makes replaced_by_newer_load answer false for
// it.
std::optional<std::string> key_of(std::string_view address) {
    auto parsed = url::Url::parse(address);
    if (!parsed) return std::nullopt;
    return load_key(*parsed);
}

}  // namespace

bool replaced_by_newer_load(const LoadFailure& failure) {
    if (!failure.stopped) return false;
    const auto failing = key_of(failure.failing);
    const PendingLoads& pending = failure.pending;
    // With no key for the failing address, or no tracked load at all, the failure cannot be a
    // replacement, and the caller ends every pending load.
    if (!failing || (!pending.shell_load && !pending.decided_load)) return false;
    return pending.shell_load != failing && pending.decided_load != failing;
}

bool loads_itself(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == local_page_scheme ||
           scheme == "data" || scheme == "blob" || scheme == "about";
}

bool engine_may_run_or_show(std::string_view scheme) {
    return scheme == "javascript" || scheme == "file" || scheme == "resource";
}

bool judged_as_top_document(std::string_view scheme) { return scheme == "data" || scheme == "blob"; }

NavigationDecision decide_navigation(const NavigationRequest& request) {
    // Refusal comes before the hook check, so an unparsable address is refused even for a view
    // without a hook.
    if (!request.address) return NavigationDecision::refuse;
    if (!request.has_hook) return NavigationDecision::load;
    const std::string_view scheme = request.address->scheme();
    // Checked before the shell-load match, so even the shell's own data: or blob: load waits for
    // the response stage.
    if (judged_as_top_document(scheme)) return NavigationDecision::ask_at_response;
    const std::string key = load_key(*request.address);
    // A redirect carrying the shell's address is not exempt and goes on to the checks below.
    if (!request.redirect && request.pending.shell_load == key) return NavigationDecision::load;
    if (loads_itself(scheme)) {
        return request.user_gesture ? NavigationDecision::ask_now : NavigationDecision::ask_at_response;
    }
    // For example, mailto: after a click gives check_activation, javascript: after a click gives
    // ask_now, and mailto: without a gesture gives ask_now.
    if (request.user_gesture && !engine_may_run_or_show(scheme)) return NavigationDecision::check_activation;
    return NavigationDecision::ask_now;
}

NavigationContext request_context(const NavigationRequest& request) {
    // The request stage cannot tell frames apart, hence unknown; the last field, which
    // response_context sets from the shell load, is always false here.
    return {NavigationTarget::unknown, request.user_gesture, false};
}

ResponseDecision allowed_response(const NavigationResponse& response) {
    // Only the main frame's document is downloaded for an unsupported type; a subframe resource is
    // shown whatever its type.
    return response.main_frame_main_resource && !response.type_supported ? ResponseDecision::download
                                                                         : ResponseDecision::show;
}

ResponseVerdict decide_response(const NavigationResponse& response) {
    // Pending loads are not cleared by subframe responses, so they wait for the main frame's first
    // response.
    if (!response.has_hook || !response.main_frame_main_resource) return {allowed_response(response), false};
    if (!response.address) return {ResponseDecision::refuse, false};
    const std::string key = load_key(*response.address);
    // A match on either pending load is shown without asking; both this branch and the ask below
    // clear the pending loads.
    if (!judged_as_top_document(response.address->scheme()) &&
        (response.pending.shell_load == key || response.pending.decided_load == key)) {
        return {allowed_response(response), true};  // not redirected since
    }
    return {ResponseDecision::ask, true};
}

NavigationContext response_context(const NavigationResponse& response) {
    // The flag is true only when the address parses and its key equals the shell's load.
    const bool by_shell = response.address && response.pending.shell_load == load_key(*response.address);
    return {NavigationTarget::top_document, false, by_shell};
}

std::string script_string_literal(std::string_view text) {
    // ensure_ascii escapes every non-ASCII character, including U+2028 and U+2029. The replace
    // handler puts U+FFFD for invalid UTF-8 where the default would throw, and the result is a
    // single double-quoted line.
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string activation_script() {
    // Date, the event classes and the global below are this world's own: the page cannot
    // replace them here.
    return R"js((function () {
  var limit = 10000;  // ms an activation may wait for the navigation it starts
  var last = null;
  function linkOf(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if ((node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) && node.hasAttribute('href')) {
        return node.href;
      }
    }
    return null;
  }
  function activated(event) {
    last = null;
    if (!event.isTrusted) return;
    var href = linkOf(event);
    if (href) last = {address: href, form: false, at: Date.now()};
  }
  addEventListener('click', activated, true);
  addEventListener('auxclick', activated, true);
  addEventListener('submit', function (event) {
    last = null;
    if (!event.isTrusted || !(event.target instanceof HTMLFormElement)) return;
    var submitter = event.submitter;
    var action = submitter && submitter.hasAttribute('formaction') ? submitter.formAction : event.target.action;
    last = {address: action, form: true, at: Date.now()};
  }, true);
  // The focus went to a frame, or away from the window: what the user did here is over.
  addEventListener('blur', function (event) { if (event.target === window) last = null; }, true);
  window.__quillaretActivation = function (address) {
    var record = last;
    if (!record || typeof address !== 'string' || Date.now() - record.at > limit) return '0';
    var matched = address === record.address;
    if (!matched && record.form) {
      var base = record.address.split('#')[0].split('?')[0];
      matched = address === base || address.indexOf(base + '?') === 0;
    }
    if (!matched) return '0';
    last = null;
    return '1';
  };
})();)js";
}

std::string activation_query_script(std::string_view address) {
    // The address enters only as a literal, so a quote in it cannot end the call early.
    return "window.__quillaretActivation(" + script_string_literal(address) + ")";
}

NavigationTarget activation_target(const std::optional<std::string>& answer) {
    // An empty optional compares unequal to "1", so a missing answer gives frame.
    return answer == "1" ? NavigationTarget::top_document : NavigationTarget::frame;
}

std::optional<std::chrono::milliseconds> first_page_wait(const FirstPageHold& hold) {
    if (!hold.content_waiting || hold.since_held >= first_page_hold_limit) return std::nullopt;
    // With nothing started, since_held 1000 gives 500.
    std::chrono::milliseconds wait = first_page_hold_limit - hold.since_held;
    if (hold.since_content_started) {
        if (*hold.since_content_started >= first_page_grace) return std::nullopt;
        wait = std::min(wait, first_page_grace - *hold.since_content_started);
    }
    return wait;
}

NewWindowDecision decide_new_window(const NewWindowRequest& request) {
    // Unlike navigations, a view without a hook gets no window at all.
    if (!request.has_hook || !request.address) return NewWindowDecision::refuse;
    const std::string_view scheme = request.address->scheme();
    if (request.user_gesture && !loads_itself(scheme) && !engine_may_run_or_show(scheme)) {
        return NewWindowDecision::check_activation;
    }
    return NewWindowDecision::ask;
}

bool hand_over_created_view(const CreatedWindow& created) {
    // A count of exactly one is required, so a view sharing its window is never handed over.
    return created.window_found && created.web_view_count == 1 && created.view_found &&
           created.related_to_requester;
}

std::string safe_file_name(std::string_view suggested) {
    std::string name(suggested);
    // Only '/' separates parts: "a/../c.txt" gives "c.txt", "dir/" gives "", and a backslash stays
    // in the name.
    const std::size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (name == "." || name == "..") name.clear();
    return name;
}

DownloadVerdict decide_download_destination(const DownloadAnswer& answer) {
    // Computed before the checks below; it is a plain path comparison, so it compares the paths as
    // given rather than resolving them.
    const bool in_private_folder =
        answer.private_folder && answer.destination.parent_path() == *answer.private_folder;
    if (!answer.allowed) return {DownloadOutcome::refused, false};
    // A relative destination is reported unwritable even though the hook allowed it.
    if (!answer.destination.is_absolute()) return {DownloadOutcome::unwritable, false};
    return {DownloadOutcome::write, in_private_folder};
}

std::optional<std::string> address_within_document(bool provisional, std::string_view committed,
                                                   std::string_view next) {
    if (provisional) return std::nullopt;
    auto now = url::Url::parse(committed);
    auto then = url::Url::parse(next);
    if (!now || !then || now->scheme() != then->scheme() || now->host() != then->host() ||
        now->port() != then->port()) {
        return std::nullopt;
    }
    return then->str();
}

std::optional<std::string> local_page_key(std::string_view address) {
    auto parsed = url::Url::parse(address);
    if (!parsed || parsed->scheme() != local_page_scheme || parsed->host() != local_page_host) {
        return std::nullopt;
    }
    std::string key = url::percent_decode(parsed->path());
    // A bare host with no path gives the key "/".
    if (key.empty()) key.push_back('/');
    return key;
}

std::string local_page_address(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(local_page_scheme) + "://" + std::string(local_page_host) + "/" + std::string(path);
}

}  // namespace quillaret::platform
