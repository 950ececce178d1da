#include "lib.hpp"

#include <cstdlib>

#include "shell/run.hpp"

namespace quillaret_desktop_lib {

void run() { std::exit(quillaret::shell::run_with(quillaret::platform::make_default_backend())); }

}  // namespace quillaret_desktop_lib
