// Pieces shared by the per-file operations (detect, classify, pipeline, detect_audio).
#pragma once

#include "base/stopwatch.hpp"
#include "engine/model_cache.hpp"
