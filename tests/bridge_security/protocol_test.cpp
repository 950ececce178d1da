// The bridge's wire form: lengths, nesting, whole texts and the scripts' shape, without a display.
#include <gtest/gtest.h>

#include "platform/bridge_protocol.hpp"

using namespace quillaret::platform;

namespace {

// One row: UTF-8 bytes and the number of UTF-16 code units utf16_length must report for them; name
// labels a failing row.
struct LengthCase {
    const char* name;
    std::string utf8;
    std::size_t units;
};

// Code points below U+10000 count one unit however many UTF-8 bytes they take, and a code point
// above counts two: "Grüße" is 7 bytes but 5 units, "€–" is 6 bytes but 2 units, "a😀b" is 6 bytes
// but 4 units. The nul_inside row is built with an explicit length of 17, so the NUL and the bytes
// after it stay in the string and each counts as one unit.
TEST(BridgeWire, Utf16LengthCountsWhatThePageCounted) {
    const LengthCase cases[] = {
        {"empty", "", 0},
        {"ascii", "spike_log", 9},
        {"nul_inside", std::string("spike_log\0garbage", 17), 17},
        {"umlauts", "Grüße", 5},
        {"three_byte", "€–", 2},
        {"astral_counts_two", "a😀b", 4},
    };
    // Streaming the row's name into the expectation tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(utf16_length(c.utf8), c.units) << c.name;
}

// json_depth_within is given text and a limit and reports whether bracket nesting stays within
// that limit.
TEST(BridgeWire, NestingBeyondTheLimitIsFoundWithoutParsing) {
    // Exactly bridge_max_depth levels, opened and then closed, must pass, so the limit itself is
    // allowed.
    const std::string deep_ok = std::string(bridge_max_depth, '[') + std::string(bridge_max_depth, ']');
    // One level more, left unclosed, must fail: the text need not be valid JSON for the depth to
    // be judged.
    const std::string too_deep = std::string(bridge_max_depth + 1, '[');
    EXPECT_TRUE(json_depth_within(deep_ok, bridge_max_depth));
    EXPECT_FALSE(json_depth_within(too_deep, bridge_max_depth));
    // Sixteen mebibytes of open brackets must be refused as well.
    EXPECT_FALSE(json_depth_within(std::string(16 * 1024 * 1024, '['), bridge_max_depth));
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    const std::string in_text = "{\"k\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}";
    // The object opens one level and everything after "k": is a string, so a limit of 2 holds. The
    // escaped quote must not end the string; if it did, the thousand braces after it would count
    // as nesting.
    EXPECT_TRUE(json_depth_within(in_text, 2));
    // The outer array, the object and the array inside it make three levels; sibling containers do
    // not add up, so a limit of 3 holds and a limit of 2 does not.
    EXPECT_TRUE(json_depth_within("[[1],[2],{\"a\":[3]}]", 3));
    EXPECT_FALSE(json_depth_within("[[1],[2],{\"a\":[3]}]", 2));
}

// decode_bridge_arguments takes the command name, the argument text, the text's length as the page
// stated it in UTF-16 units, and the large strings sent beside the text. In each LargeString the
// two numbers are checked against the key's and the value's own lengths: "dataBase64" is 10 units,
// and a value stated one unit longer than it is, or a key "k" stated as 2, is refused.
TEST(BridgeWire, ArgumentsAreTakenWholeOrRefused) {
    const std::string large(200000, 'A');
    const std::string nul_text = std::string("{\"t\":\"a\\u0000b\"}");
    struct Case {
        const char* name;
        std::string text;
        std::size_t text_units;
        std::vector<LargeString> large;
        // An absent error means the decode must succeed.
        std::optional<std::string> error;  // none: decoded
    };
    // Every length that disagrees with the text, whether of the text, a large key or a large
    // value, is reported with this one message.
    const std::string cut = "invalid args for command c: a text holds a lone surrogate";
    std::vector<Case> cases = {
        {"plain", R"({"a":[1,2],"b":"x"})", 19, {}, std::nullopt},
        {"escaped_nul_kept", nul_text, nul_text.size(), {}, std::nullopt},
        {"large_joins", R"({"filename":"a.pdf"})", 20, {{"dataBase64", large, 10, large.size()}}, std::nullopt},
        // A text shorter than the page said was cut on the way (at a lone surrogate).
        {"text_cut", R"({"a":"x"})", 12, {}, cut},
        {"large_cut", "{}", 2, {{"k", large, 1, large.size() + 1}}, cut},
        {"large_key_cut", "{}", 2, {{"k", large, 2, large.size()}}, cut},
        {"escaped_lone_surrogate", R"({"a":"\ud800x"})", 15, {}, cut},
        {"too_deep", std::string(16 * 1024, '['), 16 * 1024, {},
         "invalid args for command c: nested deeper than 128 levels"},
        {"not_json", "{nope", 5, {}, "invalid args for command c: not JSON text"},
        {"large_key_twice", R"({"k":"x"})", 9, {{"k", large, 1, large.size()}}, "invalid bridge call"},
        {"large_beside_array", "[1]", 3, {{"k", large, 1, large.size()}}, "invalid bridge call"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "c" is the command name that each error message repeats.
        auto decoded = decode_bridge_arguments("c", c.text, c.text_units, c.large);
        if (c.error) {
            ASSERT_FALSE(decoded);
            // The whole message text is compared, not just whether decoding failed.
            EXPECT_EQ(decoded.error().message, *c.error);
        } else {
            // On an unexpected failure the decoder's message is printed.
            ASSERT_TRUE(decoded) << decoded.error().message;
        }
    }
    auto nul = decode_bridge_arguments("c", nul_text, nul_text.size(), {});
    ASSERT_TRUE(nul);
    EXPECT_EQ((*nul)["t"].get<std::string>(), std::string("a\0b", 3));
    // The large value is joined into the decoded object under its own key, beside the keys that
    // came from the text.
    auto joined = decode_bridge_arguments("c", R"({"filename":"a.pdf"})", 20, {{"dataBase64", large, 10, large.size()}});
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["filename"], "a.pdf");
    EXPECT_EQ((*joined)["dataBase64"].get<std::string>(), large);
}

// Both scripts are built with 41, which they must carry as NAME_LIMIT.
TEST(BridgeWire, ScriptsKeepTheHandlerInTheBridgeWorld) {
    const std::string page = bridge_page_script(41);
    const std::string world = bridge_world_script(41);
    // The page's script never touches the message handler, nor knows any identity.
    EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
    EXPECT_EQ(page.find("identity"), std::string::npos);
    // The page script names "__quillaretBridge" only as a quoted string.
    EXPECT_NE(page.find("\"__quillaretBridge\""), std::string::npos);
    EXPECT_NE(world.find("handlers.quillaretBridge"), std::string::npos);
    EXPECT_NE(world.find("__quillaretBridgeSetup"), std::string::npos);
    // For each script: it checks whether it runs in the top window, it carries the limit, and none
    // of the template's tokens are left unreplaced.
    for (const std::string* script : {&page, &world}) {
        EXPECT_NE(script->find("window.top !== window"), std::string::npos);
        EXPECT_NE(script->find("NAME_LIMIT = 41;"), std::string::npos);
        for (const char* placeholder : {"HANDLER", "GLOBAL", "SETUP", "ASK_LIMIT", "NAME_MAX", "LARGE_MAX", "\"PART\"",
                                        "\"CALL\"", "\"REPLY\"", "\"FOREIGN\"", "\"TOO_LONG\""}) {
            EXPECT_EQ(script->find(placeholder), std::string::npos) << placeholder;
        }
    }
    // The address is quoted as a string, whatever it holds.
    const std::string handed = bridge_identity_script("0123abcd", "https://a.example/\");alert(1);//\u2028");
    EXPECT_EQ(handed, "typeof globalThis.__quillaretBridgeSetup === \"function\" && "
                      "globalThis.__quillaretBridgeSetup(\"0123abcd\", "
                      "\"https://a.example/\\\");alert(1);//\\u2028\");");
}

// The sender field every test message starts with: 64 characters, all 'a'.
const std::string identity(64, 'a');

// Builds a message by putting the identity in front of rest.
std::string message(std::string_view rest) { return identity + std::string(rest); }

// The identity is returned only when exactly 64 acceptable characters are followed by more text: a
// 'G' in the 64th place, or upper-case letters, make it refused, and so does an empty message.
TEST(BridgeWire, TheSenderIsReadFirstAndAlone) {
    EXPECT_EQ(bridge_message_identity(message("j")), identity);
    EXPECT_FALSE(bridge_message_identity(identity));  // nothing follows it
    EXPECT_FALSE(bridge_message_identity(std::string(63, 'a') + "Gj"));
    EXPECT_FALSE(bridge_message_identity(std::string(64, 'A') + "j"));
    EXPECT_FALSE(bridge_message_identity(""));
}

// After the identity a message has one kind letter (j, r or a), the origin up to a line break, and
// a line of space-separated numbers: the command name's length, the text's length, then one pair
// per large string. After that line come the name and the text. Name lengths are counted in UTF-16
// units, so "a😀" is stated as 3. Because the name is length-prefixed, a line break inside it is
// kept.
TEST(BridgeWire, MessagesAreSplitOrRefusedWithinBounds) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> error;  // none: read
        BridgeKind kind = BridgeKind::json;
        std::string command = {};
        std::string arguments = {};
        std::vector<std::size_t> large = {};
    };
    // The two fixed rejection texts that refused messages are compared against.
    const std::string foreign(bridge_foreign_message);
    const std::string too_long(bridge_name_too_long);
    const std::string huge_name(1 << 20, 'n');
    // name_too_long_stated and huge_name state more than the limit of 41. umlaut_name_over_limit
    // states 30 units but takes 60 bytes and is still reported too long. name_bytes_too_long is 40
    // bytes that are not valid UTF-8 and is refused as foreign. Also foreign: a name longer than
    // the rest of the message, an unknown kind, no line breaks, a large string with only one
    // number, a missing text length, a 16-digit or non-numeric number, a raw message with text,
    // and 65 extra pairs of numbers.
    std::vector<Case> cases = {
        {"json", message("jhttps://a.example\n9 2\nspike_log{}"), std::nullopt, BridgeKind::json, "spike_log", "{}"},
        {"raw", message("rnull\n4 0\nnoop"), std::nullopt, BridgeKind::raw, "noop", ""},
        {"ask", message("ahttps://a.example:8443\n4 0\nnoop"), std::nullopt, BridgeKind::ask, "noop", ""},
        {"large", message("jhttps://a.example\n4 2 1 70000\nnoop{}"), std::nullopt, BridgeKind::json, "noop", "{}",
         {1, 70000}},
        {"astral_name", message("jnull\n3 2\na\xF0\x9F\x98\x80{}"), std::nullopt, BridgeKind::json, "a\xF0\x9F\x98\x80", "{}"},
        {"name_with_line_break", message("jnull\n3 2\na\nb{}"), std::nullopt, BridgeKind::json, "a\nb", "{}"},
        {"name_too_long_stated", message("jnull\n42 2\n") + std::string(42, 'n') + "{}", too_long},
        {"huge_name", message("jnull\n1048576 2\n") + huge_name + "{}", too_long},
        {"name_bytes_too_long", message("jnull\n40 2\n") + std::string(40, '\xC3') + "{}", foreign},
        {"umlaut_name_over_limit", message("jnull\n30 2\n") + [] { std::string t; for (int i = 0; i < 30; ++i) t += "\xC3\xBC"; return t; }() + "{}", too_long},
        {"name_longer_than_message", message("jnull\n9 0\nnoop"), foreign},
        {"unknown_kind", message("xnull\n4 2\nnoop{}"), foreign},
        {"no_origin_line", message("jnull 4 2 noop{}"), foreign},
        {"odd_lengths", message("jnull\n4 2 1\nnoop{}"), foreign},
        {"no_text_length", message("jnull\n4\nnoop"), foreign},
        {"number_too_long", message("jnull\n4 1234567890123456\nnoop{}"), foreign},
        {"not_a_number", message("jnull\n4 x\nnoop{}"), foreign},
        {"raw_with_text", message("rnull\n4 2\nnoop{}"), foreign},
        {"too_many_strings", message("jnull\n4 2" + [] { std::string t; for (int i = 0; i < 130; ++i) t += " 1"; return t; }() + "\nnoop{}"), foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 41 is the command-name limit, the same as in the scripts above.
        auto read = read_bridge_message(c.text, 41);
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, *c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->kind, c.kind);
        EXPECT_EQ(read->command, c.command);
        EXPECT_EQ(read->text, c.arguments);
        // large_units keeps the stated numbers of the large-string pairs, in order.
        EXPECT_EQ(read->large_units, c.large);
    }
    // What is read points into the message: it is kept for as long as the reading is used.
    const std::string with_origin = message("ahttps://a.example:8443\n4 0\nnoop");
    auto origin = read_bridge_message(with_origin, 41);
    ASSERT_TRUE(origin);
    // The origin is everything between the kind letter and the line break, port included.
    EXPECT_EQ(origin->origin, "https://a.example:8443");
}

// bridge_admission_page returns the page it was given when the origin string equals that page
// URL's origin, and nullptr otherwise.
TEST(BridgeWire, OnlyTheDocumentsOwnOriginIsHeldAgainstTheAuthority) {
    struct Case {
        const char* name;
        const char* page;
        const char* origin;
        bool admitted;  // the page is held against the authority
    };
    // A default port such as 443 is dropped from the page's origin before comparing. The string
    // "null" is refused even where the page itself would match. A host that only begins with the
    // right host is refused, and so are an empty origin and data, blob and about:blank pages, even
    // when the origin string names the application.
    const Case cases[] = {
        {"same", "https://app.example/x?y#z", "https://app.example", true},
        {"port", "http://127.0.0.1:8080/app", "http://127.0.0.1:8080", true},
        {"default_port_dropped", "https://app.example:443/", "https://app.example", true},
        {"local_page", "app://localhost/titlebar.html", "app://localhost", true},
        {"ipv6", "http://[::1]:81/", "http://[::1]:81", true},
        {"sandboxed", "https://app.example/upload", "null", false},
        {"other_host", "https://app.example/", "https://evil.example", false},
        {"host_prefix", "https://app.example/", "https://app.example.evil", false},
        {"other_port", "http://127.0.0.1:8080/", "http://127.0.0.1:8081", false},
        {"other_scheme", "https://app.example/", "http://app.example", false},
        {"port_missing", "http://127.0.0.1:8080/", "http://127.0.0.1", false},
        {"data", "data:text/html,x", "null", false},
        {"blob_of_app", "blob:https://app.example/1234", "https://app.example", false},
        {"about_blank", "about:blank", "https://app.example", false},
        {"empty_origin", "https://app.example/", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every page address in the table must parse, or the row stops.
        auto page = quillaret::url::Url::parse(c.page);
        ASSERT_TRUE(page);
        const auto* held = bridge_admission_page(c.origin, &*page);
        EXPECT_EQ(held != nullptr, c.admitted);
        if (held != nullptr) {
            // The pointer returned is the page that was passed in.
            EXPECT_EQ(held, &*page);
        }
    }
    // With no page there is nothing to hold against the authority, so nullptr comes back.
    EXPECT_EQ(bridge_admission_page("https://app.example", nullptr), nullptr);
}

}  // namespace
