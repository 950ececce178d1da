// The command bridge's wire form between the web view's script and the native side.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bridge_protocol.hpp"

using namespace quillaret::platform;
using namespace std::chrono_literals;

// ---- the bridge's wire form

TEST(BridgeProtocol, RepliesCarryTheirOutcomeBeforeTheValue) {
    const std::string ok = encode_bridge_reply(true, {{"n", 1}});
    EXPECT_EQ(ok.front(), '1');
    EXPECT_EQ(nlohmann::json::parse(ok.substr(1))["n"], 1);
    EXPECT_EQ(encode_bridge_reply(true, nullptr), "1null");
    const std::string refused = encode_bridge_reply(false, "Command x not found");
    EXPECT_EQ(refused, "0\"Command x not found\"");
    // Text that is not UTF-8 does not make the answer fail.
    const std::string broken = encode_bridge_reply(true, std::string("a\xff"));
    EXPECT_EQ(nlohmann::json::parse(broken.substr(1)), "a\xEF\xBF\xBD");
}
