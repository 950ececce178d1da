// Links of the program's own scheme `quillaret`: the ones that launched it, the ones opened while
// it runs and the ones a second launch hands over all open a page of the web application in the
// main window's `content` web view and bring the main window to the front.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace quillaret::shell {

inline constexpr std::string_view DEEP_LINK_SCHEME = "quillaret";

// The page a link of the own scheme opens, always on the built-in web application origin; none
// only when that origin itself does not parse.
std::optional<url::Url> deep_link_target(const url::Url& link);

// Logs every URL, then navigates `content` to the target of each link of the own scheme and
// focuses window `main`. Never fails; any thread.
void handle_deep_links(platform::App& app, const std::vector<url::Url>& urls);

// The deep-link service's event for links opened later: a JSON array of URL texts. Anything
// else (another JSON value, an element that is not a string or not an absolute URL, text that
// is not JSON) drops the whole event without a word.
void handle_open_url_event(platform::App& app, std::string_view payload);

// The arguments of a launch that parse as absolute URLs of the own scheme, in order, duplicates
// kept; the program path and everything else dropped.
std::vector<url::Url> deep_link_urls_from_args(const std::vector<std::string>& args);

// A second launch: its links, or, without any, the main window brought to the front. The
// working directory is not used. Runs on the main thread, in one piece.
void handle_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace quillaret::shell
