/*
 * Turns a model handle into a lease by checking, in this order, for a process forked after
 * loading, a freed engine and an unloaded model, and words the errors for a poisoned session lock.
 */
#include "engine/model_run.hpp"

namespace velmora {

Result<ModelLease> ModelLease::take(const ModelHandle& model) {
    if (ort::forked_after_load()) return fail(ort::forked_child_error());
    std::shared_ptr<EngineState> engine = model.engine.lock();
    if (!engine) return fail(EngineError::engine_freed());
    if (!model.entry->loaded.load()) return fail(EngineError::model_unloaded());
    // The lease keeps the address of `model`, not a copy, so the handle must outlive it.
    return ModelLease(model, std::move(engine));
}

EngineError ModelLease::poisoned(SessionRole role) {
    switch (role) {
        case SessionRole::Detector:
            return EngineError::onnx_runtime("detector session lock poisoned");
        case SessionRole::Classifier:
            return EngineError::onnx_runtime("classifier session lock poisoned");
        case SessionRole::Audio:
            break;
    }
    return EngineError::onnx_runtime("audio session lock poisoned");
}

}  // namespace velmora
