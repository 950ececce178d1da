// This process's own memory figures, as the kernel keeps them in /proc/self/status.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace quillaret::testing_support {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM", "RssAnon"); -1 when missing.
inline long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

}  // namespace quillaret::testing_support
