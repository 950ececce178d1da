/*
 * Picks the launch arguments that parse as URLs of the wanted schemes and returns them unchanged
 * and in order.
 */
#include "platform/gtk/deep_links.hpp"

#include <algorithm>
#include <cctype>

#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace quillaret::platform::gtk {

std::vector<std::string> urls_of_schemes(const std::vector<std::string>& args,
                                         const std::vector<std::string>& schemes) {
    std::vector<std::string> wanted;
    // Lowered once up front, so each parsed scheme is matched against lower-case names.
    for (const std::string& scheme : schemes) wanted.push_back(text::ascii_lower(scheme));
    std::vector<std::string> found;
    for (const std::string& arg : args) {
        auto parsed = url::Url::parse(arg);
        // Arguments that fail to parse are skipped, not reported.
        if (!parsed) continue;
        if (std::find(wanted.begin(), wanted.end(), parsed->scheme()) != wanted.end()) {
            // Kept as given, not as parsed, so callers see the exact launch text.
            found.push_back(arg);
        }
    }
    return found;
}

}  // namespace quillaret::platform::gtk
