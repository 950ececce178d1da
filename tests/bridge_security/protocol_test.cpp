// The bridge's wire form: lengths, nesting, whole texts and the scripts' shape, without a display.
#include <gtest/gtest.h>

#include "platform/gtk/bridge_protocol.hpp"

using namespace quillaret::platform::gtk;

namespace {

struct LengthCase {
    const char* name;
    std::string utf8;
    std::size_t units;
};

TEST(BridgeWire, Utf16LengthCountsWhatThePageCounted) {
    const LengthCase cases[] = {
        {"empty", "", 0},
        {"ascii", "spike_log", 9},
        {"nul_inside", std::string("spike_log\0garbage", 17), 17},
        {"umlauts", "Grüße", 5},
        {"three_byte", "€–", 2},
        {"astral_counts_two", "a😀b", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_length(c.utf8), c.units) << c.name;
}

TEST(BridgeWire, NestingBeyondTheLimitIsFoundWithoutParsing) {
    const std::string deep_ok = std::string(bridge_max_depth, '[') + std::string(bridge_max_depth, ']');
    const std::string too_deep = std::string(bridge_max_depth + 1, '[');
    EXPECT_TRUE(json_depth_within(deep_ok, bridge_max_depth));
    EXPECT_FALSE(json_depth_within(too_deep, bridge_max_depth));
    EXPECT_FALSE(json_depth_within(std::string(16 * 1024 * 1024, '['), bridge_max_depth));
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    const std::string in_text = "{\"k\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}";
    EXPECT_TRUE(json_depth_within(in_text, 2));
    EXPECT_TRUE(json_depth_within("[[1],[2],{\"a\":[3]}]", 3));
    EXPECT_FALSE(json_depth_within("[[1],[2],{\"a\":[3]}]", 2));
}

TEST(BridgeWire, ArgumentsAreTakenWholeOrRefused) {
    const std::string large(200000, 'A');
    const std::string nul_text = std::string("{\"t\":\"a\\u0000b\"}");
    struct Case {
        const char* name;
        std::string text;
        std::size_t text_units;
        std::vector<LargeString> large;
        std::optional<std::string> error;  // none: decoded
    };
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
        auto decoded = decode_bridge_arguments("c", c.text, c.text_units, c.large);
        if (c.error) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().message, *c.error);
        } else {
            ASSERT_TRUE(decoded) << decoded.error().message;
        }
    }
    auto nul = decode_bridge_arguments("c", nul_text, nul_text.size(), {});
    ASSERT_TRUE(nul);
    EXPECT_EQ((*nul)["t"].get<std::string>(), std::string("a\0b", 3));
    auto joined = decode_bridge_arguments("c", R"({"filename":"a.pdf"})", 20, {{"dataBase64", large, 10, large.size()}});
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["filename"], "a.pdf");
    EXPECT_EQ((*joined)["dataBase64"].get<std::string>(), large);
}

TEST(BridgeWire, ScriptsKeepTheHandlerInTheBridgeWorld) {
    const std::string page = bridge_page_script();
    const std::string world = bridge_world_script();
    // The page's script never touches the message handler, nor knows any identity.
    EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
    EXPECT_EQ(page.find("identity"), std::string::npos);
    EXPECT_NE(page.find("\"__quillaretBridge\""), std::string::npos);
    EXPECT_NE(world.find("handlers.quillaretBridge"), std::string::npos);
    EXPECT_NE(world.find("__quillaretBridgeSetup"), std::string::npos);
    for (const std::string* script : {&page, &world}) {
        EXPECT_NE(script->find("window.top !== window"), std::string::npos);
        for (const char* placeholder : {"HANDLER", "GLOBAL", "SETUP", "ASK_LIMIT", "\"PART\"", "\"SEND\"",
                                        "\"REPLY\"", "\"FOREIGN\""}) {
            EXPECT_EQ(script->find(placeholder), std::string::npos) << placeholder;
        }
    }
    // The address is quoted as a string, whatever it holds.
    const std::string handed = bridge_identity_script("0123abcd", "https://a.example/\");alert(1);//\u2028");
    EXPECT_EQ(handed, "typeof globalThis.__quillaretBridgeSetup === \"function\" && "
                      "globalThis.__quillaretBridgeSetup(\"0123abcd\", "
                      "\"https://a.example/\\\");alert(1);//\\u2028\");");
}

}  // namespace
