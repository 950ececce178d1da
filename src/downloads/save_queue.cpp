/*
 * Keeps one save dialog open per window while the queue works, with later requests waiting behind
 * it. admit marks a window busy with the first request and queues later ones up to max_waiting,
 * refusing any beyond that. answered runs when a panel closes: it hands back the next waiting
 * dialog or frees the window. show opens a panel and chains on to the next one once the user
 * answers. request_save_dialog holds the queue lock only long enough to decide, then shows the
 * panel outside it.
 */
#include <utility>

#include "downloads/download_tracker.hpp"

namespace quillaret::downloads {

SaveDialogQueue::Admission SaveDialogQueue::admit(const std::string& window, WaitingSaveDialog& dialog) {
    // An empty deque is inserted only when the window has no entry, and that entry marks its panel
    // as open.
    auto [found, inserted] = windows.try_emplace(window);
    if (inserted) return Admission::show_now;
    std::deque<WaitingSaveDialog>& waiting = found->second;
    // Only waiting dialogs count, not the open one: with max_waiting 2, one open and two waiting,
    // a fourth request is refused.
    if (waiting.size() >= max_waiting) return Admission::refused;
    waiting.push_back(std::move(dialog));
    return Admission::waiting;
}

std::optional<WaitingSaveDialog> SaveDialogQueue::answered(const std::string& window) {
    auto found = windows.find(window);
    if (found == windows.end()) return std::nullopt;
    std::deque<WaitingSaveDialog>& waiting = found->second;
    // The panel that closed was the last, so the window's entry goes and its next request shows at
    // once.
    if (waiting.empty()) {
        windows.erase(found);
        return std::nullopt;
    }
    WaitingSaveDialog next = std::move(waiting.front());
    waiting.pop_front();
    return next;
}

namespace {

void show(const platform::App& app, const std::string& window, WaitingSaveDialog dialog) {
    app.backend().show_save_dialog(
        window, std::move(dialog.file_name),
        [app, window, callback = std::move(dialog.callback)](std::optional<platform::SaveDestination> choice) {
            // The panel is closed: the next one waiting over the window may open while this
            // answer is carried out.
            std::optional<WaitingSaveDialog> next;
            {
                auto queue = app.state<DownloadTracker>().dialogs.lock();
                if (!queue.broken()) next = queue->answered(window);
            }
            // The lock is already released here, so neither the next panel nor the callback runs
            // under it.
            if (next) show(app, window, std::move(*next));
            if (callback) callback(std::move(choice));
        });
}

}  // namespace

bool request_save_dialog(const platform::App& app, std::string window, std::string file_name,
                         platform::SaveDialogCallback callback) {
    WaitingSaveDialog dialog{std::move(file_name), std::move(callback)};
    SaveDialogQueue::Admission admission = SaveDialogQueue::Admission::show_now;
    {
        auto queue = app.state<DownloadTracker>().dialogs.lock();
        // A broken queue can no longer say what is open: the dialog is shown at once.
        if (!queue.broken()) admission = queue->admit(window, dialog);
    }
    switch (admission) {
        // admit moves the dialog only when queuing it, so on show_now it is still whole here.
        case SaveDialogQueue::Admission::show_now: show(app, window, std::move(dialog)); return true;
        case SaveDialogQueue::Admission::waiting: return true;
        case SaveDialogQueue::Admission::refused: return false;
    }
    return false;
}

}  // namespace quillaret::downloads
