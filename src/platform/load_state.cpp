#include "platform/load_state.hpp"

namespace quillaret::platform {

namespace {

std::optional<url::Url> parse(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::chrono::milliseconds between(LoadClock::time_point from, LoadClock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

LoadStep verdict(Verdict verdict) {
    LoadStep step;
    step.verdict = verdict;
    return step;
}

// The engine's decision refused; an address our parser does not read is logged (in `area`).
LoadStep refused(bool unparseable, std::string area, const std::string& uri) {
    LoadStep step = verdict(Verdict::ignore);
    if (unparseable) step.actions.emplace_back(RefuseUnparseable{std::move(area), uri});
    return step;
}

}  // namespace

void LoadState::clear_pending() {
    m_shell_load.reset();
    m_decided_load.reset();
}

void LoadState::first_page_ended(LoadStep& step) {
    if (!m_first_page_waiting) return;
    m_first_page_waiting = false;
    step.actions.emplace_back(Report{});
}

void LoadState::load_own(const WebviewUrl& url, LoadStep& step) {
    const std::string address = url.kind == WebviewUrl::Kind::app ? local_page_address(url.value) : url.value;
    auto parsed = parse(address);
    // Never a script address: it would run in whatever the view shows (nothing yet, here).
    if (parsed && parsed->scheme() == "javascript") return;
    m_shell_load = parsed ? load_key(*parsed) : address;
    if (m_committed.empty()) m_restore = parsed ? parsed->str() : address;
    // Until it commits, the document shown (if any) stays the one calls are judged by.
    m_provisional = true;
    m_first_page_waiting = true;
    step.actions.emplace_back(Load{parsed ? parsed->str() : address});
}

std::optional<WebviewUrl> LoadState::take_held(LoadStep& step) {
    if (!m_held) return std::nullopt;
    WebviewUrl url = std::move(m_held->url);
    m_held.reset();
    step.actions.emplace_back(Release{});
    return url;
}

// ---- the shell

LoadStep LoadState::first_page(const WebviewUrl& url) {
    LoadStep step;
    if (!m_gone) load_own(url, step);
    return step;
}

LoadStep LoadState::hold_first_page(const WebviewUrl& url, LoadClock::time_point now) {
    LoadStep step;
    if (m_gone) return step;
    m_held = Held{url, now};
    // Looked at once the caller is done: the window's content view is added after its title bar.
    step.actions.emplace_back(Hold{std::chrono::milliseconds(0)});
    return step;
}

LoadStep LoadState::hold_expired(LoadClock::time_point now, const std::vector<FirstPageStatus>& others) {
    LoadStep step;
    if (!m_held || m_gone) return step;
    FirstPageHold hold;
    hold.since_held = between(m_held->since, now);
    for (const FirstPageStatus& other : others) {
        if (!other.waiting) continue;
        hold.content_waiting = true;
        // The earliest start counts.
        if (other.started) {
            const auto started = between(*other.started, now);
            if (!hold.since_content_started || started > *hold.since_content_started) {
                hold.since_content_started = started;
            }
        }
    }
    if (auto wait = first_page_wait(hold)) {
        step.actions.emplace_back(Hold{*wait});
        return step;
    }
    if (auto url = take_held(step)) load_own(*url, step);
    return step;
}

LoadStep LoadState::shell_navigate(const url::Url& target) {
    LoadStep step;
    if (m_gone) return step;
    // A held first page is not loaded over this one later.
    take_held(step);
    m_shell_load = load_key(target);
    // The page on screen stays what its calls are judged by until the new one commits: the
    // requested address is not its address, also when the page's leave dialog keeps it.
    m_provisional = true;
    step.actions.emplace_back(Load{target.str()});
    return step;
}

LoadStep LoadState::reload() {
    LoadStep step;
    if (m_gone) return step;
    if (auto held = take_held(step)) {
        // Nothing is shown yet: the page to show again is the one held back.
        load_own(*held, step);
        return step;
    }
    if (!m_failed) {
        step.actions.emplace_back(PageReload{});
        return step;
    }
    // A navigation like any the page starts: the navigation hook judges the address again.
    std::string address = std::move(*m_failed);
    m_failed.reset();
    m_error_page_pending = false;
    m_provisional = true;
    step.actions.emplace_back(Load{std::move(address)});
    return step;
}

void LoadState::created_for_request(const url::Url& address) {
    if (m_gone) return;
    m_shell_load = load_key(address);
    m_restore = address.str();
}

LoadStep LoadState::view_gone() {
    LoadStep step;
    if (m_gone) return step;
    m_gone = true;
    take_held(step);
    m_checking.clear();
    first_page_ended(step);
    m_asked = Asked::none;
    return step;
}

// ---- the engine: requests and responses

void LoadState::user_input() { ++m_inputs; }

bool LoadState::users_gesture(bool engine_gesture) const { return engine_gesture && m_inputs > m_spent; }

void LoadState::spend_gesture() { m_spent = m_inputs; }

LoadStep LoadState::check_activation(const std::string& href, bool new_window) {
    // Never loaded: the hook hands it to the desktop or refuses it, once the top document has
    // answered.
    spend_gesture();
    const std::uint64_t serial = ++m_check_serial;
    m_checking.emplace(serial, Checking{href, new_window});
    LoadStep step = verdict(Verdict::ignore);
    step.actions.emplace_back(CheckActivation{href, serial});
    return step;
}

LoadStep LoadState::requested(const RequestEvent& event) {
    if (m_gone) return verdict(Verdict::engine);
    NavigationRequest request;
    request.address = parse(event.uri);
    request.user_gesture = users_gesture(event.user_gesture);
    request.redirect = event.redirect;
    request.has_hook = m_has_hook;
    request.pending = pending();
    switch (decide_navigation(request)) {
        case NavigationDecision::load:
        case NavigationDecision::ask_at_response:
            return verdict(Verdict::engine);
        case NavigationDecision::refuse:
            return refused(!request.address, "nav", event.uri);
        case NavigationDecision::check_activation:
            return check_activation(event.uri, false);
        case NavigationDecision::ask_now:
            break;
    }
    if (request.user_gesture) spend_gesture();
    LoadStep step = verdict(Verdict::ask);
    step.question = AskHook{*request.address, request_context(request)};
    m_asked = Asked::request;
    m_asked_address = std::move(request.address);
    return step;
}

LoadStep LoadState::new_window_requested(const NewWindowEvent& event) {
    if (m_gone) return verdict(Verdict::ignore);
    NewWindowRequest request;
    request.address = parse(event.uri);
    request.user_gesture = users_gesture(event.user_gesture);
    request.has_hook = event.has_hook;
    switch (decide_new_window(request)) {
        case NewWindowDecision::refuse:
            return refused(request.has_hook && !request.address, "new-window", event.uri);
        case NewWindowDecision::check_activation:
            return check_activation(event.uri, true);
        case NewWindowDecision::ask:
            break;
    }
    if (request.user_gesture) spend_gesture();
    LoadStep step = verdict(Verdict::ask);
    step.question = AskHook{*request.address, {NavigationTarget::unknown, request.user_gesture, false}};
    return step;
}

LoadStep LoadState::response(const ResponseEvent& event) {
    if (m_gone) return verdict(Verdict::engine);
    NavigationResponse response;
    response.address = parse(event.uri);
    response.main_frame_main_resource = event.main_frame_main_resource;
    response.has_hook = m_has_hook;
    response.pending = pending();
    response.type_supported = event.type_supported;
    LoadStep step;
    if (response.main_frame_main_resource) first_page_ended(step);
    const ResponseVerdict decided = decide_response(response);
    if (decided.clears_pending) clear_pending();
    switch (decided.decision) {
        case ResponseDecision::show:
            step.verdict = Verdict::engine;  // the engine shows the document, or downloads an attachment
            return step;
        case ResponseDecision::download:
            step.verdict = Verdict::download;
            return step;
        case ResponseDecision::refuse:
            step.verdict = Verdict::ignore;
            if (!response.address) step.actions.emplace_back(RefuseUnparseable{"nav", event.uri});
            return step;
        case ResponseDecision::ask:
            break;
    }
    step.verdict = Verdict::ask;
    step.question = AskHook{*response.address, response_context(response)};
    m_asked = Asked::response;
    m_asked_address = std::move(response.address);
    m_asked_type_supported = event.type_supported;
    return step;
}

LoadStep LoadState::answered(bool allowed) {
    const Asked asked = std::exchange(m_asked, Asked::none);
    std::optional<url::Url> address = std::move(m_asked_address);
    m_asked_address.reset();
    if (asked == Asked::commit) {
        LoadStep step;
        if (m_gone) return step;
        if (allowed) {
            accept_document(std::move(m_asked_commit), step);
        } else {
            refuse_document(step);
        }
        return step;
    }
    if (!allowed || asked == Asked::none || !address) return verdict(Verdict::ignore);
    if (asked == Asked::request) {
        m_decided_load = load_key(*address);
        return verdict(Verdict::use);
    }
    NavigationResponse response;
    response.main_frame_main_resource = true;
    response.type_supported = m_asked_type_supported;
    return verdict(allowed_response(response) == ResponseDecision::download ? Verdict::download : Verdict::engine);
}

// ---- the engine: the load's course

LoadStep LoadState::started(LoadClock::time_point now) {
    LoadStep step;
    if (m_gone) return step;
    m_provisional = true;
    m_restore_started = true;
    if (m_first_page_waiting && !m_first_page_started) {
        m_first_page_started = now;
        step.actions.emplace_back(Report{});
    }
    if (m_error_page_pending) {
        m_error_page_pending = false;  // the engine's error page for the failure
    } else {
        m_failed.reset();
    }
    return step;
}

namespace {

// A blank document (about:blank, about:srcdoc) takes the origin of whoever sent the window to
// it: as a window's own document it could pose as any page under the window's title.
bool blank_document(std::string_view uri) {
    auto parsed = url::Url::parse(uri);
    return parsed && parsed->scheme() == "about" && (parsed->path() == "blank" || parsed->path() == "srcdoc");
}

}  // namespace

LoadStep LoadState::committed(std::string uri) {
    LoadStep step;
    if (m_gone) return step;
    m_provisional = false;
    first_page_ended(step);
    clear_pending();
    if (m_has_hook && m_restore && blank_document(uri)) {
        // Not the window's own first document: the hook judges it as the top document.
        if (auto address = parse(uri)) {
            step.verdict = Verdict::ask;
            step.question = AskHook{std::move(*address), NavigationContext{NavigationTarget::top_document, false, false}};
            m_asked = Asked::commit;
            m_asked_commit = std::move(uri);
            return step;
        }
    }
    accept_document(std::move(uri), step);
    return step;
}

void LoadState::accept_document(std::string uri, LoadStep& step) {
    m_committed = std::move(uri);
    m_restore = m_committed;
    if (std::exchange(m_hidden, false)) step.actions.emplace_back(Reveal{});
    // A new document: only it may call from now on, once it has its identity.
    step.actions.emplace_back(NewDocument{});
}

void LoadState::refuse_document(LoadStep& step) {
    // Taken back to the page it replaced, and hidden until that is there. The document shown
    // for the bridge stays that page's.
    m_hidden = true;
    step.actions.emplace_back(RefuseDocument{});
    load_restore(step);
}

void LoadState::load_restore(LoadStep& step) {
    auto restore = parse(*m_restore);
    m_shell_load = restore ? load_key(*restore) : *m_restore;
    m_provisional = true;
    m_restore_started = false;
    step.actions.emplace_back(Load{*m_restore});
    // The refused document's script can also drop the load before it has started, which the
    // engine does not report: looked at again shortly.
    step.actions.emplace_back(RestoreTimer{restore_check});
}

LoadStep LoadState::restore_due() {
    LoadStep step;
    if (m_gone || !m_hidden) return step;
    if (m_restore_started) {
        step.actions.emplace_back(RestoreTimer{restore_check});  // under way: its end decides
    } else {
        load_restore(step);
    }
    return step;
}

LoadStep LoadState::finished() {
    LoadStep step;
    if (m_gone) return step;
    m_provisional = false;
    first_page_ended(step);
    // Again, for a document that had not yet taken the identity when it was sent.
    step.actions.emplace_back(SendIdentity{});
    return step;
}

LoadStep LoadState::failed(const FailureEvent& failure) {
    LoadStep step;
    if (m_gone) return step;
    if (replaced_by_newer_load(LoadFailure{failure.uri, failure.stopped, pending()})) {
        // The load the view is tracking goes on: nothing of its state is the replaced one's.
        return step;
    }
    m_provisional = false;
    clear_pending();
    first_page_ended(step);
    // An address the engine cannot show leaves the document as it was, without an error page
    // in its place (the hook has had or will have its say about the address).
    const bool no_error_page = failure.cannot_show;
    // Stopped loads leave the page as it was too; any other failure shows the error page, and a
    // reload then loads the failed address again.
    if (!no_error_page && !failure.stopped && !failure.uri.empty()) {
        m_failed = failure.uri;
        m_error_page_pending = true;
    }
    step.error_page = !no_error_page;
    if (m_hidden && failure.stopped) {
        // The way back to the page was stopped (the refused document's script can stop it, or
        // start a navigation of its own): the refused document must not stay, so the way back
        // is taken again, each time. Only a script of whoever sent the window there keeps
        // stopping it, and the window stays hidden meanwhile.
        load_restore(step);
    }
    return step;
}

void LoadState::uri_changed(std::string_view uri) {
    if (m_gone) return;
    if (auto moved = address_within_document(m_provisional, m_committed, uri)) m_committed = std::move(*moved);
}

LoadStep LoadState::activation_checked(std::uint64_t serial, const std::optional<std::string>& answer) {
    LoadStep step;
    auto found = m_checking.find(serial);
    if (m_gone || found == m_checking.end()) return step;
    Checking checking = std::move(found->second);
    m_checking.erase(found);
    auto address = parse(checking.href);
    if (!address) return step;
    // The gesture was the user's own: whether the top document asked decides.
    const NavigationContext context{activation_target(answer), true, false};
    if (checking.new_window) {
        step.actions.emplace_back(AskNewWindowHook{std::move(*address), context});
    } else {
        step.actions.emplace_back(AskHook{std::move(*address), context});
    }
    return step;
}

}  // namespace quillaret::platform
