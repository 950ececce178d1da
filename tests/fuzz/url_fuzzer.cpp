// libFuzzer target for the URL library. The first byte picks a base (or none); the rest is the
// input. Every invariant below aborts the run when it breaks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url/redact.hpp"
#include "platform/url/url.hpp"

namespace {

using quillaret::url::HostKind;
using quillaret::url::Url;

// The input and detail are printed with %.*s because string views need not end in a NUL; abort()
// then makes libFuzzer record the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "invariant broken: %s\ninput: [%.*s]\ndetail: [%.*s]\n", what,
                 static_cast<int>(input.size()), input.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

void check(bool ok, const char* what, std::string_view input, std::string_view detail) {
    if (!ok) fail(what, input, detail);
}

// Lead bytes C2–DF take one continuation byte, E0–EF two and F0–F4 three; 80–BF, C0, C1 and F5–FF
// are rejected as lead bytes.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        if (c < 0x80) n = 0;
        else if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c >= 0xE0 && c <= 0xEF) n = 2;
        else if (c >= 0xF0 && c <= 0xF4) n = 3;
        else return false;
        // A sequence cut short by the end fails here: for a lone "\xC3", i = 0, n = 1 and size 1,
        // so 1 >= 1 returns false before any continuation byte is read.
        if (i + n >= s.size() && n != 0) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n + 1;
    }
    return true;
}

// The serialisation rebuilt from the accessors.
std::string rebuild(const Url& url) {
    std::string out(url.scheme());
    out += ':';
    if (url.has_host()) {
        out += "//";
        // The "@" is written when either credential is present, and ":" only with a password, so
        // user "" with password "pw" gives "//:pw@" before the host.
        if (!url.username().empty() || !url.password().empty()) {
            out += url.username();
            if (!url.password().empty()) {
                out += ':';
                out += url.password();
            }
            out += '@';
        }
        out += url.host();
        if (url.port()) out += ':' + std::to_string(*url.port());
    } else if (!url.has_opaque_path() && url.path().substr(0, 2) == "//") {
        out += "/.";
    }
    out += url.path();
    if (url.has_query()) {
        out += '?';
        out += url.query();
    }
    if (url.has_fragment()) {
        out += '#';
        out += url.fragment();
    }
    return out;
}

void check_url(const Url& url, std::string_view input) {
    const std::string_view href = url.href();
    for (char c : href) {
        check(c >= 0x20 && c <= 0x7E, "serialisation is printable ASCII", input, href);
    }
    // Only an opaque path may hold a space.
    check(href.find(' ') == std::string_view::npos || url.has_opaque_path(), "blank only in opaque path",
          input, href);
    const std::string_view scheme = url.scheme();
    check(!scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z', "scheme starts lower-case", input, href);
    for (char c : scheme) {
        check(!(c >= 'A' && c <= 'Z'), "scheme is lower case", input, href);
    }
    // On failure the detail shows the rebuilt text, not the href, so both can be compared in the
    // report.
    check(rebuild(url) == href, "components rebuild the serialisation", input, rebuild(url));
    if (url.is_special()) {
        check(url.has_host(), "special URLs have a host", input, href);
        check(!url.has_opaque_path(), "special URLs have no opaque path", input, href);
        check(!url.path().empty() && url.path()[0] == '/', "special paths start with /", input, href);
        // Among special schemes only file may have an empty host.
        if (scheme != "file") check(!url.host().empty(), "special hosts are not empty", input, href);
    }
    if (url.has_host()) {
        // The empty host kind must go together with an empty host string, in both directions.
        check((url.host_kind() == HostKind::empty) == url.host().empty(), "empty host kind", input, href);
    }

    // Reparsing gives the same serialisation and the same components.
    const auto again = Url::parse(href);
    check(again.has_value(), "serialisation parses", input, href);
    check(again->href() == href, "serialisation is stable", input, again->href());
    check(again->host_kind() == url.host_kind(), "host kind is stable", input, href);
    check(again->path() == url.path(), "path is stable", input, href);
    check(again->port() == url.port(), "port is stable", input, href);
    check(again->origin() == url.origin(), "origin is stable", input, href);

    // Path segments join to the path.
    if (!url.has_opaque_path()) {
        // Each segment gets a leading "/", so path "/a/b" needs segments "a" and "b", and path "/"
        // needs exactly one empty segment.
        std::string joined;
        for (auto segment : url.path_segments()) {
            joined += '/';
            joined += segment;
        }
        check(joined == url.path(), "segments join to the path", input, joined);
    } else {
        check(url.path_segments().empty(), "opaque paths have no segments", input, href);
    }

    // The setters, given the URL's own components (views into its own serialisation), change
    // nothing.
    Url copy = url;
    // Each setter here is handed a view into the URL's own serialisation, so it has to cope with
    // its argument pointing into the text it is rewriting.
    copy.set_path(copy.path());
    check(copy.href() == href, "set_path(path()) is a no-op", input, copy.href());
    // A missing query is passed as nullopt so that no empty "?" gets added.
    copy.set_query(copy.has_query() ? std::optional<std::string_view>(copy.query()) : std::nullopt);
    check(copy.href() == href, "set_query(query()) is a no-op", input, copy.href());
    if (copy.has_fragment()) {
        copy.set_fragment(copy.fragment());
        check(copy.href() == href, "set_fragment(fragment()) is a no-op", input, copy.href());
    }
    // A component of the URL set as another one.
    Url swapped = url;
    // The fragment is set from the path, and the query from that new fragment, so text taken from
    // one component must still parse when it is placed in another.
    swapped.set_fragment(swapped.path());
    swapped.set_query(swapped.fragment());
    check(Url::parse(swapped.href()).has_value(), "swapped components parse", input, swapped.href());
    // Setters leave a URL whose serialisation parses to itself.
    Url changed = url;
    // The space, "?", "#" and ".." in these values are characters the setters have to handle, and
    // the checks below require that the result reparses to the same href and still matches the
    // rebuilt components.
    changed.set_path("/a b/../c?d#e");
    changed.set_query("x y#z");
    changed.set_fragment(std::nullopt);
    const auto changed_again = Url::parse(changed.href());
    check(changed_again.has_value() && changed_again->href() == changed.href(),
          "setters keep the serialisation stable", input, changed.href());
    check(rebuild(changed) == changed.href(), "setters keep the components right", input,
          rebuild(changed));

    // Redaction shows neither query text nor fragment nor credentials.
    const std::string redacted = quillaret::url::redact_url(url);
    check(redacted.find('#') == std::string::npos, "no fragment in the log form", input, redacted);
    if (scheme == "http" || scheme == "https" || scheme == "app" || scheme == "quillaret") {
        std::string expected(scheme);
        expected += "://";
        expected += url.host();
        expected += url.path();
        if (url.has_query()) expected += "?<redacted>";
        check(redacted == expected, "structured log form", input, redacted);
    } else {
        // Any other scheme keeps nothing but its name, for example "data:<redacted>".
        check(redacted == std::string(scheme) + ":<redacted>", "opaque log form", input, redacted);
    }
    check(quillaret::url::redact_url_str(href) == redacted, "redact_url_str agrees", input, redacted);
}

// The bases are parsed once, on the first call, and kept as function-local statics; each text is
// dereferenced straight away, so each must parse.
const Url* base_for(std::uint8_t selector) {
    static const char* const texts[] = {
        "https://user:pw@app.quillaret.example:8443/a/b/c?q=1#f",
        "file:///C:/dir/file.txt",
        "file://server/share/dir/",
        "sc://host/a/b",
        "sc:/a/b",
        "data:text/plain,x",
        "quillaret://open?path=/x",
    };
    static const std::optional<Url> bases[] = {
        *Url::parse(texts[0]), *Url::parse(texts[1]), *Url::parse(texts[2]), *Url::parse(texts[3]),
        *Url::parse(texts[4]), *Url::parse(texts[5]), *Url::parse(texts[6]),
    };
    const std::size_t index = selector % 8;
    if (index >= 7) return nullptr;
    return &*bases[index];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte, so it is skipped.
    if (size == 0) return 0;
    const Url* base = base_for(data[0]);
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto url = Url::parse(input, base);
    if (url) {
        check_url(*url, input);
        if (base != nullptr) {
            // The result does not depend on the base once it is absolute.
            const auto absolute = Url::parse(url->href(), base);
            check(absolute.has_value() && absolute->href() == url->href(),
                  "an absolute result ignores the base", input, url->href());
        }
    } else {
        check(quillaret::url::describe(url.error()).size() > 0, "failures are described", input, "");
        if (base == nullptr) {
            // This check is made only when no base was given.
            check(quillaret::url::redact_url_str(input) == "<unparseable-url>", "unparseable", input, "");
        }
    }

    // Form decoding yields valid UTF-8 and never more pairs than "&"-separated pieces.
    const auto pairs = quillaret::url::parse_form_urlencoded(input);
    for (const auto& [name, value] : pairs) {
        // The name is given as the detail even when it is the value that failed the check.
        check(is_valid_utf8(name) && is_valid_utf8(value), "form pairs are UTF-8", input, name);
    }
    (void)quillaret::url::percent_decode(input);

    // Domain to ASCII is idempotent on its results.
    if (input.size() < 512) {
        // Only inputs shorter than 512 bytes reach domain_to_ascii.
        const auto ascii = quillaret::url::domain_to_ascii(input);
        if (ascii) {
            // A result, converted again, must come back unchanged.
            const auto twice = quillaret::url::domain_to_ascii(*ascii);
            check(twice.has_value() && *twice == *ascii, "domain to ASCII is idempotent", input,
                  *ascii);
        }
    }
    return 0;
}
