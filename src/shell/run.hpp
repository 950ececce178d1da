#pragma once

#include <memory>

#include "platform/platform.hpp"

namespace quillaret::shell {

// Wires the application together on `backend` and runs its event loop; returns the exit status.
int run_with(std::shared_ptr<platform::Backend> backend);

}  // namespace quillaret::shell
