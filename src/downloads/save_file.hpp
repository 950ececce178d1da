// Putting a file where the user chose in the save dialog.
//
// A document is written to a new file beside its destination under a temporary name and renamed
// into place, so that a failure never leaves a half-written file under the user's name and an
// existing file there stays whole until the new one is complete; a staged download is moved with
// move_or_copy_file, which does the same whenever it has to copy. The file gets the user's default
// permissions (0666 less the umask), never executable. The end of the program waits for a write
// under way; once the end has begun, both refuse with operation_canceled and touch nothing.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace quillaret::downloads {

// Writes `bytes` as the whole content of `destination`, creating it or replacing the file there.
std::error_code write_new_file(const std::filesystem::path& destination, std::string_view bytes);

// Puts `source` (a staged download) at `destination` with move_or_copy_file, having given it the
// user's default permissions. On failure the source stays where it was and the error is the
// copy's.
std::error_code save_staged_file(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace quillaret::downloads
