#pragma once

namespace quillaret_desktop_lib {

// Wires the application together and hands the main thread to the event loop; never returns.
[[noreturn]] void run();

}  // namespace quillaret_desktop_lib
