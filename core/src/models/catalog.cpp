/*
 * Finds the models in a folder by reading the manifest.toml of each direct subfolder. Nothing is
 * cached: each scan reads the folder and its manifests again, and find_model does a full scan to
 * look up one id. An entry that cannot be used is skipped, mostly with a warning, so one broken
 * model does not hide the others. Entries come in the order in which the system lists them, which
 * is not sorted.
 */
#include "velmora/catalog.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "base/files.hpp"
#include "models/path_rules.hpp"
#include "velmora/log.hpp"
#include "velmora/manifest.hpp"

namespace velmora {
namespace {

constexpr const char* kTarget = "engine_dispatch::core::catalog";

}  // namespace

std::vector<CatalogEntry> scan_catalog(const std::filesystem::path& model_dir) {
    std::vector<CatalogEntry> entries;
    DIR* listing = ::opendir(model_dir.c_str());
    // A folder that cannot be opened gives an empty list, with no warning and no error.
    if (listing == nullptr) return entries;
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{listing};

    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it must be cleared before each call. After a failure the entries found so far are still
        // returned.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0)
                log::warn(kTarget, "skipping unreadable directory entry in " + model_dir.string() + ": " +
                                       files::os_error_text(errno));
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::filesystem::path path = model_dir / name;
        struct stat info {};
        // stat follows symbolic links, so a link to a model folder is listed like the folder
        // itself.
        if (::stat(path.c_str(), &info) != 0) {
            log::warn(kTarget,
                      "skipping entry with unreadable metadata " + path.string() + ": " + files::os_error_text(errno));
            continue;
        }
        if (!S_ISDIR(info.st_mode)) continue;
        const std::filesystem::path manifest_path = path / "manifest.toml";
        struct stat manifest_info {};
        if (::stat(manifest_path.c_str(), &manifest_info) != 0) {
            // A subfolder without a manifest is simply not a model and is passed over silently.
            // Other failures, such as denied permission, are logged.
            if (errno == ENOENT || errno == ENOTDIR) continue;
            log::warn(kTarget, "skipping manifest with unreadable existence-check " + manifest_path.string() + ": " +
                                   files::os_error_text(errno));
            continue;
        }
        auto manifest = load_manifest(manifest_path);
        if (!manifest) {
            log::warn(kTarget,
                      "skipping unloadable manifest " + manifest_path.string() + ": " + manifest.error().message());
            continue;
        }
        CatalogEntry item;
        item.info.id = manifest->id;
        item.model_type = model_type_of(*manifest);
        item.info.model_type = model_type_name(item.model_type);
        item.info.is_default = manifest->is_default;
        item.info.version = manifest->version;
        item.info.description = manifest->description;
        item.info.onnx_sha256 = manifest->onnx_sha256;
        item.info.onnx_size_bytes = manifest->onnx_size_bytes;
        item.manifest_path = manifest_path;
        entries.push_back(std::move(item));
    }
    return entries;
}

std::optional<CatalogEntry> find_model(const std::filesystem::path& model_dir, const std::string& model_id) {
    // Matches the id written in the manifest, not the folder name. If two manifests share an id,
    // the first one listed wins. The entry can be moved out because the scanned list is a
    // temporary.
    for (CatalogEntry& entry : scan_catalog(model_dir))
        if (entry.info.id == model_id) return std::move(entry);
    return std::nullopt;
}

}  // namespace velmora
