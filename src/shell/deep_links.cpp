#include "shell/deep_links.hpp"

#include "platform/log.hpp"
#include "platform/text/text.hpp"
#include "platform/url/redact.hpp"
#include "quillaret/deployment.hpp"
#include "shell/navigation.hpp"
#include "shell/shell.hpp"

namespace quillaret::shell {

using platform::App;

namespace {

// A path that stays a path on the origin: "/x", never "//host" nor "x". A backslash counts as a
// slash, as it does in every http and https address: "/\host" is "//host" there.
bool is_origin_path(std::string_view path) {
    return path.starts_with('/') && (path.size() == 1 || (path[1] != '/' && path[1] != '\\'));
}

std::optional<std::string_view> query_of(const url::Url& link) {
    if (!link.has_query()) return std::nullopt;
    return link.query();
}

// The origin's page named by the `path` pair of an "open" link, or none.
std::optional<url::Url> open_target(const url::Url& link, const url::Url& origin) {
    if (!link.has_query()) return std::nullopt;
    for (const auto& [name, value] : url::parse_form_urlencoded(link.query())) {
        if (name != "path") continue;
        const std::string_view wanted = text::trim(value);
        if (wanted.empty() || !is_origin_path(wanted)) return std::nullopt;
        auto resolved = url::Url::parse(wanted, &origin);
        // Resolution can still leave the origin ("/\other.example" is a host on https).
        if (!resolved || !resolved->same_origin(origin)) return std::nullopt;
        return std::move(*resolved);
    }
    return std::nullopt;
}

// Reads a flat JSON array of strings and stops at the first thing that is anything else, so
// that a hostile payload (deep nesting, huge objects) costs no more than one pass over it.
struct LinkListReader {
    using json = nlohmann::json;
    std::vector<std::string>& texts;
    int depth = 0;
    bool complete = false;

    bool null() { return false; }
    bool boolean(bool) { return false; }
    bool number_integer(json::number_integer_t) { return false; }
    bool number_unsigned(json::number_unsigned_t) { return false; }
    bool number_float(json::number_float_t, const json::string_t&) { return false; }
    bool string(json::string_t& value) {
        if (depth != 1) return false;
        texts.push_back(std::move(value));
        return true;
    }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return false; }
    bool key(json::string_t&) { return false; }
    bool end_object() { return false; }
    bool start_array(std::size_t) { return depth++ == 0; }
    bool end_array() {
        complete = --depth == 0;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
};

// With the main window closed (only child windows left), a link or a second launch opens it
// again as at start, showing `target`: the user is never left without a way back.
void reopen_main_window(App& app, const url::Url& target) {
    auto opened = open_main_window(app, platform::WebviewUrl::external(target.str()), {});
    if (!opened) {
        log::err("[desktop][window] Failed reopening the main window: " + opened.error().message);
    }
}

// The application's origin with the path "/": where a second launch without a link lands, and
// what every link's target is built on.
std::optional<url::Url> origin_root() {
    auto origin = url::Url::parse(deployment::app_origin);
    if (!origin) return std::nullopt;
    origin->set_path("/");
    origin->set_query(std::nullopt);
    origin->set_fragment(std::nullopt);
    return std::move(*origin);
}

}  // namespace

std::optional<url::Url> deep_link_target(const url::Url& link) {
    const std::optional<url::Url> origin = origin_root();
    if (!origin) return std::nullopt;

    url::Url target = *origin;
    const std::string_view host = link.host();
    const std::string_view path = link.path();
    if (host.empty()) {
        if (is_origin_path(path)) {
            target.set_path(path);
            target.set_query(query_of(link));
        }
    } else if (host == "open") {
        if (auto page = open_target(link, *origin)) target = std::move(*page);
    } else if (host == "auth" || host == "login") {
        target.set_path("/authentication/login/");
        target.set_query(query_of(link));
    } else {
        std::string page(1, '/');
        page.append(host);
        if (!path.empty() && path != "/") page += path;
        target.set_path(page);
        target.set_query(query_of(link));
    }
    // The link's text reaches the target's path only through the https path parser, which reads
    // backslashes as slashes and resolves dot segments ("/a/..\/host", "/../\host"): whatever
    // the link held, a target whose path begins with two slashes is the origin.
    if (target.path().starts_with("//")) return origin;
    return target;
}

void handle_deep_links(App& app, const std::vector<url::Url>& urls) {
    auto& backend = app.backend();
    for (const url::Url& link : urls) {
        log::out("[desktop][deep-link] Received: " + url::redact_url(link));
        if (link.scheme() != DEEP_LINK_SCHEME) continue;
        auto target = deep_link_target(link);
        if (!target) continue;
        if (!backend.has_window(MAIN_WINDOW)) {
            log::out("[desktop][deep-link] Navigating to " + url::redact_url(*target));
            reopen_main_window(app, *target);
            continue;
        }
        if (!backend.has_webview(CONTENT_WEBVIEW)) {
            focus_main_window(app);
            continue;
        }
        log::out("[desktop][deep-link] Navigating to " + url::redact_url(*target));
        (void)load_through_policy(app, CONTENT_WEBVIEW, *target);
        focus_main_window(app);
    }
}

void handle_open_url_event(App& app, std::string_view payload) {
    // The JSON reader takes a NUL byte for the end of the text: what follows would go unseen.
    if (payload.find('\0') != std::string_view::npos) return;
    std::vector<std::string> texts;
    LinkListReader reader{texts};
    if (!nlohmann::json::sax_parse(payload, &reader) || !reader.complete) return;
    std::vector<url::Url> urls;
    urls.reserve(texts.size());
    for (const std::string& text : texts) {
        auto parsed = url::Url::parse(text);
        if (!parsed) return;
        urls.push_back(std::move(*parsed));
    }
    handle_deep_links(app, urls);
}

std::vector<url::Url> deep_link_urls_from_args(const std::vector<std::string>& args) {
    std::vector<url::Url> urls;
    for (const std::string& arg : args) {
        auto parsed = url::Url::parse(arg);
        if (parsed && parsed->scheme() == DEEP_LINK_SCHEME) urls.push_back(std::move(*parsed));
    }
    return urls;
}

void handle_second_instance(App& app, std::vector<std::string> args, std::string) {
    const std::vector<url::Url> urls = deep_link_urls_from_args(args);
    if (urls.empty() && !app.backend().has_window(MAIN_WINDOW)) {
        if (auto origin = origin_root()) reopen_main_window(app, *origin);
    } else if (urls.empty()) {
        focus_main_window(app);
    } else {
        handle_deep_links(app, urls);
    }
}

}  // namespace quillaret::shell
