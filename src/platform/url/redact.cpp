// URL redaction: the only form in which URLs reach log lines.
#include "platform/url/redact.hpp"

namespace quillaret::url {

std::string redact_url(const Url& url) {
    // 1. Take the scheme.
    const std::string_view scheme = url.scheme();
    std::string out;
    // 2. http, https, the local-page scheme and the own scheme: "{}://{}{}{}".
    if (scheme == "http" || scheme == "https" || scheme == redact_local_page_scheme ||
        scheme == redact_own_scheme) {
        const std::string_view host = url.host();  // "" when the URL has no host
        const std::string_view path = url.path();
        constexpr std::string_view redacted_query = "?<redacted>";
        out.reserve(scheme.size() + 3 + host.size() + path.size() + redacted_query.size());
        out.append(scheme);
        out.append("://");
        out.append(host);
        out.append(path);
        if (url.has_query()) out.append(redacted_query);
        return out;
    }
    // 3. Every other scheme: "{}:<redacted>".
    out.reserve(scheme.size() + 11);
    out.append(scheme);
    out.append(":<redacted>");
    return out;
}

std::string redact_url_str(std::string_view text) {
    // 1. Parse the text as an absolute URL, with no base.
    const auto url = Url::parse(text);
    // 2. Its log form, or "<unparseable-url>" on any parse failure.
    if (!url) return "<unparseable-url>";
    return redact_url(*url);
}

}  // namespace quillaret::url
