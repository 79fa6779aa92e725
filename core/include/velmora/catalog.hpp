// The catalog: what the model directory holds, scanned afresh on every request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora/error.hpp"
#include "velmora/manifest.hpp"
#include "velmora/records.hpp"

namespace velmora {

struct CatalogEntry {
    ModelInfo info;
    ModelType model_type = ModelType::Detector;  // info.model_type is its name
    std::filesystem::path manifest_path;
};

// Rejects ids that would build a path outside the model directory.
Status check_model_id(const std::string& model_id);

// Never fails: unreadable or invalid entries are logged and skipped.
std::vector<CatalogEntry> scan_catalog(const std::filesystem::path& model_dir);

std::optional<CatalogEntry> find_model(const std::filesystem::path& model_dir, const std::string& model_id);

}  // namespace velmora
