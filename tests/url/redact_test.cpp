// URL redaction and its edge cases.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/url/redact.hpp"
#include "platform/url/url.hpp"

// The URL library cannot depend on the platform, so it carries its own copy of the scheme.
static_assert(quillaret::url::redact_local_page_scheme == quillaret::platform::local_page_scheme);

namespace {

using quillaret::url::redact_url;
using quillaret::url::redact_url_str;
using quillaret::url::Url;

struct Case {
    std::string_view input;
    std::string_view redacted;
};

TEST(Redact, StructuredForm) {
    const Case cases[] = {
        // User name, password, port, query text and fragment never appear.
        {"https://alice:s3cret@app.quillaret.example:8443/reports/week?token=abc#frag",
         "https://app.quillaret.example/reports/week?<redacted>"},
        // An empty query still counts; a fragment alone adds nothing.
        {"https://app.quillaret.example/x?", "https://app.quillaret.example/x?<redacted>"},
        {"https://app.quillaret.example#section", "https://app.quillaret.example/"},
        {"https://app.quillaret.example", "https://app.quillaret.example/"},
        {"http://api.quillaret.example:8080/v1?x=1", "http://api.quillaret.example/v1?<redacted>"},
        // Upper case is normalised by the parser; paths stay percent-encoded.
        {"HTTPS://APP.Quillaret.Example/A B/%7e", "https://app.quillaret.example/A%20B/%7e"},
        {"https://app.quillaret.example./", "https://app.quillaret.example./"},
        {"https://[::1]:8443/x", "https://[::1]/x"},
        {"https://münchen.example/", "https://xn--mnchen-3ya.example/"},
        // The local-page scheme.
        {"app://localhost/titlebar.html?theme=dark", "app://localhost/titlebar.html?<redacted>"},
        {"app://localhost/", "app://localhost/"},
        {"app:/x", "app:///x"},
        // The own scheme: with host "open", the path is empty.
        {"quillaret://open?path=%2Freports", "quillaret://open?<redacted>"},
        {"quillaret://Reports/week", "quillaret://Reports/week"},
        {"quillaret://auth", "quillaret://auth"},
        // Without a host, "://" is directly followed by the path.
        {"quillaret:/reports/week?x=1", "quillaret:///reports/week?<redacted>"},
        {"quillaret:///reports/week", "quillaret:///reports/week"},
        {"quillaret:reports", "quillaret://reports"},
        {"quillaret://user:pw@host:99/p#f", "quillaret://host/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(redact_url(*url), c.redacted);
        EXPECT_EQ(redact_url_str(c.input), c.redacted);
    }
}

TEST(Redact, OpaqueForm) {
    const Case cases[] = {
        {"mailto:support@quillaret.example?subject=Hilfe", "mailto:<redacted>"},
        {"tel:+49301234567", "tel:<redacted>"},
        {"data:text/plain;base64,SGVsbG8=", "data:<redacted>"},
        {"blob:https://app.quillaret.example/550e8400-e29b-41d4-a716-446655440000", "blob:<redacted>"},
        {"about:blank", "about:<redacted>"},
        {"ABOUT:BLANK", "about:<redacted>"},
        {"file:///home/alice/secret.pdf", "file:<redacted>"},
        {"ws://app.quillaret.example/socket?token=x", "ws:<redacted>"},
        {"wss://app.quillaret.example/socket", "wss:<redacted>"},
        {"ftp://user:pw@files.example/x", "ftp:<redacted>"},
        {"javascript:alert(document.cookie)", "javascript:<redacted>"},
        {"web+x://host/path?q", "web+x:<redacted>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(redact_url(*url), c.redacted);
        EXPECT_EQ(redact_url_str(c.input), c.redacted);
    }
}

TEST(Redact, UnparseableText) {
    const std::string_view inputs[] = {
        "plain words",
        "/reports/week?token=abc",
        "reports/week",
        "",
        "https://",
        "https://exa mple.com/",
        "https://app.quillaret.example:99999/",
        "http://[::1/",
        "http://1.2.3.256/",
        "//app.quillaret.example/x",
    };
    for (const auto input : inputs) {
        SCOPED_TRACE(std::string(input));
        EXPECT_EQ(redact_url_str(input), "<unparseable-url>");
    }
}

}  // namespace
