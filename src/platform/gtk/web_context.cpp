// The web context all views share: the session's storage (cookies, the pages' local storage and
// caches, kept on disk only where no one else can read them, else in memory for the run), the
// local-page scheme and the downloads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/owned.hpp"
#include "platform/gtk/webview_parts.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace quillaret::platform::gtk {

namespace {

// Creates `file` if need be and makes it readable and writable by the user alone (0600); false
// when it is anything but a regular file of this user's. SQLite gives its journal files the mode
// of the database file.
bool create_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat info {};
    const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                    ((info.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
    ::close(fd);
    return ok;
}

}  // namespace

void GtkBackend::ensure_web_context() {
    if (m_context) return;
    auto env = paths::process_environment();
    auto data = paths::data_dir(m_config.identifier, env);
    auto cache = paths::cache_dir(m_config.identifier, env);
    // The data folder holds the user's session: cookies and the pages' local storage, where the
    // web application keeps its token. Kept across runs only in a folder and a cookie file no
    // one else can read; cookies with an expiry then stay, so that a signed-in user stays signed
    // in, while session cookies are never written and end with the run, as in every browser.
    std::optional<std::filesystem::path> webkit_data;
    if (data && cache) webkit_data = *data / "webkit";
    const bool private_data = webkit_data && paths::make_private_folder(*data) &&
                              paths::make_private_folder(*webkit_data) &&
                              create_private_file(*webkit_data / "cookies.sqlite");
    if (private_data) {
        const std::string data_path = webkit_data->string();
        const std::string cache_path = (*cache / "webkit").string();
        Owned<WebKitWebsiteDataManager> manager = take(webkit_website_data_manager_new(
            "base-data-directory", data_path.c_str(), "base-cache-directory", cache_path.c_str(),
            nullptr));
        m_context = take(webkit_web_context_new_with_website_data_manager(manager.get()));
        const std::filesystem::path cookies = *webkit_data / "cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(m_context.get()),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    } else {
        // Otherwise nothing of the session touches the disk: cookies, local storage and caches
        // live in memory and end with the run.
        const std::string where = data ? " at " + log::page_text(data->string()) : std::string();
        log::err("[desktop][storage] No private data folder" + where +
                 ": cookies, local storage and caches are kept in memory for this run");
        m_context = take(webkit_web_context_new_ephemeral());
    }
    register_local_pages(m_context.get(), *this);
    watch_downloads(m_context.get(), *this);
}

}  // namespace quillaret::platform::gtk
