// The geometry file's reader and writer, without any window.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support.hpp"

namespace quillaret::shell {
namespace {

using namespace std::string_literals;

// The exact text the writer gives for canonical_value: two-space indent, fixed key order, one
// space after each colon and no final line break.
const std::string canonical =
    "{\n  \"x\": 100,\n  \"y\": 80,\n  \"width\": 1600,\n  \"height\": 1000,\n  \"maximized\": false\n}";
constexpr PersistedWindowState canonical_value{100, 80, 1600, 1000, false};

// A text the reader must accept and the value it must give.
struct Accepted {
    const char* name;
    std::string text;
    PersistedWindowState expected;
};

class ReaderAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ReaderAccepts, File) {
    const auto& row = GetParam();
    auto parsed = parse_persisted_window_state(row.text);
    // On refusal the reader's error message is printed.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, row.expected);
}

// Accepted forms: the four JSON white-space characters around tokens, any key order, unknown keys
// of any value even repeated, a bare array of exactly five values in field order, and escapes in
// keys; x takes the whole int32 range, width the whole uint32 range, and -0 reads as 0 for a size.
INSTANTIATE_TEST_SUITE_P(
    WindowState, ReaderAccepts,
    ::testing::Values(
        Accepted{"AsWritten", canonical, canonical_value},
        Accepted{"TrailingLineBreak", canonical + "\n", canonical_value},
        Accepted{"AllFourWhiteSpacesAround", " \t\r\n" + canonical + "\r\n\t ", canonical_value},
        Accepted{"OneLine", R"({"x":100,"y":80,"width":1600,"height":1000,"maximized":false})",
                 canonical_value},
        Accepted{"TabIndented",
                 "{\n\t\"x\" : 100 ,\n\t\"y\" : 80 ,\n\t\"width\" : 1600 ,\n\t\"height\" : 1000 ,\n"
                 "\t\"maximized\" : false\n}",
                 canonical_value},
        Accepted{"AnyKeyOrder",
                 R"({"maximized":true,"height":1000,"width":1600,"y":80,"x":100})",
                 {100, 80, 1600, 1000, true}},
        Accepted{"ExtraKey",
                 R"({"version":2,"x":100,"y":80,"width":1600,"height":1000,"maximized":false})",
                 canonical_value},
        Accepted{"ExtraKeysOfAnyValueAndRepeated",
                 R"({"a":null,"a":"text","b":[1,[2,{"x":3}],1.5e3],"c":{"x":"no","y":{}},)"
                 R"("x":100,"y":80,"width":1600,"height":1000,"maximized":false,"d":true})",
                 canonical_value},
        Accepted{"ArrayOfFiveInOrder", "[100, 80, 1600, 1000, true]", {100, 80, 1600, 1000, true}},
        Accepted{"EscapedKey",
                 R"({"\u0078":100,"y":80,"width":1600,"height":1000,"maximized":false})",
                 canonical_value},
        Accepted{"NegativePosition",
                 R"({"x":-1920,"y":-5,"width":1600,"height":1000,"maximized":false})",
                 {-1920, -5, 1600, 1000, false}},
        Accepted{"LimitsOfTheRanges",
                 R"({"x":-2147483648,"y":2147483647,"width":4294967295,"height":0,"maximized":false})",
                 {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                  std::numeric_limits<std::uint32_t>::max(), 0, false}},
        Accepted{"MinusZeroSize", R"([0, -0, -0, 300, false])", {0, 0, 0, 300, false}},
        // The size threshold is the caller's: the reader gives back what is written.
        Accepted{"SmallSizeStillParses", R"([1, 2, 399, 299, true])", {1, 2, 399, 299, true}}),
    testing::RowName{});

// A text the reader must refuse.
struct Refused {
    const char* name;
    std::string text;
};

class ReaderRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ReaderRefuses, File) {
    auto parsed = parse_persisted_window_state(GetParam().text);
    // The message dereferences parsed, but gtest evaluates it only when the expectation fails,
    // that is when parsed holds a value.
    EXPECT_FALSE(parsed) << "accepted as x=" << parsed->x << " y=" << parsed->y
                         << " width=" << parsed->width << " height=" << parsed->height;
}

// Builds the object form with one member's value (or the whole member) replaced.
std::string with_width(const std::string& value) {
    return R"({"x":100,"y":80,"width":)" + value + R"(,"height":1000,"maximized":false})";
}

// Refused: a required key twice even with the same value, a key only nested or of other case, any
// number not a plain integer (even 128e1), x or y outside int32 and sizes outside uint32, trailing
// bytes including NUL, form feed and a no-break space, a byte-order mark, comments, and arrays not
// of five scalars in order. The "\0"s literals keep the NUL inside the std::string, where a plain
// character array would end.
INSTANTIATE_TEST_SUITE_P(
    WindowState, ReaderRefuses,
    ::testing::Values(
        Refused{"Empty", ""},
        Refused{"OnlyWhiteSpace", " \n\t\r"},
        Refused{"KeyMissing", R"({"x":100,"y":80,"width":1600,"height":1000})"},
        Refused{"KeyOnlyInsideAnotherValue",
                R"({"extra":{"x":1},"y":80,"width":1600,"height":1000,"maximized":false})"},
        Refused{"KeyOfOtherCase",
                R"({"X":100,"y":80,"width":1600,"height":1000,"maximized":false})"},
        Refused{"KeyTwice",
                R"({"x":100,"y":80,"width":1600,"height":1000,"maximized":false,"x":100})"},
        Refused{"KeyTwiceSameValueAtOnce",
                R"({"width":1600,"width":1600,"x":100,"y":80,"height":1000,"maximized":false})"},
        Refused{"Fraction", with_width("1280.0")},
        Refused{"Exponent", with_width("128e1")},
        Refused{"QuotedNumber", with_width("\"1280\"")},
        Refused{"Null", with_width("null")},
        Refused{"Boolean", with_width("true")},
        Refused{"ObjectAsValue", with_width("{}")},
        Refused{"ArrayAsValue", with_width("[1280]")},
        Refused{"NegativeWidth", with_width("-1280")},
        Refused{"WidthAboveUnsigned32", with_width("4294967296")},
        Refused{"WidthAbove64Bits", with_width("18446744073709551616")},
        Refused{"XAboveSigned32",
                R"({"x":2147483648,"y":80,"width":1600,"height":1000,"maximized":false})"},
        Refused{"YBelowSigned32",
                R"({"x":0,"y":-2147483649,"width":1600,"height":1000,"maximized":false})"},
        Refused{"MaximizedAsNumber",
                R"({"x":100,"y":80,"width":1600,"height":1000,"maximized":0})"},
        Refused{"MaximizedAsString",
                R"({"x":100,"y":80,"width":1600,"height":1000,"maximized":"true"})"},
        Refused{"LeadingPlus", with_width("+1280")},
        Refused{"LeadingZero", with_width("01280")},
        Refused{"TrailingOtherCharacter", canonical + "x"},
        Refused{"TrailingSecondValue", canonical + "\n{}"},
        Refused{"TrailingNul", canonical + "\0"s},
        Refused{"NulThenGarbage", canonical + "\0garbage"s},
        Refused{"TrailingFormFeed", canonical + "\f"},
        Refused{"TrailingNoBreakSpace", canonical + "\xC2\xA0"},
        Refused{"LeadingByteOrderMark", "\xEF\xBB\xBF" + canonical},
        Refused{"Comment", "// saved\n" + canonical},
        Refused{"TrailingComma",
                R"({"x":100,"y":80,"width":1600,"height":1000,"maximized":false,})"},
        Refused{"SingleQuotes", "{'x':100,'y':80,'width':1600,'height':1000,'maximized':false}"},
        Refused{"Truncated", canonical.substr(0, canonical.size() - 1)},
        Refused{"Scalar", "1600"},
        Refused{"ArrayOfFour", "[100, 80, 1600, 1000]"},
        Refused{"ArrayOfSix", "[100, 80, 1600, 1000, false, 0]"},
        Refused{"ArrayWithNestedValue", "[100, 80, [1600], 1000, false]"},
        Refused{"ArrayWrongOrder", "[false, 100, 80, 1600, 1000]"},
        Refused{"InvalidUtf8InOtherKey",
                "{\"\xFF\":1,\"x\":100,\"y\":80,\"width\":1600,\"height\":1000,\"maximized\":false}"}),
    testing::RowName{});

TEST(WindowStateWriter, WritesTheExactSevenLines) {
    // Negative x and maximised true are written in the same fixed seven-line form.
    EXPECT_EQ(serialize_persisted_window_state({-8, 0, 1920, 1043, true}),
              "{\n"
              "  \"x\": -8,\n"
              "  \"y\": 0,\n"
              "  \"width\": 1920,\n"
              "  \"height\": 1043,\n"
              "  \"maximized\": true\n"
              "}");
    // The canonical text the reader rows use is exactly this writer's output.
    EXPECT_EQ(serialize_persisted_window_state(canonical_value), canonical);
}

TEST(WindowStateWriter, WhatItWritesReadsBack) {
    // Ordinary values, both ends of every range and a negative y must each parse back to the same
    // value.
    const PersistedWindowState values[] = {
        canonical_value,
        {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::uint32_t>::max(), 400, true},
        {0, -1, 0, 0, false},
    };
    for (const auto& value : values) {
        auto parsed = parse_persisted_window_state(serialize_persisted_window_state(value));
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, value);
    }
}

// The threshold is inclusive on both axes, and a width at the uint32 maximum still passes.
TEST(WindowStateSize, ThresholdIs400By300) {
    EXPECT_TRUE(is_restorable_size(400, 300));
    EXPECT_FALSE(is_restorable_size(399, 300));
    EXPECT_FALSE(is_restorable_size(400, 299));
    EXPECT_TRUE(is_restorable_size(std::numeric_limits<std::uint32_t>::max(), 300));
}

}  // namespace
}  // namespace quillaret::shell
