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
    if (!failing || (!pending.shell_load && !pending.decided_load)) return false;
    return pending.shell_load != failing && pending.decided_load != failing;
}

bool loads_itself(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == local_page_scheme ||
           scheme == "data" || scheme == "blob" || scheme == "about";
}

bool user_initiated(NavigationKind kind, bool user_gesture) {
    switch (kind) {
        case NavigationKind::link_clicked:
        case NavigationKind::form_submitted:
        case NavigationKind::form_resubmitted:
            return true;
        default:
            return user_gesture;
    }
}

bool judged_as_top_document(std::string_view scheme) { return scheme == "data" || scheme == "blob"; }

NavigationDecision decide_navigation(const NavigationRequest& request) {
    if (!request.address) return NavigationDecision::refuse;
    if (!request.has_hook) return NavigationDecision::load;
    const std::string_view scheme = request.address->scheme();
    if (judged_as_top_document(scheme)) return NavigationDecision::ask_at_response;
    const std::string key = load_key(*request.address);
    if (!request.redirect && request.pending.shell_load == key) return NavigationDecision::load;
    const bool by_user = user_initiated(request.kind, request.user_gesture);
    if (loads_itself(scheme)) return by_user ? NavigationDecision::ask_now : NavigationDecision::ask_at_response;
    // Never tried: a javascript: address, which the engine would run, and the local files and
    // built-in resources it could show.
    const bool engine_may_run_or_show = scheme == "javascript" || scheme == "file" || scheme == "resource";
    if (by_user && !engine_may_run_or_show) return NavigationDecision::confirm_top_document;
    return NavigationDecision::ask_now;
}

NavigationContext request_context(const NavigationRequest& request) {
    return {NavigationTarget::unknown, user_initiated(request.kind, request.user_gesture), false};
}

ResponseDecision allowed_response(const NavigationResponse& response) {
    return response.main_frame_main_resource && !response.type_supported ? ResponseDecision::download
                                                                         : ResponseDecision::show;
}

ResponseVerdict decide_response(const NavigationResponse& response) {
    if (!response.has_hook || !response.main_frame_main_resource) return {allowed_response(response), false};
    if (!response.address) return {ResponseDecision::refuse, false};
    const std::string key = load_key(*response.address);
    if (!judged_as_top_document(response.address->scheme()) &&
        (response.pending.shell_load == key || response.pending.decided_load == key)) {
        return {allowed_response(response), true};  // not redirected since
    }
    return {ResponseDecision::ask, true};
}

NavigationContext response_context(const NavigationResponse& response) {
    const bool by_shell = response.address && response.pending.shell_load == load_key(*response.address);
    return {NavigationTarget::top_document, false, by_shell};
}

std::string script_string_literal(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string top_document_probe_script(std::string_view address) {
    const std::string literal = script_string_literal(address);
    return "(function (address) {\n"
           "  var active = document.activeElement;\n"
           "  var framed = !!active && /^(IFRAME|FRAME|OBJECT|EMBED)$/.test(active.tagName);\n"
           "  var offered = false;\n"
           "  var links = document.querySelectorAll('a[href], area[href]');\n"
           "  for (var i = 0; i < links.length && !offered; i++) offered = links[i].href === address;\n"
           "  for (var j = 0; j < document.forms.length && !offered; j++) {\n"
           "    var action = document.forms[j].action;\n"
           "    offered = action === address || address.indexOf(action + '?') === 0;\n"
           "  }\n"
           "  return (framed ? 'f' : '-') + (offered ? 'o' : '-');\n"
           "})(" + literal + ")";
}

NavigationTarget confirmed_target(const TopDocumentCheck& check) {
    if (check.main_frame_failed && check.probe_answer == "-o") return NavigationTarget::top_document;
    return NavigationTarget::frame;
}

std::optional<std::chrono::milliseconds> first_page_wait(const FirstPageHold& hold) {
    if (!hold.content_waiting || hold.since_held >= first_page_hold_limit) return std::nullopt;
    std::chrono::milliseconds wait = first_page_hold_limit - hold.since_held;
    if (hold.since_content_started) {
        if (*hold.since_content_started >= first_page_grace) return std::nullopt;
        wait = std::min(wait, first_page_grace - *hold.since_content_started);
    }
    return wait;
}

NewWindowDecision decide_new_window(const NewWindowRequest& request) {
    if (!request.has_hook || !request.address) return NewWindowDecision::refuse;
    return NewWindowDecision::ask;
}

bool hand_over_created_view(const CreatedWindow& created) {
    return created.window_found && created.web_view_count == 1 && created.view_found &&
           created.related_to_requester;
}

std::string safe_file_name(std::string_view suggested) {
    std::string name(suggested);
    const std::size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (name == "." || name == "..") name.clear();
    return name;
}

DownloadVerdict decide_download_destination(const DownloadAnswer& answer) {
    const bool in_private_folder =
        answer.private_folder && answer.destination.parent_path() == *answer.private_folder;
    if (!answer.allowed) return {DownloadOutcome::refused, false};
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
    if (key.empty()) key.push_back('/');
    return key;
}

std::string local_page_address(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(local_page_scheme) + "://" + std::string(local_page_host) + "/" + std::string(path);
}

}  // namespace quillaret::platform
