/*
 * Parses shortcut text such as "CmdOrCtrl+Shift+S" into an Accelerator. The text is first split at
 * "+" into parts. Every part but the last must be a modifier word, matched after trimming and
 * lower-casing, and sets one flag. The last part is the key: either a single Unicode character, an
 * F-key from F1 to F24, or a name from named_keys that is mapped to its GDK name. Any unknown
 * word, empty part or malformed "+" makes the whole text fail with nullopt.
 */
#include "platform/gtk/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

#include "platform/text/text.hpp"

namespace quillaret::platform::gtk {

namespace {

// Named keys of the notation and the GDK names they stand for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> named_keys{{
    {"plus", "plus"},       {"space", "space"},       {"tab", "Tab"},
    {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"},
    {"return", "Return"},   {"enter", "Return"},      {"up", "Up"},
    {"down", "Down"},       {"left", "Left"},         {"right", "Right"},
    {"home", "Home"},       {"end", "End"},           {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"}, {"escape", "Escape"},  {"esc", "Escape"},
    {"volumeup", "AudioRaiseVolume"}, {"volumedown", "AudioLowerVolume"},
    {"volumemute", "AudioMute"}, {"medianexttrack", "AudioNext"},
    {"mediaprevioustrack", "AudioPrev"}, {"mediastop", "AudioStop"},
    {"mediaplaypause", "AudioPlay"}, {"printscreen", "Print"}, {"numlock", "Num_Lock"},
}};

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
    // Split at "+", where a "+" that is itself the key ("Ctrl++") ends the text.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t plus = text.find('+', start);
        // A "+" right at the start of a part is the key itself and must end the text. "Ctrl++"
        // yields "Ctrl" and "+", while "Ctrl++A" fails because the "+" key is not last.
        if (plus == start) {  // "+" as the key itself
            if (plus + 1 != text.size()) return std::nullopt;
            parts.push_back(text.substr(plus, 1));
            start = text.size();
            break;
        }
        if (plus == std::string_view::npos) {
            parts.push_back(text.substr(start));
            start = text.size();
            break;
        }
        parts.push_back(text.substr(start, plus - start));
        start = plus + 1;
        // "Ctrl+" has nothing after its separator, so it is refused rather than read as a "+" key.
        if (start == text.size()) return std::nullopt;  // ends in a lone "+"
    }
    // Parts can be empty here only when the text itself is empty.
    if (parts.empty()) return std::nullopt;

    Accelerator accelerator;
    bool have_key = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = text::trim(parts[i]);
        // A part that is only blanks, as in " +S", is refused.
        if (part.empty()) return std::nullopt;
        std::string word = text::ascii_lower(part);
        const bool last = i + 1 == parts.size();
        // Listing a modifier twice is accepted and simply sets its flag again. A modifier word
        // used as the last part, as in "Ctrl+Shift", fails later because "shift" is not a key.
        if (!last) {
            if (word == "cmdorctrl" || word == "commandorcontrol" || word == "ctrl" || word == "control") {
                accelerator.control = true;
            } else if (word == "shift") {
                accelerator.shift = true;
            } else if (word == "alt" || word == "option" || word == "altgr") {
                accelerator.alt = true;
            } else if (word == "cmd" || word == "command" || word == "super" || word == "meta") {
                accelerator.super = true;
            } else {
                return std::nullopt;
            }
            continue;
        }
        // The key.
        const text::Utf8Scalar decoded =
            part.empty() ? text::Utf8Scalar{0, 0, false} : text::decode_utf8(part, 0);
        char32_t scalar = decoded.value;
        // The key is a character only when the whole part is one valid UTF-8 scalar. ASCII is
        // lower-cased so "S" and "s" match, and other characters are kept as given. This is also
        // how "+" and single digits become keys.
        if (decoded.valid && decoded.length == part.size()) {
            if (scalar < 0x80) scalar = static_cast<char32_t>(std::tolower(static_cast<int>(scalar)));
            accelerator.character = scalar;
            have_key = true;
            continue;
        }
        // A lone "f" was already taken as a character above, so this branch sees "f" followed by
        // at least one digit. "F0" and "F25" fall outside 1 to 24 and are refused.
        if (word.size() >= 2 && word[0] == 'f' &&
            std::all_of(word.begin() + 1, word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            int number = std::stoi(word.substr(1));
            if (number < 1 || number > 24) return std::nullopt;
            // Written into a buffer: GCC 12 reports a false -Wrestrict for "F" joined to a
            // string of the number when optimising fully.
            char name[4] = {'F'};
            // The buffer holds "F" plus up to two digits, which is enough for 24. For 12, to_chars
            // writes "12" after the "F" and key_name becomes "F12".
            char* end = std::to_chars(name + 1, name + sizeof name, number).ptr;
            accelerator.key_name.assign(name, end);
            have_key = true;
            continue;
        }
        // The lookup uses the lower-cased word, so "Esc", "ESCAPE" and "escape" all map to Escape,
        // and "enter" maps to Return like "return".
        auto named = std::find_if(named_keys.begin(), named_keys.end(),
                                  [&](const auto& entry) { return entry.first == word; });
        if (named == named_keys.end()) return std::nullopt;
        accelerator.key_name = std::string(named->second);
        have_key = true;
    }
    if (!have_key) return std::nullopt;
    return accelerator;
}

}  // namespace quillaret::platform::gtk
