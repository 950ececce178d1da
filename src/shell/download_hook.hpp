// The download hook that `content` and every child window carry.
#pragma once

#include "platform/platform.hpp"

namespace quillaret::shell {

// The web views' download hook, holding its own clone of `app`. Empty for now: an empty hook
// lets downloads go where the web view puts them. The web-view download flow replaces this.
platform::DownloadHook content_download_hook(platform::App app);

}  // namespace quillaret::shell
