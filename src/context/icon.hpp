// The program's mark: a rounded square in the brand colour carrying a white "Q" (a clock ring
// with a quill-like tail). Drawn by a constant-evaluated function so that the default window
// icon is plain constant bytes in the program and the packaging icons come from the same
// drawing at larger sizes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quillaret::context::icon {

inline constexpr std::uint8_t brand_red = 0xdf;
inline constexpr std::uint8_t brand_green = 0x4d;
inline constexpr std::uint8_t brand_blue = 0x44;

namespace detail {

// Squared distance from (px, py) to the segment (ax, ay)-(bx, by).
constexpr double segment_distance2(double px, double py, double ax, double ay, double bx,
                                   double by) {
    const double dx = bx - ax;
    const double dy = by - ay;
    double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const double qx = ax + t * dx - px;
    const double qy = ay + t * dy - py;
    return qx * qx + qy * qy;
}

// Inside the rounded square filling the unit square with a small margin.
constexpr bool in_background(double x, double y) {
    constexpr double margin = 0.03;
    constexpr double radius = 0.22;
    constexpr double lo = margin + radius;
    constexpr double hi = 1.0 - margin - radius;
    if (x < margin || x > 1.0 - margin || y < margin || y > 1.0 - margin) return false;
    const double cx = x < lo ? lo : (x > hi ? hi : x);
    const double cy = y < lo ? lo : (y > hi ? hi : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// The white "Q": a clock face (ring and two hands) with a short tail towards the lower right.
constexpr bool in_mark(double x, double y) {
    constexpr double cx = 0.48;
    constexpr double cy = 0.48;
    constexpr double outer = 0.28;
    constexpr double inner = 0.19;
    const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    if (d2 <= outer * outer && d2 >= inner * inner) return true;
    constexpr double tail = 0.05;
    if (segment_distance2(x, y, 0.63, 0.63, 0.76, 0.76) <= tail * tail) return true;
    constexpr double hand = 0.03;
    return segment_distance2(x, y, cx, cy, cx, 0.35) <= hand * hand ||
           segment_distance2(x, y, cx, cy, 0.58, cy) <= hand * hand;
}

}  // namespace detail

// One pixel of the mark drawn at `size` by `size` pixels, as red, green, blue, alpha
// (straight alpha), anti-aliased by 4 x 4 samples per pixel.
constexpr std::array<std::uint8_t, 4> pixel(std::uint32_t size, std::uint32_t x,
                                            std::uint32_t y) {
    constexpr int samples = 4;
    int brand = 0;
    int white = 0;
    for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
            const double u = (x + (sx + 0.5) / samples) / size;
            const double v = (y + (sy + 0.5) / samples) / size;
            if (!detail::in_background(u, v)) continue;
            if (detail::in_mark(u, v)) {
                ++white;
            } else {
                ++brand;
            }
        }
    }
    const int covered = brand + white;
    if (covered == 0) return {0, 0, 0, 0};
    auto mix = [&](int brand_value) {
        return static_cast<std::uint8_t>((brand * brand_value + white * 255 + covered / 2) /
                                         covered);
    };
    return {mix(brand_red), mix(brand_green), mix(brand_blue),
            static_cast<std::uint8_t>((covered * 255 + samples * samples / 2) /
                                      (samples * samples))};
}

template <std::uint32_t Size>
constexpr std::array<std::uint8_t, Size * Size * 4> render() {
    std::array<std::uint8_t, Size * Size * 4> out{};
    for (std::uint32_t y = 0; y < Size; ++y) {
        for (std::uint32_t x = 0; x < Size; ++x) {
            const auto p = pixel(Size, x, y);
            for (std::uint32_t c = 0; c < 4; ++c) out[(y * Size + x) * 4 + c] = p[c];
        }
    }
    return out;
}

inline constexpr std::uint32_t default_window_icon_size = 32;

// The default window icon: 32 x 32 pixels, row by row, RGBA, 4,096 bytes.
std::span<const std::uint8_t, default_window_icon_size * default_window_icon_size * 4>
default_window_icon() noexcept;

}  // namespace quillaret::context::icon
