// A loaded model as the operations receive it. Shares the cache entry's session, manifest and
// labels; reaches the engine only weakly, so a handle never keeps a released engine alive.
#pragma once

#include <memory>
#include <string>

#include "velmora/manifest.hpp"

namespace velmora {

struct EngineState;
struct ModelEntry;

struct ModelHandle {
    std::string model_id;  // the manifest's id, as error messages quote it
    std::weak_ptr<EngineState> engine;
    std::shared_ptr<ModelEntry> entry;

    const ModelManifest& manifest() const;
    const LabelList& labels() const;
};

}  // namespace velmora
