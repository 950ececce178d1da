// Small helpers the GTK backend's display-free tests share.
#pragma once

#include <chrono>
#include <thread>

namespace quillaret::gtk_testing {

using namespace std::chrono_literals;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

}  // namespace quillaret::gtk_testing
