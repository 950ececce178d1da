// Placeholder until the update check lands: the menu item already starts this task.
#include "shell/updates.hpp"

namespace quillaret::shell {

void check_for_updates(platform::App, bool) {}

void startup_update_check(platform::App app) { check_for_updates(std::move(app), false); }

void menu_update_check(platform::App app) { check_for_updates(std::move(app), true); }

}  // namespace quillaret::shell
