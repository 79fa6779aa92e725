// Greedy suppression through spatial grids. A candidate is only compared with the kept detections
// that could pass the test; the test itself is the same float arithmetic as a full comparison, so
// the result is identical.
#include "vision/suppression.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace velmora {
namespace {

struct CellKey {
    std::uint32_t label;
    std::int32_t level;
    std::int64_t x, y;
    bool operator==(const CellKey&) const = default;
};

struct CellHash {
    std::size_t operator()(const CellKey& k) const {
        std::uint64_t h = (static_cast<std::uint64_t>(k.label) << 32) ^ static_cast<std::uint32_t>(k.level);
        for (std::uint64_t part : {static_cast<std::uint64_t>(k.x), static_cast<std::uint64_t>(k.y)}) {
            h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
            h *= 0xbf58476d1ce4e5b9ULL;
            h ^= h >> 31;
        }
        return static_cast<std::size_t>(h);
    }
};

using Grid = std::unordered_map<CellKey, std::vector<std::uint32_t>, CellHash>;

// Greedy class-wise suppression comparing every candidate with every kept one of its label.
std::vector<Detection> suppress_by_scan(std::vector<Detection>& sorted, float iou_threshold) {
    std::vector<Detection> kept;
    for (Detection& candidate : sorted) {
        bool suppressed = false;
        for (const Detection& other : kept) {
            if (other.label_id == candidate.label_id && box_iou(other.bbox, candidate.bbox) >= iou_threshold) {
                suppressed = true;
                break;
            }
        }
        if (!suppressed) kept.push_back(std::move(candidate));
    }
    return kept;
}

// Boxes of ordinary size: their float areas keep full precision, so IoU >= t bounds the ratio of
// the two boxes' sides by 1/t (each intersection side is at most the shorter of the two sides).
// Tiny or far-out boxes are compared with everything instead.
constexpr double kSmallestSide = 0x1p-40;
constexpr double kFarthest = 0x1p20;

bool regular(const BBox& b) {
    const double w = static_cast<double>(b.x_max) - b.x_min, h = static_cast<double>(b.y_max) - b.y_min;
    return w >= kSmallestSide && h >= kSmallestSide && std::fabs(b.x_min) <= kFarthest &&
           std::fabs(b.x_max) <= kFarthest && std::fabs(b.y_min) <= kFarthest && std::fabs(b.y_max) <= kFarthest;
}

// Level of a regular box: its longer side lies in [2^level, 2^(level+1)); the grid cells of a level
// are 2^(level+1) wide, so a box of that level spans at most two cells each way.
int level_of(const BBox& b) {
    const double side = std::max(static_cast<double>(b.x_max) - b.x_min, static_cast<double>(b.y_max) - b.y_min);
    return std::ilogb(side);
}

std::int64_t cell_of(double coordinate, double cell) {
    return static_cast<std::int64_t>(std::floor(coordinate / cell));
}

std::uint64_t level_key(std::uint32_t label, int level) {
    return (static_cast<std::uint64_t>(label) << 32) | static_cast<std::uint32_t>(level);
}

}  // namespace

float box_iou(const BBox& a, const BBox& b) {
    const float area_a = std::max(0.0f, a.x_max - a.x_min) * std::max(0.0f, a.y_max - a.y_min);
    const float area_b = std::max(0.0f, b.x_max - b.x_min) * std::max(0.0f, b.y_max - b.y_min);
    const float iw = std::max(0.0f, std::min(a.x_max, b.x_max) - std::max(a.x_min, b.x_min));
    const float ih = std::max(0.0f, std::min(a.y_max, b.y_max) - std::max(a.y_min, b.y_min));
    const float intersection = iw * ih;
    const float union_area = area_a + area_b - intersection;
    return union_area <= 0.0f ? 0.0f : intersection / union_area;
}

std::vector<Detection> suppress_overlapping(std::vector<Detection> sorted, float iou_threshold) {
    // Below this threshold the side-ratio bound spans too many levels to help (and at 0 every pair
    // passes, overlapping or not).
    if (!(iou_threshold >= 0x1p-10f)) return suppress_by_scan(sorted, iou_threshold);
    const int reach = static_cast<int>(std::ceil(std::log2(1.0 / iou_threshold))) + 3;

    Grid grid;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> level_members;  // (label, level) -> kept
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> irregular_kept, all_kept;
    std::vector<Detection> kept;
    auto suppresses = [&](std::uint32_t k, const BBox& box) { return box_iou(kept[k].bbox, box) >= iou_threshold; };
    auto any_of_list = [&](const std::vector<std::uint32_t>* list, const BBox& box) {
        if (list == nullptr) return false;
        return std::any_of(list->begin(), list->end(), [&](std::uint32_t k) { return suppresses(k, box); });
    };
    auto find = [](auto& map, auto key) -> decltype(&map.begin()->second) {
        auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    };

    for (Detection& candidate : sorted) {
        const BBox& box = candidate.bbox;
        const std::uint32_t label = candidate.label_id;
        bool suppressed = false;
        if (!regular(box)) {
            suppressed = any_of_list(find(all_kept, label), box);
        } else {
            suppressed = any_of_list(find(irregular_kept, label), box);
            const int own = level_of(box);
            // The most likely suppressor has this box's own size: search outwards from there.
            for (int step = 0; !suppressed && step <= 2 * reach; ++step) {
                const int level = own + (step % 2 == 0 ? step / 2 : -(step + 1) / 2);
                const std::vector<std::uint32_t>* members = find(level_members, level_key(label, level));
                if (members == nullptr) continue;
                // A kept box overlapping this one has its corner within one of its own sides (less
                // than a cell) before this box's start; one more cell each way absorbs rounding.
                const double cell = std::ldexp(1.0, level + 1);
                const std::int64_t x0 = cell_of(box.x_min - cell, cell) - 1, x1 = cell_of(box.x_max, cell) + 1;
                const std::int64_t y0 = cell_of(box.y_min - cell, cell) - 1, y1 = cell_of(box.y_max, cell) + 1;
                const double cells = static_cast<double>(x1 - x0 + 1) * static_cast<double>(y1 - y0 + 1);
                if (cells >= static_cast<double>(members->size())) {
                    suppressed = any_of_list(members, box);
                    continue;
                }
                for (std::int64_t gy = y0; !suppressed && gy <= y1; ++gy)
                    for (std::int64_t gx = x0; !suppressed && gx <= x1; ++gx)
                        suppressed = any_of_list(find(grid, CellKey{label, level, gx, gy}), box);
            }
        }
        if (suppressed) continue;
        const auto index = static_cast<std::uint32_t>(kept.size());
        all_kept[label].push_back(index);
        if (regular(box)) {
            const int level = level_of(box);
            const double cell = std::ldexp(1.0, level + 1);
            grid[CellKey{label, level, cell_of(box.x_min, cell), cell_of(box.y_min, cell)}].push_back(index);
            level_members[level_key(label, level)].push_back(index);
        } else {
            irregular_kept[label].push_back(index);
        }
        kept.push_back(std::move(candidate));
    }
    return kept;
}

void merge_nearby_points(std::vector<Detection>& sorted, float half_size, float image_width, float image_height) {
    if (half_size == 0.0f) return;
    const float limit = (2.0f * half_size) * (2.0f * half_size);
    // Two centres closer than 2 x half_size differ by less than a cell in each axis, so they lie in
    // neighbouring cells; the extra pixel keeps the cell index safe from rounding.
    const double cell = 2.0 * static_cast<double>(half_size) + 1.0;
    std::vector<float> cx(sorted.size()), cy(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const BBox& b = sorted[i].bbox;
        cx[i] = (b.x_min + b.x_max) / 2.0f * image_width;
        cy[i] = (b.y_min + b.y_max) / 2.0f * image_height;
    }
    std::unordered_map<CellKey, std::vector<std::uint32_t>, CellHash> grid;
    std::size_t out = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // A centre that is not finite is never within the limit of anything, either way round.
        const bool finite = std::isfinite(cx[i]) && std::isfinite(cy[i]);
        bool dropped = false;
        if (finite) {
            const std::int64_t gx = cell_of(cx[i], cell), gy = cell_of(cy[i], cell);
            for (std::int64_t y = gy - 1; !dropped && y <= gy + 1; ++y) {
                for (std::int64_t x = gx - 1; !dropped && x <= gx + 1; ++x) {
                    auto it = grid.find(CellKey{0, 0, x, y});
                    if (it == grid.end()) continue;
                    for (std::uint32_t k : it->second) {
                        const float dx = cx[i] - cx[k], dy = cy[i] - cy[k];
                        if (limit > dx * dx + dy * dy) {
                            dropped = true;
                            break;
                        }
                    }
                }
            }
        }
        if (dropped) continue;
        // Indices refer to the centre arrays, which keep their positions while detections compact.
        if (finite)
            grid[CellKey{0, 0, cell_of(cx[i], cell), cell_of(cy[i], cell)}].push_back(static_cast<std::uint32_t>(i));
        if (out != i) sorted[out] = std::move(sorted[i]);  // never move an element onto itself
        ++out;
    }
    sorted.resize(out);
}

}  // namespace velmora
