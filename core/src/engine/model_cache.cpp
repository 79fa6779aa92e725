/*
 * Finds models by id and loads them on first use. A lookup needs only the shared lock on the map;
 * a miss takes the loading lock, looks again and then loads. Loading reads the manifest and
 * labels, checks the files, opens the sessions and validates their outputs, and only a complete
 * entry is put into the map. Each entry carries a loaded flag, cleared when it is replaced or when
 * the engine releases its models.
 */
#include "engine/model_cache.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/files.hpp"
#include "engine/engine_state.hpp"
#include "velmora/catalog.hpp"
#include "velmora/log.hpp"
#include "vision/output_decoding.hpp"

namespace velmora {
namespace {

// Used where the lock on the map is poisoned: the process stops, as the map may have been left
// half changed.
[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// The manifest's paths are relative and free of "..", but a symbolic link inside the model's folder
// could still lead anywhere; what it leads to must lie inside the folder too.
Status check_inside(const std::filesystem::path& file, const std::filesystem::path& model_dir, const char* what) {
    if (files::resolves_inside(file, model_dir)) return ok();
    return fail(EngineError::path_rejected(std::string(what) + ": resolves outside the model directory: '" +
                                           file.string() + "'"));
}

// A label file longer than the model's classes is most likely another model's: its extra names are
// never used, and the ones used may not be this model's. Shorter files are fine (unknown_{k}).
void warn_of_unused_labels(const std::string& model_id, const ModelManifest& manifest, const LabelList& labels,
                           const std::vector<OutputInfo>& outputs, const std::filesystem::path& model_dir) {
    // The class count may be unknown, and then no warning is possible. With 5 labels and 3
    // classes, the message says that the labels past class 2 are never used.
    const std::optional<std::size_t> classes = declared_class_count(outputs, manifest);
    if (!manifest.labels || !classes || labels.size() <= *classes) return;
    log::warn("velmora_engine::models",
              "label file " + (model_dir / manifest.labels->file).string() + " names " + std::to_string(labels.size()) +
                  " classes but model '" + model_id + "' has " + std::to_string(*classes) + "; the labels past class " +
                  std::to_string(*classes - 1) + " are never used",
              {{"model_id", model_id}, {"labels", std::uint64_t{labels.size()}}, {"classes", std::uint64_t{*classes}}});
}

}  // namespace

// Returns a shared pointer, so the entry stays alive after the read lock is released. An entry
// whose loaded flag is cleared counts as missing, which makes get_model load it again.
std::shared_ptr<ModelEntry> ModelCache::find_loaded(const std::string& model_id) {
    auto guard = models_lock_.read();
    if (models_lock_.poisoned()) fatal("models lock poisoned");
    auto found = models_.find(model_id);
    if (found == models_.end() || !found->second->loaded.load()) return nullptr;
    return found->second;
}

Result<ModelHandle> ModelCache::get_model(const std::shared_ptr<EngineState>& engine, const std::string& model_id) {
    // A child forked from an engine's process: its inherited locks and sessions may be mid-use.
    if (ort::forked_after_load()) return fail(ort::forked_child_error());
    if (auto entry = find_loaded(model_id)) return ModelHandle{entry->manifest.id, engine, entry};
    // Held until load_model returns, so models load one at a time, even those with different ids.
    // Models already loaded are found above without it.
    auto loading = loading_lock_.lock();
    if (loading_lock_.poisoned()) return fail(EngineError::onnx_runtime("loading_lock poisoned"));
    // Another thread may have loaded this model while this one waited for the lock; without the
    // second look it would be loaded twice.
    if (auto entry = find_loaded(model_id)) return ModelHandle{entry->manifest.id, engine, entry};
    return load_model(engine, model_id);
}

Result<ModelHandle> ModelCache::load_model(const std::shared_ptr<EngineState>& engine, const std::string& model_id) {
    // The id becomes part of a path on the next line, so it has to be checked first.
    VELMORA_TRY(check_model_id(model_id));
    const std::filesystem::path model_dir = engine->config.model_dir / model_id;
    VELMORA_ASSIGN_OR_RETURN(ModelManifest manifest, load_manifest(model_dir / "manifest.toml"));
    // For Fp16 the optional file_fp16 is dereferenced without a test here, so the manifest must
    // have it set for that precision.
    const std::filesystem::path model_file =
        model_dir / (manifest.precision == Precision::Fp16 ? *manifest.file_fp16 : manifest.file);
    LabelList labels;
    if (manifest.labels) {
        const std::filesystem::path label_file = model_dir / manifest.labels->file;
        VELMORA_TRY(check_inside(label_file, model_dir, "label file"));
        VELMORA_ASSIGN_OR_RETURN(labels, load_labels(label_file, manifest.labels->format));
    }
    // Tested before check_inside, so that a missing file is reported as missing and not as lying
    // outside the folder.
    if (!files::exists(model_file))
        return fail(EngineError::onnx_runtime("File at `" + model_file.string() + "` does not exist"));
    VELMORA_TRY(check_inside(model_file, model_dir, "model file"));
    // ONNX Runtime would block for ever opening a FIFO, holding the loading lock meanwhile.
    if (!files::is_regular(model_file))
        return fail(EngineError::onnx_runtime("File at `" + model_file.string() + "` is not a regular file"));
    // The slow opening happens without the lock on the map, so other threads can still look up
    // loaded models meanwhile.
    VELMORA_ASSIGN_OR_RETURN(std::vector<std::unique_ptr<ModelRunner>> sessions, engine->open_model(model_file));
    // A model whose outputs do not fit its manifest fails here, before anything is cached, so the
    // next request starts afresh.
    VELMORA_TRY(validate_outputs(sessions.front()->outputs(), manifest));
    warn_of_unused_labels(model_id, manifest, labels, sessions.front()->outputs(), model_dir);

    // The entry is filled completely before it enters the map, because readers use its manifest
    // and labels without a lock.
    auto entry = std::make_shared<ModelEntry>(std::move(sessions));
    entry->manifest = std::move(manifest);
    entry->labels = std::move(labels);
    {
        auto guard = models_lock_.write();
        if (models_lock_.poisoned()) fatal("models lock poisoned");
        // A new id gives an empty slot. An entry being replaced is marked as unloaded first, for
        // those who still hold it.
        auto& slot = models_[model_id];
        if (slot) slot->loaded.store(false);
        slot = entry;
    }
    return ModelHandle{entry->manifest.id, engine, entry};
}

// The flags are cleared before the map, since an entry still held elsewhere outlives its place in
// the map and can then be recognised as unloaded.
void ModelCache::release_models() {
    auto guard = models_lock_.write();
    if (models_lock_.poisoned()) fatal("models lock poisoned");
    for (auto& [id, entry] : models_) entry->loaded.store(false);
    models_.clear();
}

const ModelManifest& ModelHandle::manifest() const { return entry->manifest; }
const LabelList& ModelHandle::labels() const { return entry->labels; }

std::vector<SessionUse> session_use(const ModelHandle& model) { return model.entry->sessions.use(); }

}  // namespace velmora
