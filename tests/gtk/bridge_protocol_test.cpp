// The command bridge's wire form between the web view's script and the native side.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gtk/bridge_protocol.hpp"

using namespace quillaret::platform;
using namespace quillaret::platform::gtk;
using namespace std::chrono_literals;

// ---- the bridge's wire form

TEST(BridgeProtocol, ScriptHoldsNoSecretAndTokenScriptTargetsItsSetup) {
    std::string script = bridge_script();
    EXPECT_NE(script.find("handlers.quillaretBridge"), std::string::npos);
    EXPECT_NE(script.find("\"__quillaretBridge\""), std::string::npos);
    EXPECT_NE(script.find("\"__quillaretBridgeSetup\""), std::string::npos);
    EXPECT_NE(script.find("window.top !== window"), std::string::npos);
    EXPECT_EQ(script.find("HANDLER"), std::string::npos);
    EXPECT_EQ(script.find("GLOBAL"), std::string::npos);
    EXPECT_EQ(script, bridge_script()) << "the same script for every view";
    std::string token = bridge_token_script("0123abcd");
    EXPECT_EQ(token, "typeof window.__quillaretBridgeSetup === \"function\" && "
                     "window.__quillaretBridgeSetup(\"0123abcd\");");
}

namespace {
BridgeMessage message_of(std::optional<std::string> token, std::optional<std::string> command,
                         std::optional<std::string> kind, std::optional<std::string_view> args,
                         std::vector<std::pair<std::string, std::string>> large = {}) {
    return BridgeMessage{std::move(token), std::move(command), std::move(kind), args, std::move(large)};
}
}  // namespace

TEST(BridgeProtocol, DecodesJsonArguments) {
    BridgeMessage message = message_of("secret", "echo", "json", R"({"a":[1,2],"b":"x"})");
    auto call = decode_bridge_message(message);
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->token, "secret");
    EXPECT_EQ(call->command, "echo");
    ASSERT_TRUE(call->args);
    EXPECT_EQ((*call->args)["a"][1], 2);
    EXPECT_EQ((*call->args)["b"], "x");
}

TEST(BridgeProtocol, RawPayloadHasNoArguments) {
    BridgeMessage message = message_of("secret", "upload", "raw", std::nullopt);
    auto call = decode_bridge_message(message);
    ASSERT_TRUE(call);
    EXPECT_FALSE(call->args.has_value());
}

TEST(BridgeProtocol, RefusesMessagesWithoutToken) {
    auto missing = decode_bridge_message(message_of(std::nullopt, "echo", "json", "{}"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, bridge_foreign_message);
    EXPECT_FALSE(decode_bridge_message(message_of("", "echo", "json", "{}")));
}

TEST(BridgeProtocol, RefusesMalformedMessages) {
    EXPECT_FALSE(decode_bridge_message(message_of("t", std::nullopt, "json", "{}")));
    EXPECT_FALSE(decode_bridge_message(message_of("t", "echo", std::nullopt, "{}")));
    EXPECT_FALSE(decode_bridge_message(message_of("t", "echo", "other", "{}")));
    EXPECT_FALSE(decode_bridge_message(message_of("t", "echo", "json", std::nullopt)));
    auto bad = decode_bridge_message(message_of("t", "echo", "json", "{nope"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("echo"), std::string::npos);
}

TEST(BridgeProtocol, LargeStringsJoinTheArgumentObject) {
    std::string big(200000, 'A');
    auto call = decode_bridge_message(message_of("t", "save", "json", R"({"filename":"a.pdf"})", {{"dataBase64", big}}));
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ((*call->args)["filename"], "a.pdf");
    EXPECT_EQ((*call->args)["dataBase64"].get<std::string>().size(), big.size());
    // A key both in the text and beside it, or beside something that is no object, is refused.
    EXPECT_FALSE(decode_bridge_message(message_of("t", "save", "json", R"({"dataBase64":"x"})", {{"dataBase64", big}})));
    EXPECT_FALSE(decode_bridge_message(message_of("t", "save", "json", "[1]", {{"k", big}})));
}

TEST(BridgeProtocol, RepliesAreJsonEnvelopes) {
    auto ok = nlohmann::json::parse(encode_bridge_reply(true, {{"n", 1}}));
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(ok["value"]["n"], 1);
    auto refused = nlohmann::json::parse(encode_bridge_reply(false, "Command x not found"));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["value"], "Command x not found");
    // Text that is not UTF-8 does not make the answer fail.
    auto broken = nlohmann::json::parse(encode_bridge_reply(true, std::string("a\xff")));
    EXPECT_EQ(broken["value"], "a\xEF\xBF\xBD");
}
