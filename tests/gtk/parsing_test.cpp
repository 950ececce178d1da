// The GTK backend's display-free parsers: menu accelerators and launch links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gtk/accelerator.hpp"
#include "platform/gtk/deep_links.hpp"

using namespace quillaret::platform;
using namespace quillaret::platform::gtk;
using namespace std::chrono_literals;

// ---- accelerators

TEST(Accelerator, CmdOrCtrlMeansControl) {
    // CmdOrCtrl sets control alone, not super. A single printable key is returned lowercased in
    // character, and key_name stays empty.
    auto parsed = parse_accelerator("CmdOrCtrl+P");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->control);
    EXPECT_FALSE(parsed->shift);
    EXPECT_FALSE(parsed->super);
    EXPECT_EQ(parsed->character, U'p');
    EXPECT_TRUE(parsed->key_name.empty());
}

TEST(Accelerator, ShiftAndPunctuation) {
    // Shift is a flag of its own: the letter H with Shift is still reported as 'h', not 'H'.
    auto home = parse_accelerator("CmdOrCtrl+Shift+H");
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->control && home->shift);
    EXPECT_EQ(home->character, U'h');
    // Punctuation keys come back as their own character; the literal "\\" is one backslash.
    auto backslash = parse_accelerator("CmdOrCtrl+\\");
    ASSERT_TRUE(backslash);
    EXPECT_EQ(backslash->character, U'\\');
    auto bracket = parse_accelerator("CmdOrCtrl+[");
    ASSERT_TRUE(bracket);
    EXPECT_EQ(bracket->character, U'[');
    // In "Ctrl++" the second plus is the key itself, while "Ctrl++P" below is refused.
    auto plus = parse_accelerator("Ctrl++");
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->character, U'+');
}

TEST(Accelerator, NamedKeys) {
    // A named key needs no modifier and lands in key_name, not character. "Enter" becomes
    // "Return", and Cmd without OrCtrl sets super.
    auto f5 = parse_accelerator("F5");
    ASSERT_TRUE(f5);
    EXPECT_EQ(f5->key_name, "F5");
    EXPECT_FALSE(f5->control);
    auto enter = parse_accelerator("Alt+Enter");
    ASSERT_TRUE(enter);
    EXPECT_TRUE(enter->alt);
    EXPECT_EQ(enter->key_name, "Return");
    auto super = parse_accelerator("Cmd+Left");
    ASSERT_TRUE(super);
    EXPECT_TRUE(super->super);
    EXPECT_EQ(super->key_name, "Left");
}

TEST(Accelerator, RejectsWhatNamesNoKey) {
    // Each input fails for its own reason: nothing at all, a separator with no key, only
    // modifiers, an unknown modifier, a function key past those accepted, an unknown name, and a
    // plus key followed by more text.
    EXPECT_FALSE(parse_accelerator(""));
    EXPECT_FALSE(parse_accelerator("Ctrl+"));
    EXPECT_FALSE(parse_accelerator("Ctrl+Shift"));
    EXPECT_FALSE(parse_accelerator("Hyper+P"));
    EXPECT_FALSE(parse_accelerator("Ctrl+F25"));
    EXPECT_FALSE(parse_accelerator("Ctrl+NoSuchKey"));
    EXPECT_FALSE(parse_accelerator("Ctrl++P"));
}

// ---- launch links

TEST(DeepLinks, KeepsOnlyLinksOfTheSchemesInOrder) {
    // The scheme is matched without regard to case, and the link is kept as written. Duplicates
    // and argument order are kept; flags, other schemes and non-links are dropped.
    std::vector<std::string> args{"--flag", "quillaret://projekte/1", "https://example.org/",
                                  "QUILLARET://x", "not a url", "quillaret://projekte/1"};
    auto found = urls_of_schemes(args, {"quillaret"});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], "quillaret://projekte/1");
    EXPECT_EQ(found[1], "QUILLARET://x");
    EXPECT_EQ(found[2], "quillaret://projekte/1");
    // With no schemes given, nothing matches.
    EXPECT_TRUE(urls_of_schemes(args, {}).empty());
}
