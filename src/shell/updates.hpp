// The update check: at start-up a quiet one, from the menu one that reports every outcome.
#pragma once

#include "platform/platform.hpp"

namespace quillaret::shell {

// The update check; reports every outcome when user_initiated, otherwise only a found update.
void check_for_updates(platform::App app, bool user_initiated);
// Tasks on the task runtime (spawned by their callers, handles dropped).
void startup_update_check(platform::App app);
void menu_update_check(platform::App app);

// Registers the updater service from the configuration's updater section, when it has one, and
// starts the quiet start-up check. Returns the service's configuration error, if any.
platform::Result<void> add_updater(platform::App& app);

}  // namespace quillaret::shell
