// The window's default icon, drawn at compile time: a green leaf with a pair of angle
// brackets on it, 32 x 32 RGBA.
#include "config/packaged_config.hpp"

#include <array>

namespace forklume_lib::config {

namespace {

constexpr int kSize = 32;

struct Point {
    double x;
    double y;
};

// Squared distance from p to the segment a-b.
constexpr double distance2(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return ex * ex + ey * ey;
}

constexpr std::array<std::uint8_t, kSize * kSize * 4> draw_icon() {
    std::array<std::uint8_t, kSize * kSize * 4> px{};
    constexpr Point kStrokes[][2] = {
        {{13.5, 10}, {9, 16}}, {{9, 16}, {13.5, 22}}, {{18.5, 10}, {23, 16}}, {{23, 16}, {18.5, 22}}};
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double cx = x + 0.5 - kSize / 2.0, cy = y + 0.5 - kSize / 2.0;
            // The leaf: the lens where two circles (radius 17, centres 8 to either side of the
            // rising diagonal) overlap, pointed at both ends.
            constexpr double kRadius = 17, kOffset = 8, kSqrt2 = 1.4142135623730951;
            const double along2 = (cx - cy) * (cx - cy) / 2, across = (cx + cy) / kSqrt2;
            const double near = (across - kOffset) * (across - kOffset) + along2;
            const double far = (across + kOffset) * (across + kOffset) + along2;
            if (near > kRadius * kRadius || far > kRadius * kRadius) continue;
            bool bracket = false;
            for (const auto& stroke : kStrokes) bracket = bracket || distance2({x + 0.5, y + 0.5}, stroke[0], stroke[1]) <= 1.3;
            const std::size_t i = static_cast<std::size_t>(y * kSize + x) * 4;
            px[i + 0] = bracket ? 0xF9 : 0x22;
            px[i + 1] = bracket ? 0xFA : 0xA0;
            px[i + 2] = bracket ? 0xFB : 0x4E;
            px[i + 3] = 0xFF;
        }
    }
    return px;
}

constexpr auto kIcon = draw_icon();
static_assert(kIcon.size() == 4096);

}  // namespace

WindowIcon default_window_icon() { return WindowIcon{kSize, kSize, std::span<const std::uint8_t>(kIcon)}; }

}  // namespace forklume_lib::config
