// The state that links the start of a web-view download to its end, and the save dialogs
// waiting for their turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/guarded.hpp"
#include "platform/platform.hpp"

namespace quillaret::downloads {

// A save dialog not yet shown: what it proposes, and the answer's callback.
struct WaitingSaveDialog {
    std::string file_name;
    platform::SaveDialogCallback callback;
};

// At most one save dialog per window at a time: while one is open over a window, later requests
// for that window wait their turn, at most `max_waiting` of them; a request beyond that is
// refused, so that no page can pile up dialogs in front of the user. Not thread-safe by itself.
struct SaveDialogQueue {
    static constexpr std::size_t max_waiting = 4;

    enum class Admission { show_now, waiting, refused };

    // The windows with a dialog open, each with the dialogs waiting for their turn over it.
    std::map<std::string, std::deque<WaitingSaveDialog>, std::less<>> windows;

    // A dialog is asked for over `window`. show_now: it is open from now on and the caller shows
    // it; waiting: it was taken into the queue; refused: the queue is full and it was not taken.
    Admission admit(const std::string& window, WaitingSaveDialog& dialog);

    // The dialog open over `window` was answered: the next one waiting, which is open from now
    // on and the caller shows, or none (the window has no open dialog any more).
    std::optional<WaitingSaveDialog> answered(const std::string& window);
};

struct DownloadTracker {
    // The staged downloads requested and not yet finished: the sanitized name proposed in the
    // save dialog, by the staged path the web view writes to. A finished event is paired with its
    // request by the path it reports, never by its address, which several downloads may share.
    platform::Guarded<std::map<std::filesystem::path, std::string>> pending;
    platform::Guarded<SaveDialogQueue> dialogs;
};

// Taken once per staged download; the first value is 1.
inline std::atomic<std::uint64_t> DOWNLOAD_SEQ{1};

// Asks for a save dialog over the window `window` proposing `file_name`, in its turn (see
// SaveDialogQueue). Returns false when the request was refused: `callback` is then dropped
// unrun. Returns at once in every case; the callback runs on the dialog's own thread.
bool request_save_dialog(const platform::App& app, std::string window, std::string file_name,
                         platform::SaveDialogCallback callback);

}  // namespace quillaret::downloads
