// The one way an operation runs a model: take a lease on the handle (the engine still alive, the
// model still loaded), then run one of its sessions once under that session's lock and read the
// outputs before the lock is released (they live in the session's buffers).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/model_cache.hpp"

namespace velmora {

// Which operation holds the session, as the poisoned-lock text names it.
enum class SessionRole { Detector, Classifier, Audio };

// A handle checked for use. Holds the engine state for as long as the operation runs.
class ModelLease {
   public:
    static Result<ModelLease> take(const ModelHandle& model);

    const ModelHandle& model() const { return *model_; }
    const ModelManifest& manifest() const { return model_->manifest(); }
    const LabelList& labels() const { return model_->labels(); }
    // What the session declares about its outputs.
    const std::vector<OutputInfo>& outputs() const { return model_->entry->sessions.outputs(); }

    // Runs a free session of the model once on `input` of `shape` under that session's lock and
    // returns what `read(const OutputSource&)` makes of the outputs; `read` must copy what it keeps.
    template <typename Read>
    auto run(SessionRole role, float* input, const std::vector<std::int64_t>& shape, Read&& read) const
        -> decltype(read(std::declval<const OutputSource&>())) {
        SessionPool::Lease session = model_->entry->sessions.take();
        if (session.poisoned()) return fail(poisoned(role));
        VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<OutputSource> outputs, session.run(input, shape));
        return read(static_cast<const OutputSource&>(*outputs));
    }

   private:
    ModelLease(const ModelHandle& model, std::shared_ptr<EngineState> engine)
        : model_(&model), engine_(std::move(engine)) {}
    static EngineError poisoned(SessionRole role);

    const ModelHandle* model_;
    std::shared_ptr<EngineState> engine_;
};

}  // namespace velmora
