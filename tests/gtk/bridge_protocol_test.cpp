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
