// A loaded model as the operations receive it. Shares the cache entry's session, manifest and
// labels; reaches the engine only weakly, so a handle never keeps a released engine alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// How a model's sessions have been used, one entry a session in order: the runs each made and the
// most runs ever inside it at once (1 once it has run: one run at a time on one session).
struct SessionUse {
    std::uint64_t runs = 0;
    std::uint32_t most_at_once = 0;
};
std::vector<SessionUse> session_use(const ModelHandle& model);

}  // namespace velmora
