// Greedy suppression of duplicate detections, in time near-linear in the number of candidates.
// Both functions give exactly what the plain quadratic loops give (every kept detection is compared
// with every later one), because a spatial index only skips pairs that cannot meet the test.
#pragma once

#include <vector>

#include "velmora/records.hpp"

namespace velmora {

// Intersection over union of two boxes; 0 when the union is empty.
float box_iou(const BBox& a, const BBox& b);

// Class-wise non-maximum suppression of candidates sorted by confidence, highest first: a
// candidate is dropped when a kept one of the same label_id overlaps it with IoU >= iou_threshold.
std::vector<Detection> suppress_overlapping(std::vector<Detection> sorted, float iou_threshold);

// Point detections sorted by confidence, highest first: drops every one whose box centre lies
// closer than 2 x half_size pixels (any label) to a kept one. Centres are box centres scaled by
// the picture's width and height.
void merge_nearby_points(std::vector<Detection>& sorted, float half_size, float image_width, float image_height);

}  // namespace velmora
