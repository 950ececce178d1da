#pragma once

#include "platform/platform.hpp"

namespace quillaret::shell {

// The local pages compiled into the program: "/titlebar.html", "/index.html", "/spike.html".
platform::PageTable embedded_pages();

}  // namespace quillaret::shell
