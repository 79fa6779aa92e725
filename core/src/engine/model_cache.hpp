// The engine's cache of loaded models: the sessions, manifest and label list of each model id.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "base/locks.hpp"
#include "engine/session_pool.hpp"
#include "velmora/manifest.hpp"
#include "velmora/model_handle.hpp"

namespace velmora {

struct ModelEntry {
    explicit ModelEntry(std::vector<std::unique_ptr<ModelRunner>> runners) : sessions(std::move(runners)) {}
    ModelManifest manifest;
    LabelList labels;
    SessionPool sessions;  // each session behind its own lock, held for one run
    std::atomic<bool> loaded{true};
};

class ModelCache {
   public:
    Result<ModelHandle> get_model(const std::shared_ptr<EngineState>& engine, const std::string& model_id);
    void release_models();

   private:
    std::shared_ptr<ModelEntry> find_loaded(const std::string& model_id);
    Result<ModelHandle> load_model(const std::shared_ptr<EngineState>& engine, const std::string& model_id);

    PoisonMutex loading_lock_;
    PoisonSharedMutex models_lock_;
    std::map<std::string, std::shared_ptr<ModelEntry>> models_;
};

}  // namespace velmora
