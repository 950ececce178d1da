#pragma once

#include "platform/platform.hpp"

namespace quillaret::shell {
// The update check; reports every outcome when user_initiated, otherwise only a found update.
void check_for_updates(platform::App app, bool user_initiated);
// Tasks on the task runtime (spawned by their callers, handles dropped).
void startup_update_check(platform::App app);
void menu_update_check(platform::App app);
}  // namespace quillaret::shell
