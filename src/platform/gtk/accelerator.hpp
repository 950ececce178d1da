// Accelerators in the "CmdOrCtrl+Shift+P" notation, read without any GTK.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillaret::platform::gtk {

struct Accelerator {
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    // Either one character (a Unicode scalar value, letters in lower case) or the name of a
    // key as GDK names it ("F5", "Return", "Left", ...).
    char32_t character = 0;
    std::string key_name;
};

// None for text that names no key, names it twice, or uses an unknown modifier. CmdOrCtrl and
// CommandOrControl mean Control here; Cmd, Command, Super and Meta the Super key.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace quillaret::platform::gtk
