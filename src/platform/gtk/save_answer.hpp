// The hand-over of a save dialog's answer: the dialog answers on the main thread, and the
// callback runs on a short-lived thread of its own, so that whatever it does with the file
// (moving, copying, writing) never holds up the window. It runs at most once; an answer that
// never comes (the request could not be posted, the program ended first) drops it unrun.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

#include "platform/platform.hpp"

namespace quillaret::platform::gtk {

class SaveAnswer {
public:
    explicit SaveAnswer(SaveDialogCallback callback) : m_callback(std::move(callback)) {}
    SaveAnswer(const SaveAnswer&) = delete;
    SaveAnswer& operator=(const SaveAnswer&) = delete;

    // The first call starts the callback's thread with `choice`; later calls do nothing.
    // False when the callback had already been answered or dropped.
    bool answer(std::optional<SaveDestination> choice);
    // Releases the callback without running it.
    void drop();

private:
    std::atomic<bool> m_done{false};
    SaveDialogCallback m_callback;
};

}  // namespace quillaret::platform::gtk
