// Table-driven tests of the URL library: the URL Standard's own examples, the host forms, the
// file scheme's quirks, relative resolution, the setters, origins, form decoding, and the edge
// cases the Parts depend on (1.105, 1.108, 2.101, 2.103).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/url/url.hpp"

namespace {

using quillaret::url::describe;
using quillaret::url::HostKind;
using quillaret::url::ParseError;
using quillaret::url::Url;

struct ParseCase {
    std::string_view input;
    std::optional<std::string_view> base;
    // The expected serialisation, or the expected failure.
    std::optional<std::string_view> href;
    ParseError error = ParseError::relative_url_without_base;
};

constexpr std::nullopt_t none = std::nullopt;

ParseCase ok(std::string_view input, std::string_view href) { return {input, none, href}; }
ParseCase ok(std::string_view input, std::string_view base, std::string_view href) {
    return {input, base, href};
}
ParseCase fail(std::string_view input, ParseError error) { return {input, none, none, error}; }
ParseCase fail(std::string_view input, std::string_view base, ParseError error) {
    return {input, base, none, error};
}

void check_cases(const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + std::string(c.input) +
                     (c.base ? " base: " + std::string(*c.base) : std::string()));
        std::optional<Url> base;
        if (c.base) {
            auto b = Url::parse(*c.base);
            ASSERT_TRUE(b) << "base does not parse";
            base = *b;
        }
        const auto url = Url::parse(c.input, base ? &*base : nullptr);
        if (c.href) {
            ASSERT_TRUE(url) << "failed with " << describe(url.error());
            EXPECT_EQ(url->href(), *c.href);
            // The serialisation parses again to itself.
            const auto again = Url::parse(url->href());
            ASSERT_TRUE(again) << "serialisation does not parse: " << describe(again.error());
            EXPECT_EQ(again->href(), url->href());
        } else {
            ASSERT_FALSE(url) << "parsed as " << url->href();
            EXPECT_EQ(url.error(), c.error) << describe(url.error());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The URL Standard's examples

TEST(UrlParse, StandardExamples) {
    check_cases({
        ok("https:example.org", "https://example.org/"),
        ok("https://////example.com///", "https://example.com///"),
        ok("https://example.com/././foo", "https://example.com/foo"),
        ok("hello:world", "https://example.com/", "hello:world"),
        ok("https:example.org", "https://example.com/", "https://example.com/example.org"),
        ok("\\example\\..\\demo/.\\", "https://example.com/", "https://example.com/demo/"),
        ok("example", "https://example.com/demo", "https://example.com/example"),
        ok("file:///C|/demo", "file:///C:/demo"),
        ok("..", "file:///C:/demo", "file:///C:/"),
        ok("file://loc%61lhost/", "file:///"),
        ok("https://user:password@example.org/", "https://user:password@example.org/"),
        ok("https://example.org/foo bar", "https://example.org/foo%20bar"),
        ok("https://EXAMPLE.com/../x", "https://example.com/x"),
        fail("https://ex ample.org/", ParseError::invalid_domain_character),
        fail("example", ParseError::relative_url_without_base),
        fail("https://example.com:demo", ParseError::invalid_port_number),
        fail("http://[www.example.com]/", ParseError::invalid_ipv6_address),
        ok("https://example.org//", "https://example.org//"),
        ok("https://example.com/[]?[]#[]", "https://example.com/[]?[]#[]"),
        ok("https://example/%?%#%", "https://example/%?%#%"),
        ok("https://example/%25?%25#%25", "https://example/%25?%25#%25"),
    });
}

TEST(UrlParse, RelativeResolution) {
    // RFC 3986's reference resolution examples, as the URL Standard resolves them.
    constexpr std::string_view base = "http://a/b/c/d;p?q";
    check_cases({
        ok("g", base, "http://a/b/c/g"),
        ok("./g", base, "http://a/b/c/g"),
        ok("g/", base, "http://a/b/c/g/"),
        ok("/g", base, "http://a/g"),
        ok("//g", base, "http://g/"),
        ok("?y", base, "http://a/b/c/d;p?y"),
        ok("g?y", base, "http://a/b/c/g?y"),
        ok("#s", base, "http://a/b/c/d;p?q#s"),
        ok("g#s", base, "http://a/b/c/g#s"),
        ok(";x", base, "http://a/b/c/;x"),
        ok("", base, "http://a/b/c/d;p?q"),
        ok(".", base, "http://a/b/c/"),
        ok("./", base, "http://a/b/c/"),
        ok("..", base, "http://a/b/"),
        ok("../g", base, "http://a/b/g"),
        ok("../..", base, "http://a/"),
        ok("../../g", base, "http://a/g"),
        ok("../../../g", base, "http://a/g"),
        ok("/./g", base, "http://a/g"),
        ok("/../g", base, "http://a/g"),
        ok("g.", base, "http://a/b/c/g."),
        ok("..g", base, "http://a/b/c/..g"),
        ok("./../g", base, "http://a/b/g"),
        ok("g/./h", base, "http://a/b/c/g/h"),
        ok("g/../h", base, "http://a/b/c/h"),
        ok("g;x=1/./y", base, "http://a/b/c/g;x=1/y"),
        ok("g;x=1/../y", base, "http://a/b/c/y"),
        ok("g?y/./x", base, "http://a/b/c/g?y/./x"),
        ok("g#s/../x", base, "http://a/b/c/g#s/../x"),
        ok("http:g", base, "http://a/b/c/g"),
        ok("https:g", base, "https://g/"),
        ok("HTTP:g", base, "http://a/b/c/g"),
        ok("//user@other:8080/x", base, "http://user@other:8080/x"),
        ok("http:////other/x", base, "http://other/x"),
        ok("http:\\\\other\\x", base, "http://other/x"),
        ok("http:/other/x", base, "http://a/other/x"),
        ok("http:\\other\\x", base, "http://a/other/x"),
        ok("https:/other/x", base, "https://other/x"),
        ok("///other/x", base, "http://other/x"),
        ok("\\\\other\\x", base, "http://other/x"),
        ok("", "http://a/b#frag", "http://a/b"),
        ok("#", "http://a/b#frag", "http://a/b#"),
        ok("?", "http://a/b?q#frag", "http://a/b?"),
        // Bases that are not special.
        ok("x", "sc://host/a/b", "sc://host/a/x"),
        ok("//h", "sc:/a", "sc://h"),
        ok("/x", "sc:/a/b", "sc:/x"),
        ok("..//x", "sc:/a/b", "sc:/.//x"),
        ok("\\x", "sc://host/a/b", "sc://host/a/\\x"),
        ok("#x", "data:abc", "data:abc#x"),
        ok("#y", "mailto:a@b?subject=x#z", "mailto:a@b?subject=x#y"),
        fail("x", "data:abc", ParseError::relative_url_with_cannot_be_a_base_base),
        fail("", "data:abc", ParseError::relative_url_with_cannot_be_a_base_base),
        fail("?x", "mailto:a@b", ParseError::relative_url_with_cannot_be_a_base_base),
        fail("?\xC3\xA4", "data:text/plain,x", ParseError::relative_url_with_cannot_be_a_base_base),
        fail("\xC3\xA4", "data:text/plain,x", ParseError::relative_url_with_cannot_be_a_base_base),
        fail("/path", ParseError::relative_url_without_base),
        fail("", ParseError::relative_url_without_base),
        fail("   ", ParseError::relative_url_without_base),
    });
}

TEST(UrlParse, InputCleanUp) {
    check_cases({
        ok("  http://example.com/  ", "http://example.com/"),
        ok("\x01\x1f http://example.com/\x7f", "http://example.com/%7F"),
        ok("ht\ttp://exa\nmple.com/p\rath", "http://example.com/path"),
        ok("http://example.com/a\tb?c\nd#e\rf", "http://example.com/ab?cd#ef"),
        // Ill-formed UTF-8 reads as U+FFFD.
        ok("http://example.com/\xff", "http://example.com/%EF%BF%BD"),
        ok("http://example.com/\xe2\x82", "http://example.com/%EF%BF%BD"),
        ok("sc:\xc0\x80", "sc:%EF%BF%BD%EF%BF%BD"),
        // Decoding comes before the removal of newlines, which cannot join bytes.
        ok("sc:\xde\r\xab", "sc:%EF%BF%BD%EF%BF%BD"),
        ok("sc:\xc3\n\xa4", "sc:%EF%BF%BD%EF%BF%BD"),
    });
}

TEST(UrlParse, SchemesAndSpecialSchemes) {
    check_cases({
        ok("HTTPS://EXAMPLE.COM/Path", "https://example.com/Path"),
        ok("HtTp://Example.com", "http://example.com/"),
        ok("http://example.com", "http://example.com/"),
        ok("http:example.com", "http://example.com/"),
        ok("http:/example.com", "http://example.com/"),
        ok("http:\\\\example.com\\a\\b", "http://example.com/a/b"),
        ok("ws://example.com", "ws://example.com/"),
        ok("WSS://example.com:443/x", "wss://example.com/x"),
        ok("ftp://example.com:21/x", "ftp://example.com/x"),
        ok("a+b-c.d:x", "a+b-c.d:x"),
        fail("1http://example.com", ParseError::relative_url_without_base),
        fail("http:", ParseError::empty_host),
        fail("http://", ParseError::empty_host),
        fail("https:///", ParseError::empty_host),
        fail("http://?x", ParseError::empty_host),
        fail("http://#x", ParseError::empty_host),
        fail("http://user@/", ParseError::empty_host),
        fail("http://user:pass@", ParseError::empty_host),
        fail("http://:80/", ParseError::empty_host),
    });
}

TEST(UrlParse, Credentials) {
    check_cases({
        ok("http://user:pass@host/", "http://user:pass@host/"),
        ok("http://user:@host/", "http://user@host/"),
        ok("http://:pass@host/", "http://:pass@host/"),
        ok("http://:@host/", "http://host/"),
        ok("http://@host/", "http://host/"),
        ok("http://a:b@c:d@host/", "http://a:b%40c%3Ad@host/"),
        ok("http://a@b@host/", "http://a%40b@host/"),
        ok("http://us er:pa ss@host/", "http://us%20er:pa%20ss@host/"),
        ok("http://ü:ö@host/", "http://%C3%BC:%C3%B6@host/"),
        ok("http://a;b=c[d]^e|f@host/", "http://a%3Bb%3Dc%5Bd%5D%5Ee%7Cf@host/"),
        ok("sc://user:pass@host/", "sc://user:pass@host/"),
        fail("sc://user@/", ParseError::empty_host),
    });
}

TEST(UrlParse, Paths) {
    check_cases({
        ok("http://h/a b", "http://h/a%20b"),
        ok("http://h/a\"b<c>d`e{f}g", "http://h/a%22b%3Cc%3Ed%60e%7Bf%7Dg"),
        ok("http://h/a'b;c=d&e+f$g,h:i@j!k*l(m)n~o|p[r]", "http://h/a'b;c=d&e+f$g,h:i@j!k*l(m)n~o|p[r]"),
        // "^" is in the path percent-encode set, for special and other schemes alike; a query
        // or fragment keeps it.
        ok("http://h/a^b?c^d#e^f", "http://h/a%5Eb?c^d#e^f"),
        ok("sc://h/^/x^", "sc://h/%5E/x%5E"),
        ok("file:///a^b", "file:///a%5Eb"),
        ok("http://h/%5E", "http://h/%5E"),
        ok("http://h/ä", "http://h/%C3%A4"),
        ok("http://h/%zz%4", "http://h/%zz%4"),
        ok("http://h/%2e", "http://h/"),
        ok("http://h/%2E%2e", "http://h/"),
        ok("http://h/a/%2e%2E/b", "http://h/b"),
        ok("http://h/a/.%2e/b", "http://h/b"),
        ok("http://h/a/%2e./b", "http://h/b"),
        ok("http://h/a/..", "http://h/"),
        ok("http://h/a/../", "http://h/"),
        ok("http://h/a/.", "http://h/a/"),
        ok("http://h/a/./", "http://h/a/"),
        ok("http://h/a/...", "http://h/a/..."),
        ok("http://h/../../..", "http://h/"),
        ok("http://h/a\\b\\..\\c", "http://h/a/c"),
        ok("http://h//a//b", "http://h//a//b"),
        ok("http://h/a/b/..", "http://h/a/"),
        ok("sc://h/a\\b", "sc://h/a\\b"),
        ok("sc://h", "sc://h"),
        ok("sc://h/", "sc://h/"),
        ok("sc://h/..", "sc://h/"),
        ok("sc:/a/b/../..", "sc:/"),
        // A URL without a host whose path starts with an empty segment keeps "/." before it.
        ok("web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"),
        ok("web+demo:/..//not-a-host/", "web+demo:/.//not-a-host/"),
        ok("sc:/a/..//b", "sc:/.//b"),
        ok("sc:/.//", "sc:/.//"),
        // A ".." at the end shortens the path and then appends an empty segment, for every
        // scheme (ada 2.9.2, Node 20's parser, drops the "/" when several ".." come together).
        ok("sc://host/a/..", "sc://host/"),
        ok("sc://host/a/../..", "sc://host/"),
        ok("quillaret://[1:0:0:2::3:0]/..#f", "quillaret://[1::2:0:0:3:0]/#f"),
        ok("..", "sc://host", "sc://host/"),
        ok("/../..", "sc:/a/b", "sc:/"),
        ok("///~x/../..", "sc://host/a/b", "sc:///"),
        ok("n//.C//0/x/../../..A", "quillaret://open", "quillaret://open/n//.C//..A"),
    });
}

TEST(UrlParse, QueriesAndFragments) {
    check_cases({
        ok("http://h/?a b", "http://h/?a%20b"),
        ok("http://h/?a'b", "http://h/?a%27b"),
        ok("sc://h/?a'b", "sc://h/?a'b"),
        ok("http://h/?a\"<>`{}", "http://h/?a%22%3C%3E`{}"),
        ok("http://h/?ä", "http://h/?%C3%A4"),
        ok("http://h/?a?b", "http://h/?a?b"),
        ok("http://h/?", "http://h/?"),
        ok("http://h?x", "http://h/?x"),
        ok("http://h#x", "http://h/#x"),
        ok("http://h/#", "http://h/#"),
        ok("http://h/#a b\"<>`", "http://h/#a%20b%22%3C%3E%60"),
        ok("http://h/#a#b?c", "http://h/#a#b?c"),
        ok("http://h/#ä", "http://h/#%C3%A4"),
        ok("http://h/?q#f?g", "http://h/?q#f?g"),
    });
}

TEST(UrlParse, Ports) {
    check_cases({
        ok("http://h:80/", "http://h/"),
        ok("http://h:0080/", "http://h/"),
        ok("http://h:00000000000000000000080/", "http://h/"),
        ok("https://h:443", "https://h/"),
        ok("https://h:80", "https://h:80/"),
        ok("ws://h:80", "ws://h/"),
        ok("wss://h:443", "wss://h/"),
        ok("ftp://h:21", "ftp://h/"),
        ok("sc://h:80/", "sc://h:80/"),
        ok("http://h:0/", "http://h:0/"),
        ok("http://h:8443/", "http://h:8443/"),
        ok("http://h:65535/", "http://h:65535/"),
        ok("http://h:/", "http://h/"),
        ok("http://h:", "http://h/"),
        ok("sc://h:", "sc://h"),
        ok("http://h:8080?q", "http://h:8080/?q"),
        ok("http://h:8080#f", "http://h:8080/#f"),
        ok("http://h:8080\\x", "http://h:8080/x"),
        fail("http://h:65536/", ParseError::invalid_port_number),
        fail("http://h:99999999999999999999/", ParseError::invalid_port_number),
        fail("http://h:8a/", ParseError::invalid_port_number),
        fail("http://h:-1/", ParseError::invalid_port_number),
        fail("http://h:+80/", ParseError::invalid_port_number),
        fail("http://h: 80/", ParseError::invalid_port_number),
        fail("http://h:80:80/", ParseError::invalid_port_number),
        fail("sc://h:x/", ParseError::invalid_port_number),
        fail("file://h:80/", ParseError::invalid_domain_character),
    });
}

// ---------------------------------------------------------------------------------------------
// Hosts

TEST(UrlHost, Domains) {
    check_cases({
        ok("http://EXAMPLE.COM/", "http://example.com/"),
        ok("http://example.com./", "http://example.com./"),
        ok("http://example%2Ecom/", "http://example.com/"),
        ok("http://ex%41mple.com/", "http://example.com/"),
        ok("http://a..b/", "http://a..b/"),
        ok("http://.example/", "http://.example/"),
        ok("http://-x-.example/", "http://-x-.example/"),
        ok("http://ab--cd.example/", "http://ab--cd.example/"),
        ok("http://a_b.example/", "http://a_b.example/"),
        ok("http://a$b!c.example/", "http://a$b!c.example/"),
        fail("http://a b/", ParseError::invalid_domain_character),
        fail("http://a<b/", ParseError::invalid_domain_character),
        fail("http://a^b/", ParseError::invalid_domain_character),
        fail("http://a|b/", ParseError::invalid_domain_character),
        fail("http://a%b/", ParseError::invalid_domain_character),
        fail("http://a%25b/", ParseError::invalid_domain_character),
        fail("http://a%20b/", ParseError::invalid_domain_character),
        fail("http://a%00b/", ParseError::invalid_domain_character),
        fail("http://%zz%66%a.com/", ParseError::invalid_domain_character),
        fail("http://%5B0:0::1%5D/", ParseError::invalid_domain_character),
        fail("http://a\x7f" "b/", ParseError::invalid_domain_character),
        fail("http://x[::1]/", ParseError::invalid_domain_character),
        ok("http://a\\b@c/", "http://a/b@c/"),  // "\\" ends a special authority
    });
}

TEST(UrlHost, InternationalDomainNames) {
    check_cases({
        ok("http://münchen.de/", "http://xn--mnchen-3ya.de/"),
        ok("http://MÜNCHEN.DE/", "http://xn--mnchen-3ya.de/"),
        ok("http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"),
        ok("http://XN--MNCHEN-3YA.DE/", "http://xn--mnchen-3ya.de/"),
        ok("http://Bücher.example/", "http://xn--bcher-kva.example/"),
        ok("http://%C3%BC.example/", "http://xn--tda.example/"),
        // Non-transitional processing: "ß" stays.
        ok("http://faß.example/", "http://xn--fa-hia.example/"),
        ok("http://☕.example/", "http://xn--53h.example/"),
        ok("http://%E2%98%95.example/", "http://xn--53h.example/"),
        // Full-width letters and the ideographic full stop map to ASCII.
        ok("http://ＥＸＡＭＰＬＥ.com/", "http://example.com/"),
        ok("http://example。com/", "http://example.com/"),
        ok("http://例え.テスト/", "http://xn--r8jz45g.xn--zckzah/"),
        ok("http://münchen.de./", "http://xn--mnchen-3ya.de./"),
        ok("https://日本語.jp:8443/パス?クエリ#フラグ",
           "https://xn--wgv71a119e.jp:8443/%E3%83%91%E3%82%B9?%E3%82%AF%E3%82%A8%E3%83%AA#"
           "%E3%83%95%E3%83%A9%E3%82%B0"),
        // Hyphens are not checked (CheckHyphens false).
        ok("http://-münchen-.de/", "http://xn---mnchen--75a.de/"),
        fail("http://xn--/", ParseError::invalid_international_domain_name),
        fail("http://xn--a.example/", ParseError::invalid_international_domain_name),
        fail("http://%FF.example/", ParseError::invalid_international_domain_name),
        fail("http://\xC2\xAD/", ParseError::invalid_international_domain_name),  // U+00AD only
        fail("http://a\xE2\x80\x8D" "b.example/", ParseError::invalid_international_domain_name),
        fail("http://\xD7\x90" "a.example/", ParseError::invalid_international_domain_name),
        fail("http://\xEF\xBF\xBD.example/", ParseError::invalid_international_domain_name),
        fail("http://ü b.example/", ParseError::invalid_domain_character),
        // CheckBidi: in a domain with a right-to-left label, every label obeys RFC 5893.
        ok("http://\xD7\x90\xD7\x91.example/", "http://xn--4dbc.example/"),
        fail("http://\xD7\x90.9c/", ParseError::invalid_international_domain_name),
        fail("http://\xD9\xA1.z/", ParseError::invalid_international_domain_name),
        fail("http://a\xC2\xAD\xD7\x90/", ParseError::invalid_international_domain_name),
        // Punycode labels that decode to nothing but ASCII are not valid A-labels.
        fail("http://xn--ls8h-/", ParseError::invalid_international_domain_name),
        fail("http://xn--xn--/", ParseError::invalid_international_domain_name),
        ok("http://xn--ls8h/", "http://xn--ls8h/"),
    });
}

TEST(UrlHost, Ipv4) {
    check_cases({
        ok("http://192.168.0.1/", "http://192.168.0.1/"),
        ok("http://192.0x00A80001/", "http://192.168.0.1/"),
        ok("http://0300.0250.0000.0001/", "http://192.168.0.1/"),
        ok("http://0xc0.0xa8.0x0.0x1/", "http://192.168.0.1/"),
        ok("http://3232235521/", "http://192.168.0.1/"),
        ok("http://0xC0A80001/", "http://192.168.0.1/"),
        ok("http://030052000001/", "http://192.168.0.1/"),
        ok("http://192.168.1/", "http://192.168.0.1/"),
        ok("http://192.11010049/", "http://192.168.0.1/"),
        ok("http://127.1/", "http://127.0.0.1/"),
        ok("http://0x7f.1/", "http://127.0.0.1/"),
        ok("http://0/", "http://0.0.0.0/"),
        ok("http://%30/", "http://0.0.0.0/"),
        ok("http://0x/", "http://0.0.0.0/"),
        ok("http://0X/", "http://0.0.0.0/"),
        ok("http://00/", "http://0.0.0.0/"),
        ok("http://0xffffffff/", "http://255.255.255.255/"),
        ok("http://4294967295/", "http://255.255.255.255/"),
        ok("http://1.2.3.4./", "http://1.2.3.4/"),
        ok("http://１９２.１６８.０.１/", "http://192.168.0.1/"),
        ok("http://1.2.3.4:8080/", "http://1.2.3.4:8080/"),
        ok("http://ab.0xz/", "http://ab.0xz/"),
        ok("http://1.2.3.4.example/", "http://1.2.3.4.example/"),
        ok("http://0x1g/", "http://0x1g/"),
        ok("sc://1.2/", "sc://1.2/"),
        ok("file://0x7f.1/x", "file://127.0.0.1/x"),
        fail("http://4294967296/", ParseError::invalid_ipv4_address),
        fail("http://0xffffffff1/", ParseError::invalid_ipv4_address),
        fail("http://256.256.256.256/", ParseError::invalid_ipv4_address),
        fail("http://1.2.3.256/", ParseError::invalid_ipv4_address),
        fail("http://1.2.3.4.5/", ParseError::invalid_ipv4_address),
        fail("http://1.2.3.09/", ParseError::invalid_ipv4_address),
        fail("http://09/", ParseError::invalid_ipv4_address),
        fail("http://test.42/", ParseError::invalid_ipv4_address),
        fail("http://example.255/", ParseError::invalid_ipv4_address),
        fail("http://foo.0x4/", ParseError::invalid_ipv4_address),
        fail("http://foo.09/", ParseError::invalid_ipv4_address),
        fail("http://0..0x300/", ParseError::invalid_ipv4_address),
        ok("http://1.2.3.4../", "http://1.2.3.4../"),  // does not end in a number
        fail("http://256.1.1/", ParseError::invalid_ipv4_address),
        fail("http://1.65536.1/", ParseError::invalid_ipv4_address),
        fail("http://1.1.65536/", ParseError::invalid_ipv4_address),
        fail("http://99999999999999999999/", ParseError::invalid_ipv4_address),
    });
}

TEST(UrlHost, Ipv6) {
    check_cases({
        ok("http://[::1]/", "http://[::1]/"),
        ok("http://[0:0::1]/", "http://[::1]/"),
        ok("http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"),
        ok("http://[::]/", "http://[::]/"),
        ok("http://[0:0:0:0:0:0:0:0]/", "http://[::]/"),
        ok("http://[1:0::]/", "http://[1::]/"),
        ok("http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"),
        ok("http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"),
        ok("http://[0:1:0:1:0:1:0:1]/", "http://[0:1:0:1:0:1:0:1]/"),
        ok("http://[1:0:1:0:1:0:1:0]/", "http://[1:0:1:0:1:0:1:0]/"),
        ok("http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"),
        ok("http://[0001:0002:000a:00ff::]/", "http://[1:2:a:ff::]/"),
        ok("http://[::127.0.0.1]/", "http://[::7f00:1]/"),
        ok("http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"),
        ok("http://[0:0:0:0:0:ffff:1.2.3.4]/", "http://[::ffff:102:304]/"),
        ok("http://[::1]:8080/", "http://[::1]:8080/"),
        ok("http://[::1]:80/", "http://[::1]/"),
        ok("sc://[::1]/", "sc://[::1]/"),
        ok("file://[::1]/x", "file://[::1]/x"),
        fail("http://[::1/", ParseError::invalid_ipv6_address),
        fail("http://[::1]x/", ParseError::invalid_ipv6_address),
        fail("http://[]/", ParseError::invalid_ipv6_address),
        fail("http://[:]/", ParseError::invalid_ipv6_address),
        fail("http://[:1]/", ParseError::invalid_ipv6_address),
        fail("http://[1:]/", ParseError::invalid_ipv6_address),
        fail("http://[1::2::3]/", ParseError::invalid_ipv6_address),
        fail("http://[1:2:3:4:5:6:7:8:9]/", ParseError::invalid_ipv6_address),
        fail("http://[1:2:3:4:5:6:7]/", ParseError::invalid_ipv6_address),
        fail("http://[12345::]/", ParseError::invalid_ipv6_address),
        fail("http://[::1.2.3.]/", ParseError::invalid_ipv6_address),
        fail("http://[::1.2.3]/", ParseError::invalid_ipv6_address),
        fail("http://[::1.2.3.4.5]/", ParseError::invalid_ipv6_address),
        fail("http://[::1.2.3.256]/", ParseError::invalid_ipv6_address),
        fail("http://[::1.2.3.04]/", ParseError::invalid_ipv6_address),
        fail("http://[1:2:3:4:5:6:7:1.2.3.4]/", ParseError::invalid_ipv6_address),
        fail("http://[::g]/", ParseError::invalid_ipv6_address),
        fail("http://[%3A%3A1]/", ParseError::invalid_ipv6_address),
        fail("sc://[x]/", ParseError::invalid_ipv6_address),
    });
}

TEST(UrlHost, OpaqueHosts) {
    check_cases({
        ok("sc://EXAMPLE/", "sc://EXAMPLE/"),
        ok("sc://ex%41mple/", "sc://ex%41mple/"),
        ok("sc://münchen/", "sc://m%C3%BCnchen/"),
        ok("sc://a%/", "sc://a%/"),
        ok("sc://a!$&'()*+,;=b/", "sc://a!$&'()*+,;=b/"),
        ok("sc://xn--/", "sc://xn--/"),
        ok("sc://1.2.3.4.5/", "sc://1.2.3.4.5/"),
        ok("sc://", "sc://"),
        ok("sc:///", "sc:///"),
        ok("sc://?q", "sc://?q"),
        fail("sc://a b/", ParseError::invalid_domain_character),
        fail("sc://a<b/", ParseError::invalid_domain_character),
        fail("sc://a^b/", ParseError::invalid_domain_character),
        fail("sc://a\\b/", ParseError::invalid_domain_character),
        fail("sc://:/", ParseError::empty_host),
    });
}

TEST(UrlHost, HostKinds) {
    struct Case {
        std::string_view input;
        HostKind kind;
        std::string_view host;
    };
    const Case cases[] = {
        {"https://example.com/", HostKind::domain, "example.com"},
        {"https://1.2.3.4/", HostKind::ipv4, "1.2.3.4"},
        {"https://[::1]/", HostKind::ipv6, "[::1]"},
        {"sc://Host/", HostKind::opaque, "Host"},
        {"sc:///x", HostKind::empty, ""},
        {"file:///x", HostKind::empty, ""},
        {"file://localhost/x", HostKind::empty, ""},
        {"file://server/x", HostKind::domain, "server"},
        {"sc:/x", HostKind::none, ""},
        {"mailto:a@b", HostKind::none, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->host_kind(), c.kind);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->has_host(), c.kind != HostKind::none);
    }
}

TEST(UrlHost, DomainToAscii) {
    EXPECT_EQ(*quillaret::url::domain_to_ascii("Example.COM"), "example.com");
    EXPECT_EQ(*quillaret::url::domain_to_ascii("münchen.de"), "xn--mnchen-3ya.de");
    EXPECT_EQ(*quillaret::url::domain_to_ascii("a..b."), "a..b.");
    EXPECT_EQ(*quillaret::url::domain_to_ascii("a_b"), "a_b");
    EXPECT_EQ(quillaret::url::domain_to_ascii("").error(),
              ParseError::invalid_international_domain_name);
    EXPECT_EQ(quillaret::url::domain_to_ascii("xn--").error(),
              ParseError::invalid_international_domain_name);
    // beStrict: STD3 rules and DNS lengths apply.
    EXPECT_EQ(*quillaret::url::domain_to_ascii("münchen.de", true), "xn--mnchen-3ya.de");
    EXPECT_FALSE(quillaret::url::domain_to_ascii("a_b", true));
    EXPECT_FALSE(quillaret::url::domain_to_ascii("a..b", true));
    EXPECT_FALSE(quillaret::url::domain_to_ascii(std::string(64, 'a') + ".example", true));
    EXPECT_TRUE(quillaret::url::domain_to_ascii(std::string(64, 'a') + ".example", false));
}

TEST(UrlHost, IdnaFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                const auto url = Url::parse("https://bücher-" + std::to_string(i) + ".example/");
                if (!url || url->host().substr(0, 4) != "xn--") ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

// ---------------------------------------------------------------------------------------------
// Schemes without special handling and the file scheme

TEST(UrlParse, OpaquePaths) {
    check_cases({
        ok("mailto:Joe@Example.COM?subject=Hi there", "mailto:Joe@Example.COM?subject=Hi%20there"),
        ok("MAILTO:someone@example.com", "mailto:someone@example.com"),
        ok("tel:+49 30 1234567", "tel:+49 30 1234567"),
        ok("TEL:+49-30-1234567", "tel:+49-30-1234567"),
        ok("data:text/plain,hello world", "data:text/plain,hello world"),
        ok("data:text/html,<p>Hi \"you\"</p>", "data:text/html,<p>Hi \"you\"</p>"),
        ok("data:,A%20brief%20note", "data:,A%20brief%20note"),
        ok("data:text/plain;base64,SGVsbG8=", "data:text/plain;base64,SGVsbG8="),
        ok("data:ä\x01x", "data:%C3%A4%01x"),
        ok("javascript:alert(1)", "javascript:alert(1)"),
        ok("javascript:void(0) ", "javascript:void(0)"),
        ok("about:blank", "about:blank"),
        ok("About:Blank", "about:Blank"),
        ok("about:blank#top", "about:blank#top"),
        ok("blob:https://app.quillaret.example/550e8400-e29b-41d4-a716-446655440000",
           "blob:https://app.quillaret.example/550e8400-e29b-41d4-a716-446655440000"),
        ok("sc:", "sc:"),
        ok("sc:\\\\x\\y", "sc:\\\\x\\y"),
        // Only the one space right before the query or fragment is encoded; an opaque path has no
        // path percent-encode set, so "^" stays.
        ok("sc:a b ?c d #e f", "sc:a b%20?c%20d%20#e%20f"),
        ok("sc:a  #f", "sc:a %20#f"),
        ok("data:text/html,x ?", "data:text/html,x%20?"),
        ok("mailto: ?subject=x", "mailto:%20?subject=x"),
        ok("sc:a ^b", "sc:a ^b"),
        ok("urn:isbn:0451450523", "urn:isbn:0451450523"),
    });
    const auto mailto = Url::parse("mailto:a@b.example?subject=x");
    ASSERT_TRUE(mailto);
    EXPECT_TRUE(mailto->has_opaque_path());
    EXPECT_EQ(mailto->path(), "a@b.example");
    EXPECT_TRUE(mailto->path_segments().empty());
    EXPECT_EQ(mailto->query(), "subject=x");
    EXPECT_FALSE(mailto->has_host());
}

TEST(UrlParse, FileScheme) {
    check_cases({
        ok("file:///etc/passwd", "file:///etc/passwd"),
        ok("file:/etc/passwd", "file:///etc/passwd"),
        ok("file:etc/passwd", "file:///etc/passwd"),
        ok("FILE://LOCALHOST/x", "file:///x"),
        ok("file://localhost", "file:///"),
        ok("file://server/share/x", "file://server/share/x"),
        ok("file://SERVER/x", "file://server/x"),
        ok("file:", "file:///"),
        ok("file:?q", "file:///?q"),
        ok("file:#f", "file:///#f"),
        ok("file://", "file:///"),
        ok("file:///", "file:///"),
        ok("file:////x", "file:////x"),
        ok("file:c:\\foo\\bar.html", "file:///c:/foo/bar.html"),
        ok("file:/C|/", "file:///C:/"),
        ok("file://C|/x", "file:///C:/x"),
        ok("file://C:/x", "file:///C:/x"),
        ok("file:///C:/../..", "file:///C:/"),
        ok("file:///C:/a/../../b", "file:///C:/b"),
        ok("file:///C|", "file:///C:"),
        ok("file:///c:/x/../y", "file:///c:/y"),
        ok("file:///a/C:/x", "file:///a/C:/x"),
        ok("file:///a/C|/x", "file:///a/C|/x"),
        ok("file:\\\\server\\share", "file://server/share"),
        ok("file://ü.example/", "file://xn--tda.example/"),
        ok("file:///a b/ä", "file:///a%20b/%C3%A4"),
        fail("file://a b/", ParseError::invalid_domain_character),
        fail("file://user@host/", ParseError::invalid_domain_character),
        fail("file://[::1/", ParseError::invalid_ipv6_address),
        // Against a file base.
        ok("x", "file:///a/b", "file:///a/x"),
        ok("?q", "file:///a/b?old", "file:///a/b?q"),
        ok("#f", "file:///a/b?old", "file:///a/b?old#f"),
        ok("", "file:///a/b?q#f", "file:///a/b?q"),
        ok("/x", "file://host/a/b", "file://host/x"),
        ok("//other/x", "file://host/a/b", "file://other/x"),
        ok("C|/foo", "file:///tmp/x", "file:///C:/foo"),
        ok("C|", "file://host/dir/file", "file://host/C:"),
        ok("/C|/x", "file://host/a", "file://host/C:/x"),
        ok("/x", "file:///C:/a/b", "file:///C:/x"),
        ok("/..", "file:///C:/a", "file:///C:/"),
        ok("..", "file:///C:/", "file:///C:/"),
        ok("\\\\server\\x", "file:///C:/a", "file://server/x"),
        ok("file:x", "file:///a/b", "file:///a/x"),
        ok("file:", "file:///a/b?q#f", "file:///a/b?q"),
        ok("file:/x", "file:///C:/a", "file:///C:/x"),
        ok("x", "file:///C:", "file:///C:/x"),
        // Only a two-code-point segment is a drive letter (ada 2.9.2 looks at two bytes only).
        ok("file:///x:./../y", "file:///y"),
        ok("file:///x:C/../y", "file:///y"),
        ok("file:/C::65536/%2e%2E//", "file:////"),
        ok("file:///C:/../y", "file:///C:/y"),
    });
}

// ---------------------------------------------------------------------------------------------
// Components and accessors

TEST(UrlAccessors, AllComponents) {
    const auto url = Url::parse("HTTPS://User:Pa%20ss@Example.COM:8443/a/b%20c/?x=1&y=2#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://User:Pa%20ss@example.com:8443/a/b%20c/?x=1&y=2#frag");
    EXPECT_EQ(url->str(), url->href());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_TRUE(url->is_special());
    EXPECT_EQ(url->username(), "User");
    EXPECT_EQ(url->password(), "Pa%20ss");
    EXPECT_TRUE(url->has_host());
    EXPECT_EQ(url->host_kind(), HostKind::domain);
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->port_or_default(), 8443);
    EXPECT_FALSE(url->has_opaque_path());
    EXPECT_EQ(url->path(), "/a/b%20c/");
    EXPECT_EQ(url->path_segments(), (std::vector<std::string_view>{"a", "b%20c", ""}));
    EXPECT_TRUE(url->has_query());
    EXPECT_EQ(url->query(), "x=1&y=2");
    EXPECT_TRUE(url->has_fragment());
    EXPECT_EQ(url->fragment(), "frag");
}

TEST(UrlAccessors, AbsentComponents) {
    const auto url = Url::parse("http://example.com");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->username(), "");
    EXPECT_EQ(url->password(), "");
    EXPECT_EQ(url->port(), std::nullopt);
    EXPECT_EQ(url->port_or_default(), 80);
    EXPECT_EQ(url->path(), "/");
    EXPECT_FALSE(url->has_query());
    EXPECT_EQ(url->query(), "");
    EXPECT_FALSE(url->has_fragment());
    EXPECT_EQ(url->fragment(), "");

    const auto empty = Url::parse("http://example.com/?#");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->has_query());
    EXPECT_EQ(empty->query(), "");
    EXPECT_TRUE(empty->has_fragment());
    EXPECT_EQ(empty->fragment(), "");

    const auto user_only = Url::parse("http://user@example.com/");
    ASSERT_TRUE(user_only);
    EXPECT_EQ(user_only->username(), "user");
    EXPECT_EQ(user_only->password(), "");
    const auto password_only = Url::parse("http://:secret@example.com/");
    ASSERT_TRUE(password_only);
    EXPECT_EQ(password_only->username(), "");
    EXPECT_EQ(password_only->password(), "secret");
}

TEST(UrlAccessors, PortOrDefault) {
    struct Case {
        std::string_view input;
        std::optional<std::uint16_t> port;
        std::optional<std::uint16_t> port_or_default;
    };
    const Case cases[] = {
        {"http://h/", std::nullopt, 80},       {"https://h/", std::nullopt, 443},
        {"ws://h/", std::nullopt, 80},         {"wss://h/", std::nullopt, 443},
        {"ftp://h/", std::nullopt, 21},        {"file:///x", std::nullopt, std::nullopt},
        {"sc://h/", std::nullopt, std::nullopt}, {"sc://h:80/", 80, 80},
        {"https://h:80/", 80, 80},             {"http://h:0/", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->port_or_default(), c.port_or_default);
    }
}

TEST(UrlAccessors, PathSegments) {
    // Fall-back file names walk these segments.
    struct Case {
        std::string_view input;
        std::vector<std::string_view> segments;
    };
    const std::vector<Case> cases = {
        {"https://h/files/Report%202024.pdf?q=1#f", {"files", "Report%202024.pdf"}},
        {"https://h/files/Report 2024.pdf", {"files", "Report%202024.pdf"}},
        {"https://h/dir/", {"dir", ""}},
        {"https://h/", {""}},
        {"https://h", {""}},
        {"https://h//", {"", ""}},
        {"https://h/a/b/..", {"a", ""}},
        {"https://h/a/b/...", {"a", "b", "..."}},
        {"sc://h", {}},
        {"sc://h/", {""}},
        {"sc:/.//x", {"", "x"}},
        {"data:text/plain,x", {}},
        {"mailto:x@y", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->path_segments(), c.segments);
    }
}

TEST(UrlAccessors, PathOfUrlWithDotPrefix) {
    const auto url = Url::parse("web+demo:/.//not-a-host/?q#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "web+demo:/.//not-a-host/?q#f");
    EXPECT_EQ(url->path(), "//not-a-host/");
    EXPECT_FALSE(url->has_host());
    EXPECT_EQ(url->query(), "q");
    EXPECT_EQ(url->fragment(), "f");
}

TEST(UrlAccessors, ValueSemantics) {
    auto a = Url::parse("https://example.com/a?b#c");
    ASSERT_TRUE(a);
    Url copy = *a;
    Url moved = std::move(*a);
    EXPECT_EQ(copy, moved);
    EXPECT_EQ(copy.path(), "/a");
    EXPECT_EQ(moved.fragment(), "c");
    const auto other = Url::parse("https://example.com/a?b");
    ASSERT_TRUE(other);
    EXPECT_FALSE(copy == *other);
}

// ---------------------------------------------------------------------------------------------
// Origins

TEST(UrlOrigin, Serialisation) {
    struct Case {
        std::string_view input;
        std::string_view origin;
    };
    const Case cases[] = {
        {"https://user:pass@Example.com:443/x?y#z", "https://example.com"},
        {"https://example.com:8443/x", "https://example.com:8443"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"http://127.0.0.1/", "http://127.0.0.1"},
        {"ws://example.com/", "ws://example.com"},
        {"ftp://example.com/", "ftp://example.com"},
        {"blob:https://app.quillaret.example/uuid", "https://app.quillaret.example"},
        {"blob:http://example.com:8080/uuid", "http://example.com:8080"},
        {"blob:ftp://example.com/uuid", "null"},
        {"blob:null/uuid", "null"},
        {"blob:", "null"},
        {"file:///x", "null"},
        {"data:text/plain,x", "null"},
        {"about:blank", "null"},
        {"app://localhost/index.html", "null"},
        {"quillaret://open", "null"},
        {"mailto:x@y", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->origin(), c.origin);
        EXPECT_EQ(url->has_opaque_origin(), c.origin == "null");
    }
}

TEST(UrlOrigin, SameOrigin) {
    const auto same = [](std::string_view a, std::string_view b) {
        const auto ua = Url::parse(a);
        const auto ub = Url::parse(b);
        EXPECT_TRUE(ua && ub);
        return ua->same_origin(*ub);
    };
    EXPECT_TRUE(same("https://app.quillaret.example/a", "https://APP.quillaret.example:443/b?c"));
    EXPECT_TRUE(same("https://u:p@app.quillaret.example/", "https://app.quillaret.example/#x"));
    EXPECT_FALSE(same("https://app.quillaret.example/", "http://app.quillaret.example/"));
    EXPECT_FALSE(same("https://app.quillaret.example/", "https://app.quillaret.example:8443/"));
    EXPECT_FALSE(same("https://app.quillaret.example/", "https://app.quillaret.example./"));
    EXPECT_FALSE(same("https://app.quillaret.example/", "https://x.app.quillaret.example/"));
    EXPECT_TRUE(same("blob:https://app.quillaret.example/u", "https://app.quillaret.example/"));
    // Opaque origins are never the same, not even a URL's with its own.
    EXPECT_FALSE(same("data:x", "data:x"));
    EXPECT_FALSE(same("file:///x", "file:///x"));
    EXPECT_FALSE(same("https://a.example/", "data:x"));
}

// ---------------------------------------------------------------------------------------------
// Setters

Url must_parse(std::string_view input) {
    auto url = Url::parse(input);
    EXPECT_TRUE(url) << input;
    return url ? std::move(*url) : Url{};
}

void expect_consistent(const Url& url) {
    // What a setter leaves parses again to the same serialisation, with the same components.
    const auto again = Url::parse(url.href());
    ASSERT_TRUE(again) << url.href();
    EXPECT_EQ(again->href(), url.href());
    EXPECT_EQ(again->path(), url.path());
    EXPECT_EQ(again->has_query(), url.has_query());
    EXPECT_EQ(again->query(), url.query());
    EXPECT_EQ(again->has_fragment(), url.has_fragment());
    EXPECT_EQ(again->fragment(), url.fragment());
    EXPECT_EQ(again->host(), url.host());
    EXPECT_EQ(again->port(), url.port());
}

TEST(UrlSetters, SetPath) {
    struct Case {
        std::string_view url;
        std::string_view path;
        std::string_view href;
    };
    const Case cases[] = {
        {"https://h/a?q#f", "/x y", "https://h/x%20y?q#f"},
        {"https://h/a?q#f", "b", "https://h/b?q#f"},
        {"https://h/a", "a?b#c", "https://h/a%3Fb%23c"},
        {"https://h/a", "", "https://h/"},
        {"https://h/a", "/../..", "https://h/"},
        {"https://h/a", "\\x\\y", "https://h/x/y"},
        {"https://h/a", "/a/./b/../c", "https://h/a/c"},
        {"https://u:p@h:8443/a?q", "/authentication/login/", "https://u:p@h:8443/authentication/login/?q"},
        {"https://h/a", "/ä", "https://h/%C3%A4"},
        {"https://h/a", "/a\tb\nc", "https://h/abc"},
        {"sc://h/x", "", "sc://h"},
        {"sc://h/x", "y", "sc://h/y"},
        {"sc://h/x", "\\y", "sc://h/\\y"},
        {"sc:/x", "", "sc:/"},
        {"sc:/x", "//y", "sc:/.//y"},
        {"sc:/.//x?q", "/y", "sc:/y?q"},
        {"file:///a", "C|/x", "file:///C:/x"},
        {"file:///a", "/C:/../..", "file:///C:/"},
        {"mailto:x@y", "z", "mailto:x@y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " <- " + std::string(c.path));
        Url url = must_parse(c.url);
        url.set_path(c.path);
        EXPECT_EQ(url.href(), c.href);
        expect_consistent(url);
    }
}

TEST(UrlSetters, SetQuery) {
    struct Case {
        std::string_view url;
        std::optional<std::string_view> query;
        std::string_view href;
    };
    const Case cases[] = {
        {"https://h/a", "x=1", "https://h/a?x=1"},
        {"https://h/a?old#f", "x=1", "https://h/a?x=1#f"},
        {"https://h/a?old#f", std::nullopt, "https://h/a#f"},
        {"https://h/a?old", "", "https://h/a?"},
        {"https://h/a", std::nullopt, "https://h/a"},
        {"https://h/a", "a b'#c", "https://h/a?a%20b%27%23c"},
        {"sc://h/a", "a b'#c", "sc://h/a?a%20b'%23c"},
        {"https://h/a", "path=%2Freports%3Fx%3D1", "https://h/a?path=%2Freports%3Fx%3D1"},
        {"https://h/a", "?x", "https://h/a??x"},
        {"data:a b  ?q", std::nullopt, "data:a b %20"},
        {"data:a b  ?q#f", std::nullopt, "data:a b %20#f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        Url url = must_parse(c.url);
        url.set_query(c.query);
        EXPECT_EQ(url.href(), c.href);
        EXPECT_EQ(url.has_query(), c.query.has_value());
        expect_consistent(url);
    }
}

TEST(UrlSetters, SetFragment) {
    struct Case {
        std::string_view url;
        std::optional<std::string_view> fragment;
        std::string_view href;
    };
    const Case cases[] = {
        {"https://h/a?q", "x", "https://h/a?q#x"},
        {"https://h/a?q#old", std::nullopt, "https://h/a?q"},
        {"https://h/a#old", "", "https://h/a#"},
        {"https://h/a", "a b`#", "https://h/a#a%20b%60#"},
        {"data:a b  #f", std::nullopt, "data:a b %20"},
        {"data:a b  ?q#f", std::nullopt, "data:a b %20?q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        Url url = must_parse(c.url);
        url.set_fragment(c.fragment);
        EXPECT_EQ(url.href(), c.href);
        expect_consistent(url);
    }
}

TEST(UrlSetters, OwnComponentsAsInput) {
    Url url = must_parse("https://h/a%20b/c?x=1#frag");
    url.set_path(url.path());
    url.set_query(url.query());
    url.set_fragment(url.fragment());
    EXPECT_EQ(url.href(), "https://h/a%20b/c?x=1#frag");
    url.set_fragment(url.path());
    EXPECT_EQ(url.href(), "https://h/a%20b/c?x=1#/a%20b/c");
    url.set_query(url.fragment());
    EXPECT_EQ(url.href(), "https://h/a%20b/c?/a%20b/c#/a%20b/c");
    url.set_path(url.query());
    EXPECT_EQ(url.href(), "https://h/a%20b/c?/a%20b/c#/a%20b/c");
    url.set_path(url.href());
    EXPECT_EQ(url.path(), "/https://h/a%20b/c%3F/a%20b/c%23/a%20b/c");
    expect_consistent(url);
}

TEST(UrlSetters, CombinedAsTheDeepLinkMappingUsesThem) {
    // Deep links: the origin with the link's path and query, no fragment.
    Url target = must_parse("https://app.quillaret.example");
    target.set_path("/reports/2024");
    target.set_query("range=month");
    target.set_fragment(std::nullopt);
    EXPECT_EQ(target.href(), "https://app.quillaret.example/reports/2024?range=month");
    target.set_query(std::nullopt);
    EXPECT_EQ(target.href(), "https://app.quillaret.example/reports/2024");
    target.set_path("/");
    EXPECT_EQ(target.href(), "https://app.quillaret.example/");
    expect_consistent(target);
}

// ---------------------------------------------------------------------------------------------
// Form decoding and percent-decoding

TEST(UrlForm, ParseFormUrlencoded) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string_view query;
        Pairs pairs;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"%2B=%20", {{"+", " "}}},
        {"&&a&", {{"a", ""}}},
        {"a", {{"a", ""}}},
        {"a=", {{"a", ""}}},
        {"=x", {{"", "x"}}},
        {"=", {{"", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"path=%2Freports%3Fx%3D1&path=/second", {{"path", "/reports?x=1"}, {"path", "/second"}}},
        {"output=PDF&Output=pdf", {{"output", "PDF"}, {"Output", "pdf"}}},
        {"out%70ut=pd%66", {{"output", "pdf"}}},
        {"output=pdf+", {{"output", "pdf "}}},
        {"%FF=1", {{"\xEF\xBF\xBD", "1"}}},
        {"%E2%82=x", {{"\xEF\xBF\xBD", "x"}}},
        {"%zz=%4", {{"%zz", "%4"}}},
        {"%C3%A4=%e2%98%95", {{"\xC3\xA4", "\xE2\x98\x95"}}},
        {"a=%26&b=%3D", {{"a", "&"}, {"b", "="}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query));
        EXPECT_EQ(quillaret::url::parse_form_urlencoded(c.query), c.pairs);
    }
}

TEST(UrlForm, PercentDecode) {
    EXPECT_EQ(quillaret::url::percent_decode("%41%4a%4A%zz%4"), "AJJ%zz%4");
    EXPECT_EQ(quillaret::url::percent_decode("a+b%2Bc"), "a+b+c");
    EXPECT_EQ(quillaret::url::percent_decode("%"), "%");
    EXPECT_EQ(quillaret::url::percent_decode("%%41"), "%A");
    EXPECT_EQ(quillaret::url::percent_decode("%00%ff"), std::string("\0\xff", 2));
    EXPECT_EQ(quillaret::url::percent_decode(""), "");
}

TEST(UrlErrors, Descriptions) {
    EXPECT_EQ(describe(ParseError::relative_url_without_base), "relative URL without a base");
    EXPECT_EQ(describe(ParseError::relative_url_with_cannot_be_a_base_base),
              "relative URL with a cannot-be-a-base base");
    EXPECT_EQ(describe(ParseError::empty_host), "empty host");
    EXPECT_EQ(describe(ParseError::invalid_international_domain_name),
              "invalid international domain name");
    EXPECT_EQ(describe(ParseError::invalid_port_number), "invalid port number");
    EXPECT_EQ(describe(ParseError::invalid_ipv4_address), "invalid IPv4 address");
    EXPECT_EQ(describe(ParseError::invalid_ipv6_address), "invalid IPv6 address");
    EXPECT_EQ(describe(ParseError::invalid_domain_character), "invalid domain character");
}

// ---------------------------------------------------------------------------------------------
// Edge cases the Parts depend on

TEST(UrlParts, NavigationPolicyHosts) {
    // Navigation policy: upper-case hosts are lower-cased; a trailing dot or a sub-domain is another
    // host; any port keeps the host.
    EXPECT_EQ(must_parse("HTTPS://APP.Quillaret.EXAMPLE/x").host(), "app.quillaret.example");
    EXPECT_EQ(must_parse("http://api.quillaret.example:8080/").host(), "api.quillaret.example");
    EXPECT_EQ(must_parse("https://app.quillaret.example./").host(), "app.quillaret.example.");
    EXPECT_EQ(must_parse("https://x.app.quillaret.example/").host(), "x.app.quillaret.example");
    EXPECT_EQ(must_parse("ftp://app.quillaret.example/").host(), "app.quillaret.example");
    EXPECT_EQ(must_parse("ws://app.quillaret.example/").scheme(), "ws");
    EXPECT_EQ(must_parse("app://localhost/titlebar.html").host(), "localhost");
    EXPECT_EQ(must_parse("APP://LocalHost/").host(), "LocalHost");  // not special: as written
    EXPECT_EQ(must_parse("https://LOGIN.MicrosoftOnline.com/common/oauth2").host(),
              "login.microsoftonline.com");
}

TEST(UrlParts, DeepLinks) {
    // Deep links: the own scheme is not special: the host stays as written and may be absent or
    // empty; the path may be empty.
    struct Case {
        std::string_view input;
        bool has_host;
        std::string_view host;
        std::string_view path;
        std::optional<std::string_view> query;
    };
    const std::vector<Case> cases = {
        {"quillaret://open?path=/reports", true, "open", "", "path=/reports"},
        {"QUILLARET://open?path=/reports", true, "open", "", "path=/reports"},
        {"quillaret://OPEN/x", true, "OPEN", "/x", std::nullopt},
        {"quillaret://Reports", true, "Reports", "", std::nullopt},
        {"quillaret://reports/", true, "reports", "/", std::nullopt},
        {"quillaret://reports/week/2", true, "reports", "/week/2", std::nullopt},
        {"quillaret:///reports/week?x=1#frag", true, "", "/reports/week", "x=1"},
        {"quillaret:////evil.example/x?y", true, "", "//evil.example/x", "y"},
        {"quillaret://?q=1", true, "", "", "q=1"},
        {"quillaret:/reports", false, "", "/reports", std::nullopt},
        {"quillaret:reports", false, "", "reports", std::nullopt},
        {"quillaret://auth?code=1", true, "auth", "", "code=1"},
        {"quillaret://open?", true, "open", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme(), "quillaret");
        EXPECT_EQ(url->has_host(), c.has_host);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->has_query(), c.query.has_value());
        if (c.query) {
            EXPECT_EQ(url->query(), *c.query);
        }
    }
}

TEST(UrlParts, DeepLinkOpenPathResolution) {
    // Deep links with host open: a path value resolved against the origin; it must stay on it.
    const Url origin = must_parse("https://app.quillaret.example/");
    struct Case {
        std::string_view reference;
        std::string_view href;
        bool same_origin;
    };
    const Case cases[] = {
        {"/reports?range=week#top", "https://app.quillaret.example/reports?range=week#top", true},
        {"/a/../b", "https://app.quillaret.example/b", true},
        {"/\\evil.example/", "https://evil.example/", false},
        {"//evil.example/", "https://evil.example/", false},
        {"/%2F%2Fevil.example", "https://app.quillaret.example/%2F%2Fevil.example", true},
        {"/ x", "https://app.quillaret.example/%20x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reference));
        const auto url = Url::parse(c.reference, &origin);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->same_origin(origin), c.same_origin);
    }
}

TEST(UrlParts, ApiDocumentQuery) {
    // API document links: upper-case scheme and host pass; the marker is found among decoded pairs.
    const auto url = Url::parse("HTTPS://API.QUILLARET.EXAMPLE:8443/v1/reports/7?output=pdf&lang=de");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "api.quillaret.example");
    EXPECT_EQ(url->port(), 8443);
    const auto pairs = quillaret::url::parse_form_urlencoded(url->query());
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"output", "pdf"}));
}

}  // namespace
