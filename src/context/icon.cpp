/*
 * Renders the 32 by 32 default window icon at compile time and returns a fixed-size view of those
 * constant bytes.
 */
#include "context/icon.hpp"

namespace quillaret::context::icon {
namespace {

constexpr auto window_icon = render<default_window_icon_size>();
static_assert(window_icon.size() == 4096);

}  // namespace

std::span<const std::uint8_t, default_window_icon_size * default_window_icon_size * 4>
default_window_icon() noexcept {
    return window_icon;
}

}  // namespace quillaret::context::icon
