// Putting a file where the user chose in the save dialog, and what the two page commands do once
// they hold the bytes of a file: ask the save dialog where it goes, write it there, log and
// answer the page.
//
// A document is written to a new file beside its destination under a temporary name and renamed
// into place, so that a failure never leaves a half-written file under the user's name and an
// existing file there stays whole until the new one is complete; a staged download is moved with
// move_or_copy_file, which does the same whenever it has to copy. The file gets the user's default
// permissions (0666 less the umask), never executable. The end of the program waits for a write
// under way; once the end has begun, both refuse with operation_canceled and touch nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "downloads/commands.hpp"
#include "platform/platform.hpp"

namespace quillaret::downloads {

// Writes `bytes` as the whole content of `destination`, creating it or replacing the file there.
std::error_code write_new_file(const std::filesystem::path& destination, std::string_view bytes);

// Puts `source` (a staged download) at `destination` with move_or_copy_file, having given it the
// user's default permissions. On failure the source stays where it was and the error is the
// copy's.
std::error_code save_staged_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// How a command names itself in its log lines, and its text for a failed write.
struct SaveCommand {
    std::string_view log_prefix;                        // "[desktop][pdf-download]"
    std::string (*write_error)(std::error_code error);  // logged; the page's text when no panel follows
    bool log_size;                                      // whether "Saved" gives the size in bytes
};

// Asks for a save panel over `window` proposing `file_name` and returns at once. Once the user
// has answered, `done` gets true when `bytes` were written where the user chose ("Saved"
// logged), false when the user cancelled ("Cancelled for" logged), or the page's error text when
// no panel could be shown. A place that cannot be written (no local path, or the write failed)
// is logged with its error text, the user is told over the window and asked again; a cancel
// after that is a cancel, and a panel that can no longer be shown gives the failure's text.
void save_through_dialog(platform::App app, std::string window, std::string file_name,
                         std::shared_ptr<const std::string> bytes, SaveCommand command, CommandDone done);

}  // namespace quillaret::downloads
