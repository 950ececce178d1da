// Log lines: one line each, written directly to standard output (progress) or standard error
// (failures), with no level, timestamp or sink in between.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/text/text.hpp"

namespace quillaret::log {

inline void write_line(std::FILE* stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    // One write per line, so lines from several threads do not interleave.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

inline void out(std::string_view line) { write_line(stdout, line); }

// Every piece of page-supplied text that goes into a log line passes through here, so that a
// page can neither start a line of its own nor send control sequences to the terminal (the
// escapes are listed at text::escape_for_log).
inline std::string page_text(std::string_view text) { return text::escape_for_log(text); }
inline void err(std::string_view line) { write_line(stderr, line); }

}  // namespace quillaret::log
