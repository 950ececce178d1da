// Window `main` closed by the user while a child window stays open: the program keeps running
// without the `content` web view.
#pragma once

#include <gtest/gtest.h>

#include "support/deployment_values.hpp"
#include "support/headless_app.hpp"

namespace quillaret::testing {

inline void leave_only_a_child_window(HeadlessApp& h) {
    platform::WindowConfig window;
    window.label = "child-1";
    window.title = "child";
    platform::WebviewConfig view;
    view.label = "child-1";
    view.url = platform::WebviewUrl::external((deployed::app_origin() + "/x"));
    ASSERT_TRUE(h.backend->create_webview_window(window, view));
    h.backend->close_window(h.app, "main");
    ASSERT_FALSE(h.backend->has_webview("content"));
    ASSERT_FALSE(h.backend->has_window("main"));
    h.backend->clear_calls();
}

}  // namespace quillaret::testing
