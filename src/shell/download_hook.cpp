/*
 * Returns an empty download hook; the `app` passed in goes unused.
 */
#include "shell/download_hook.hpp"

namespace quillaret::shell {

platform::DownloadHook content_download_hook(platform::App) { return {}; }

}  // namespace quillaret::shell
