// The file-name rules: sanitize_filename, replace_unsafe_filename_char,
// fallback_filename_from_url and parse_content_disposition_filename, with the Part's edge
// cases and invalid UTF-8.
#include "downloads/filename.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using quillaret::downloads::default_filename;
using quillaret::downloads::fallback_filename_from_url;
using quillaret::downloads::fit_filename;
using quillaret::downloads::max_filename_bytes;
using quillaret::downloads::is_white_space;
using quillaret::downloads::parse_content_disposition_filename;
using quillaret::downloads::replace_unsafe_filename_char;
using quillaret::downloads::sanitize_filename;

constexpr std::string_view fallback = "quillaret-export.bin";

struct Case {
    std::string_view input;
    std::string_view expected;
};

TEST(SanitizeFilename, DefaultNameIsTwentyBytes) {
    EXPECT_EQ(default_filename, "quillaret-export.bin");
    EXPECT_EQ(default_filename.size(), 20U);
}

TEST(SanitizeFilename, PartEdgeCases) {
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\me\\a.pdf", "C__Users_me_a.pdf"},
        {"a/b/", "b"},
        {"a/..", "a_.."},
        {"/", "_"},
        {"./", "_"},
        {"..", fallback},
        {".", fallback},
        {"...", fallback},
        {"", fallback},
        {"\t ..hidden.txt \n", "hidden.txt"},
        {"a\tb", "a_b"},
        {"\xC3\x9C" "ber:Plan?.pdf", "\xC3\x9C" "ber_Plan_.pdf"},  // Über:Plan?.pdf
        // A dot behind white space behind a dot never comes back to the front: dots and white
        // space are taken off until neither is left.
        {". .env", "env"},
        {".\xE2\x80\xA8.hidden", "hidden"},             // U+2028 between the dots
        {". \xE3\x80\x80. \xC2\xA0..x.txt", "x.txt"},    // U+3000, U+00A0: many rounds
        {". \t.x", "_.x"},  // a tab is a control character: an underscore, not white space
        // U+200B is no white space: it stops the trimming, and as a format character it
        // becomes an underscore.
        {".\xC2\xA0.\xE2\x80\x8B.y", "_.y"},
        // From the page-file Part.
        {"../../Bericht.csv", "Bericht.csv"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_filename(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(SanitizeFilename, LastComponentRule) {
    const Case cases[] = {
        {"a/b.txt", "b.txt"},
        {"a/b/.", "b"},
        {"../a", "a"},
        {"a//b", "b"},
        {"a/./b/./", "b"},
        {"a/b/..", "a_b_.."},  // ends in "..": no last component, every slash replaced
        {"//", "__"},
        {"/./", "_._"},
        {"...", fallback},
        {"a/...", fallback},  // "..." is a component; removing its dots leaves nothing
        {"a/.b", "b"},
        {"a\\..", "a_.."},  // a backslash is no separator
        {"..\\x.pdf", "_x.pdf"},
        {"dir/ name ", "name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_filename(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(SanitizeFilename, UnicodeWhiteSpaceIsTrimmedNotTheCLocales) {
    // Every White_Space character at both ends goes, whatever its encoded length.
    const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002,
                               0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                               0x202F, 0x205F, 0x3000};
    for (const char32_t c : spaces) {
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    }
    EXPECT_EQ(sanitize_filename("\xC2\xA0" "a.pdf\xE3\x80\x80"), "a.pdf");          // U+00A0, U+3000
    EXPECT_EQ(sanitize_filename("\xE1\x9A\x80" "a.pdf\xE2\x80\xAF"), "a.pdf");      // U+1680, U+202F
    EXPECT_EQ(sanitize_filename("\xE2\x80\xA8" "a.pdf\xE2\x81\x9F"), "a.pdf");      // U+2028, U+205F
    EXPECT_EQ(sanitize_filename("\xC2\x85" "a.pdf\xC2\x85"), "a.pdf");              // U+0085
    // White space inside a name stays, unless it is a control character.
    EXPECT_EQ(sanitize_filename("a b"), "a b");
    EXPECT_EQ(sanitize_filename("a\xC2\xA0" "b"), "a\xC2\xA0" "b");
    EXPECT_EQ(sanitize_filename("a\xE3\x80\x80" "b"), "a\xE3\x80\x80" "b");
    EXPECT_EQ(sanitize_filename("a\xC2\x85" "b"), "a_b");  // U+0085 is a C1 control
    EXPECT_EQ(sanitize_filename("a\nb\rc\vd\fe"), "a_b_c_d_e");
    // Not white space: the zero-width space, the byte-order mark, the Mongolian vowel separator.
    EXPECT_FALSE(is_white_space(0x200B));
    EXPECT_FALSE(is_white_space(0xFEFF));
    EXPECT_FALSE(is_white_space(0x180E));
    EXPECT_EQ(sanitize_filename("\xE2\x80\x8B" "a"), "_a");  // a format character, replaced
    // The white space that the second trim uncovers.
    EXPECT_EQ(sanitize_filename(".\xE3\x80\x80" "x"), "x");
    EXPECT_EQ(sanitize_filename(".\xC2\xA0.x"), "x");  // and the dot behind it goes too
    // A name of white space only.
    EXPECT_EQ(sanitize_filename(" \t\xE3\x80\x80 "), fallback);
}

TEST(SanitizeFilename, DotsOnlyAtTheStartAndOnlyFullStops) {
    EXPECT_EQ(sanitize_filename("...a.b..."), "a.b...");
    EXPECT_EQ(sanitize_filename("\xE2\x80\xA4" "a"), "\xE2\x80\xA4" "a");  // U+2024 one dot leader stays
    EXPECT_EQ(sanitize_filename("\xEF\xBC\x8E" "a"), "\xEF\xBC\x8E" "a");  // U+FF0E fullwidth full stop stays
    EXPECT_EQ(sanitize_filename("._a"), "_a");
}

TEST(SanitizeFilename, EveryUnsafeCharacterBecomesAnUnderscore) {
    for (const char c : "/\\:*?\"<>|"sv) {
        EXPECT_EQ(replace_unsafe_filename_char(static_cast<unsigned char>(c)), U'_') << c;
    }
    for (char32_t c = 0; c <= 0x1F; ++c) {
        EXPECT_EQ(replace_unsafe_filename_char(c), U'_') << static_cast<unsigned>(c);
    }
    for (char32_t c = 0x7F; c <= 0x9F; ++c) {
        EXPECT_EQ(replace_unsafe_filename_char(c), U'_') << static_cast<unsigned>(c);
    }
    // Format characters: the bidirectional controls, the zero-width ones, the soft hyphen, the
    // byte order mark, the Arabic letter mark, interlinear annotation and tags.
    for (const char32_t c : {0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068,
                             0x2069, 0x061C, 0x200B, 0x200C, 0x200D, 0x2060, 0x00AD, 0xFEFF, 0x180E, 0xFFF9,
                             0x0600, 0xE0001, 0xE0041}) {
        EXPECT_EQ(replace_unsafe_filename_char(c), U'_') << std::hex << static_cast<unsigned>(c);
    }
    // Visible characters, separators and marks that are no format characters stay.
    for (const char32_t c : {U' ', U'.', U'%', U'#', U'&', U'\'', U'a', U'Z', U'0', char32_t{0xA0}, char32_t{0xFFFD},
                             char32_t{0x1F600}, char32_t{0x10FFFF}, char32_t{0x4E2D}, char32_t{0x2028},
                             char32_t{0x2029}, char32_t{0x034F}, char32_t{0xFE0F}, char32_t{0x3164}}) {
        EXPECT_EQ(replace_unsafe_filename_char(c), c) << static_cast<unsigned>(c);
    }
    EXPECT_EQ(sanitize_filename("a<b>c|d*e?f\"g:h"), "a_b_c_d_e_f_g_h");
    EXPECT_EQ(sanitize_filename("x\0y"s), "x_y");
    EXPECT_EQ(sanitize_filename("x\x7Fy"), "x_y");
    EXPECT_EQ(sanitize_filename("x\xC2\x80y\xC2\x9Fz"), "x_y_z");      // U+0080, U+009F
    EXPECT_EQ(sanitize_filename("x\xC2\xA0y"), "x\xC2\xA0y");           // U+00A0 is no control
    EXPECT_EQ(sanitize_filename("50% & #1 'q'.pdf"), "50% & #1 'q'.pdf");
    EXPECT_EQ(sanitize_filename("\xF0\x9F\x98\x80.txt"), "\xF0\x9F\x98\x80.txt");  // emoji
    // A name that would read as something it is not.
    const Case format_cases[] = {
        {"hidden\u202Etxt.exe", "hidden_txt.exe"},             // right-to-left override
        {"invoice\u202Dfdp.\u202Cexe", "invoice_fdp._exe"},    // left-to-right override, pop
        {"a\u2066b\u2069c\u2067d\u2068e.pdf", "a_b_c_d_e.pdf"},  // isolates
        {"\u200Freport\u200E.pdf", "_report_.pdf"},           // marks, also at the ends
        {"\u202E.exe", "_.exe"},                              // no hidden dot file behind it
        {"Bericht\u00AD2024\uFEFF.pdf", "Bericht_2024_.pdf"},  // soft hyphen, byte order mark
        {"a\u2028b.txt", "a\u2028b.txt"},                     // a line separator is no format character
    };
    for (const Case& c : format_cases) {
        EXPECT_EQ(sanitize_filename(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(SanitizeFilename, InvalidUtf8BecomesReplacementCharacters) {
    const std::string_view fffd = "\xEF\xBF\xBD";
    const auto r = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            s += fffd;
        }
        return s;
    };
    EXPECT_EQ(sanitize_filename("\xFF.pdf"), r(1) + ".pdf");
    EXPECT_EQ(sanitize_filename("a\xC0\xAF" "b"), "a" + r(2) + "b");        // overlong "/" is no slash
    EXPECT_EQ(sanitize_filename("a\xE0\x80\xAF" "b"), "a" + r(3) + "b");    // overlong "/" in three bytes
    EXPECT_EQ(sanitize_filename("a\xC1\x9C" "b"), "a" + r(2) + "b");        // overlong "\"
    EXPECT_EQ(sanitize_filename("a\xC0\x80" "b"), "a" + r(2) + "b");        // overlong NUL
    EXPECT_EQ(sanitize_filename("a\xED\xA0\x80" "b"), "a" + r(3) + "b");    // a surrogate
    EXPECT_EQ(sanitize_filename("a\xF4\x90\x80\x80" "b"), "a" + r(4) + "b");  // above U+10FFFF
    EXPECT_EQ(sanitize_filename("abc\xE2\x82"), "abc" + r(1));              // truncated sequence
    EXPECT_EQ(sanitize_filename("\xE2\x82" "abc"), r(1) + "abc");
    EXPECT_EQ(sanitize_filename("\x80\x80"), r(2));
    EXPECT_EQ(sanitize_filename("\xC2"), r(1));
    // An invalid byte is no white space and no dot: it stops the trim and the dot removal.
    EXPECT_EQ(sanitize_filename(" \xFF "), r(1));
    EXPECT_EQ(sanitize_filename(".\xFF"), r(1));
    EXPECT_EQ(sanitize_filename("\xFF."), r(1) + ".");
    // A stray byte before a valid sequence does not swallow it.
    EXPECT_EQ(sanitize_filename("\xE2\xE2\x80\x83x"), r(1) + "\xE2\x80\x83x");
    // C1 controls only count when well-formed: a lone 0x85 byte is invalid, not NEL.
    EXPECT_EQ(sanitize_filename("a\x85" "b"), "a" + r(1) + "b");
    // Slashes still split around invalid bytes.
    EXPECT_EQ(sanitize_filename("\xFF/\xFE"), r(1));
    EXPECT_EQ(sanitize_filename("\xFF/.."), r(1) + "_..");
}

TEST(FallbackFilenameFromUrl, PartEdgeCases) {
    const Case cases[] = {
        {"https://example.com/files/Report%202024.pdf?download=1#top", "Report%202024.pdf"},
        {"https://example.com/dir/", "dir"},
        {"https://example.com/", fallback},
        {"https://example.com", fallback},
        {"https://example.com//", fallback},
        {"https://example.com/a/b/..", "a"},
        {"https://example.com/...", fallback},
        {"data:text/plain,hello", fallback},
        {"mailto:someone@example.com", fallback},
        {"report.pdf", fallback},
        {"/files/x.pdf", fallback},
        {"", fallback},
        {"https://example.com/a%20b.pdf", "a%20b.pdf"},
        {"https://example.com/x/report.pdf?name=other.pdf", "report.pdf"},
        {"https://example.com/x/..%2Fy", "%2Fy"},  // no dot segment; its leading dots go
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fallback_filename_from_url(c.input), c.expected) << "input: " << c.input;
    }
}

struct DispositionCase {
    std::string_view value;
    std::optional<std::string_view> expected;
};

TEST(ParseContentDispositionFilename, PartEdgeCases) {
    const DispositionCase cases[] = {
        // The extended parameter wins wherever it stands.
        {"attachment; filename=a.pdf; filename*=UTF-8''b%C3%A4r.pdf", "b\xC3\xA4r.pdf"},
        {"attachment; filename*=UTF-8''b%C3%A4r.pdf; filename=a.pdf", "b\xC3\xA4r.pdf"},
        // Case and spacing.
        {"attachment; FILENAME=a.pdf", "a.pdf"},
        {"attachment; Filename=a.pdf", std::nullopt},
        {"attachment; filename = a.pdf", std::nullopt},
        {"attachment; filename =a.pdf", std::nullopt},
        {"attachment; fileName*=UTF-8''a.pdf", std::nullopt},
        {"attachment; FILENAME*=UTF-8''a.pdf", "a.pdf"},
        {"attachment; filename* =UTF-8''a.pdf", std::nullopt},
        // Empty values.
        {"attachment; filename=\"\"", std::nullopt},
        {"attachment; filename=\" \"", fallback},
        {"attachment; filename*=UTF-8''", fallback},
        {"attachment; filename=", std::nullopt},
        {"attachment; filename*=", fallback},
        {"attachment; filename*=\"\"; filename=x.pdf", fallback},
        // Encoding.
        {"attachment; filename*=UTF-8''%FF.pdf; filename=x.pdf", "x.pdf"},
        {"attachment; filename*=UTF-8''%FF.pdf", std::nullopt},
        {"attachment; filename*=UTF-8''%FF.pdf; filename*=UTF-8''y.pdf; filename=x.pdf", "y.pdf"},
        {"attachment; filename*=UTF-8''100%25%zz.pdf", "100%%zz.pdf"},
        {"attachment; filename*=iso-8859-1''x.pdf", "iso-8859-1''x.pdf"},
        {"attachment; filename*=UTF-8'en'x.pdf", "UTF-8'en'x.pdf"},
        {"attachment; filename*=Utf-8''x.pdf", "Utf-8''x.pdf"},
        {"attachment; filename*=utf-8''a+b%2fc%2Fd.pdf", "d.pdf"},
        {"attachment; filename*=UTF-8''a+b.pdf", "a+b.pdf"},
        {"attachment; filename*=UTF-8''%", "%"},
        {"attachment; filename*=UTF-8''%4", "%4"},
        {"attachment; filename*=UTF-8''%41", "A"},
        {"attachment; filename*=UTF-8''%e2%82%ac.pdf", "\xE2\x82\xAC.pdf"},
        {"attachment; filename*=UTF-8''%C0%AF.pdf; filename=x.pdf", "x.pdf"},  // overlong: invalid
        {"attachment; filename*=UTF-8''%ED%A0%80.pdf; filename=x.pdf", "x.pdf"},  // surrogate
        {"attachment; filename=a%20b.pdf", "a%20b.pdf"},  // no decoding in the plain parameter
        // Quoting.
        {"attachment; filename=\"a;b.pdf\"", "a"},
        {"attachment; filename=..\\x.pdf", "_x.pdf"},
        {"attachment; filename=\"\"\"x.pdf\"\"", "x.pdf"},
        {"attachment; filename=\"x\\\"y.pdf\"", "x__y.pdf"},
        {"attachment; filename*=\"UTF-8''a.pdf\"", "a.pdf"},
        {"attachment", std::nullopt},
        {"", std::nullopt},
        {";;;", std::nullopt},
        // White space around parts and values is Unicode white space.
        {"attachment;\tfilename=\ta.pdf\t", "a.pdf"},
        {"attachment;\xC2\xA0" "filename=a.pdf", "a.pdf"},
        {"attachment; filename=\xE3\x80\x80\"a.pdf\"", "a.pdf"},
        // The result has passed sanitize_filename.
        {"attachment; filename=../../etc/passwd", "passwd"},
        {"attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "passwd"},
        {"attachment; filename*=UTF-8''a%00b", "a_b"},
        {"inline; filename=report.pdf", "report.pdf"},
        {"filename=report.pdf", "report.pdf"},
    };
    for (const DispositionCase& c : cases) {
        const auto result = parse_content_disposition_filename(c.value);
        if (c.expected) {
            EXPECT_EQ(result, std::optional<std::string>(std::string(*c.expected))) << "value: " << c.value;
        } else {
            EXPECT_EQ(result, std::nullopt) << "value: " << c.value;
        }
    }
}

TEST(ParseContentDispositionFilename, InvalidUtf8InTheHeader) {
    const std::string fffd = "\xEF\xBF\xBD";
    // The plain parameter's bytes are taken as they are and sanitized.
    EXPECT_EQ(parse_content_disposition_filename("attachment; filename=b\xE4r.pdf"), "b" + fffd + "r.pdf");
    EXPECT_EQ(parse_content_disposition_filename("attachment; filename=\xC0\xAF.pdf"), fffd + fffd + ".pdf");
    // The extended parameter's raw bytes must be valid UTF-8 as well once decoded.
    EXPECT_EQ(parse_content_disposition_filename("attachment; filename*=UTF-8''b\xE4r.pdf; filename=x.pdf"), "x.pdf");
    // Invalid bytes elsewhere do not disturb the parse.
    EXPECT_EQ(parse_content_disposition_filename("\xFF\xFE; filename=a.pdf; \x80"), "a.pdf");
}

// Names longer than a file system takes are cut to fit, keeping the extension; anything that
// fits is left whole, whatever its length.
TEST(FitFilename, CutsOnlyWhatDoesNotFitAndKeepsTheExtension) {
    const std::string a255(255, 'a');
    const std::string u = "\xC3\xBC";  // ü, two bytes
    struct FitCase {
        std::string name;
        std::size_t limit;
        std::string expected;
    };
    const FitCase cases[] = {
        {"report.pdf", 255, "report.pdf"},
        {a255, 255, a255},                                          // exactly the limit
        {std::string(300, 'a') + ".pdf", 255, std::string(251, 'a') + ".pdf"},
        {std::string(300, 'a'), 255, a255},                          // no extension
        {".pdf", 3, ".pd"},                                          // nothing before the dot
        {"abcdefgh.pdf", 8, "abcd.pdf"},
        {"abcdefgh.pdf", 4, "abcd"},                                  // the extension alone fills it
        {"ab cdefgh.pdf", 7, "ab.pdf"},                               // no blank before the dot
        {"abcdefgh", 5, "abcde"},
        {"abc def", 4, "abc"},                                        // no blank at the cut
        // Characters are never split: ü is two bytes.
        {"a" + u + u + u + ".pdf", 8, "a" + u + ".pdf"},
        {"a" + u + u + u, 4, "a" + u},
        // Only the last dot counts; an over-long "extension" is just part of the name.
        {"archiv.tar.gz", 10, "archiv.gz"},                           // nor a dot
        {"abc." + std::string(40, 'x'), 20, "abc." + std::string(16, 'x')},
        // Text that is not UTF-8 is read as U+FFFD first.
        {std::string(10, '\xFF') + ".pdf", 10, "\xEF\xBF\xBD\xEF\xBF\xBD.pdf"},
    };
    for (const FitCase& c : cases) {
        const std::string fitted = fit_filename(c.name, c.limit);
        EXPECT_EQ(fitted, c.expected) << "name: " << c.name << " limit: " << c.limit;
        EXPECT_LE(fitted.size(), c.limit) << c.name;
    }
    EXPECT_EQ(max_filename_bytes, 255u);
    // Every long sanitized name fits and keeps its extension.
    for (std::size_t length : {256u, 300u, 1000u, 5000u}) {
        std::string name;
        while (name.size() < length) name += "Gr" + u + "n-Bericht ";
        const std::string fitted = fit_filename(sanitize_filename(name + ".xlsx"));
        EXPECT_LE(fitted.size(), 255u);
        EXPECT_GE(fitted.size(), 250u);
        EXPECT_TRUE(fitted.ends_with(".xlsx")) << fitted;
        EXPECT_EQ(sanitize_filename(fitted), fitted) << "still a safe name";
    }
}

}  // namespace
