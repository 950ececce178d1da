// Links of the program's own schemes among its launch arguments.
#pragma once

#include <string>
#include <vector>

namespace quillaret::platform::gtk {

// The arguments that parse as absolute URLs whose scheme is one of `schemes` (compared without
// regard to case), as they were given, in their order.
std::vector<std::string> urls_of_schemes(const std::vector<std::string>& args,
                                         const std::vector<std::string>& schemes);

}  // namespace quillaret::platform::gtk
