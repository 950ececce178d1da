#include "lib.hpp"

#include "platform/lasting_work.hpp"
#include "shell/run.hpp"

namespace quillaret_desktop_lib {

void run() {
    // Work that would leave half an update or a temporary file in the user's folder behind gets
    // a moment to finish before the process ends.
    quillaret::platform::exit_process(quillaret::shell::run_with(quillaret::platform::make_default_backend()));
}

}  // namespace quillaret_desktop_lib
