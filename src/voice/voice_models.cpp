/*
 * Answers which catalog models are present in the workspace's voice-models folder and which one is
 * active, and deletes them on request. State lives in the files themselves: a model counts by its
 * file, the active one by the id written in a marker file. The functions taking a root do the file
 * work without lock or account check; the commands taking the voice state add both gates, and the
 * two that take a mutable state also hold the local model lock.
 */
#include "voice/voice_models.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/text.h"

namespace orvel {
namespace {

std::filesystem::path models_folder(const std::filesystem::path& root) { return root / "voice-models"; }

constexpr std::string_view kModelLockUnavailable = "Local voice-model update state is unavailable.";

}  // namespace

// The list is built once and lives until the program ends, so references and pointers to its
// entries stay valid. The entries are views of string literals and own nothing.
const std::vector<VoiceModelCatalogEntry>& voice_model_catalog() {
    static const std::vector<VoiceModelCatalogEntry> catalog = {
        {"ggml-base.en", "Base English", "ggml-base.en.bin", "148 MB", 147'964'211,
         "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002",
         "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin"},
        {"ggml-small.en", "Small English", "ggml-small.en.bin", "488 MB", 487'614'201,
         "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d",
         "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.en.bin"},
    };
    return catalog;
}

std::optional<std::string> read_active_voice_model_id(const std::filesystem::path& root) {
    std::ifstream marker(models_folder(root) / "active-model", std::ios::binary);
    if (!marker) return std::nullopt;
    std::ostringstream text;
    text << marker.rdbuf();
    if (marker.bad()) return std::nullopt;
    // The trimmed result is a view, so the text needs a named string that outlives it; the return
    // below copies it out.
    const std::string content = text.str();
    const auto trimmed = trim_unicode_whitespace(content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool voice_model_installed(const std::filesystem::path& root, const VoiceModelCatalogEntry& entry) {
    struct stat info{};
    const auto file = models_folder(root) / entry.file_name;
    // The size must match to the byte, so a partly copied model does not count as installed. stat
    // follows links, which means a link to a regular file of the right size does count.
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_size) == entry.size_bytes;
}

std::vector<VoiceModelEntry> list_voice_model_entries(const std::filesystem::path& root,
                                                      const std::optional<std::string>& active_id) {
    std::vector<VoiceModelEntry> entries;
    for (const auto& model : voice_model_catalog()) {
        const bool installed = voice_model_installed(root, model);
        // A marker alone does not make a model active: if it names a model whose file is missing,
        // both flags are false. Without a marker the comparison is false for every entry.
        entries.push_back({std::string(model.id), std::string(model.label), model.size_bytes,
                           std::string(model.size_label), installed, installed && active_id == model.id, false,
                           std::string(kLocalSttUnavailableInBuild)});
    }
    return entries;
}

std::optional<ActiveVoiceModel> find_active_voice_model(const std::filesystem::path& root) {
    const auto active = read_active_voice_model_id(root);
    if (!active) return std::nullopt;
    // An id unknown to the catalog and a known one whose file is missing or has the wrong size
    // both end in none.
    for (const auto& model : voice_model_catalog())
        if (model.id == *active && voice_model_installed(root, model))
            return ActiveVoiceModel{*active, models_folder(root) / model.file_name};
    return std::nullopt;
}

Result<std::vector<VoiceModelEntry>> delete_local_voice_model(const std::filesystem::path& root,
                                                              std::string_view model_id) {
    const auto id = trim_unicode_whitespace(model_id);
    const VoiceModelCatalogEntry* model = nullptr;
    // The id is matched exactly, letter case included, and the file name is then taken from the
    // catalog entry. The caller's text therefore never becomes part of a path.
    for (const auto& entry : voice_model_catalog())
        if (entry.id == id) model = &entry;
    if (!model) return fail("Unknown local voice model.");
    // A link of the model's name is removed as a link; what it points at stays.
    std::error_code error;
    const auto file = models_folder(root) / model->file_name;
    // A missing file is no error: deleting a model that is not there still clears its marker below
    // and returns the current list.
    if (std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
        if (!std::filesystem::remove(file, error) || error) return fail("Unable to delete the local voice model.");
    }
    // The marker goes after the file and just when it names this model, so another active model
    // stays active. Should the marker remain, the list still shows this model as inactive, because
    // its file is gone.
    if (read_active_voice_model_id(root) == model->id) std::filesystem::remove(models_folder(root) / "active-model", error);
    return list_voice_model_entries(root, read_active_voice_model_id(root));
}

Result<std::vector<VoiceModelEntry>> list_voice_models(const VoiceRuntimeState& state) {
    const auto authority = TRY(begin_voice_command(state));
    // The marker is read afresh for each listing, and this command does not wait for the model
    // lock.
    auto entries = list_voice_model_entries(state.workspace_root, read_active_voice_model_id(state.workspace_root));
    TRY(confirm_voice_authority(state, authority));
    return entries;
}

Result<std::vector<VoiceModelEntry>> delete_voice_model(VoiceRuntimeState& state, std::string_view model_id) {
    const auto authority = TRY(begin_voice_command(state));
    auto guard = state.local_model_lock.lock();
    if (!guard) return fail(kModelLockUnavailable);
    // The account may have changed while this call waited for the lock, so it is confirmed again
    // before a file is removed.
    TRY(confirm_voice_authority(state, authority));
    auto entries = TRY(delete_local_voice_model(state.workspace_root, model_id));
    // By now the file is already deleted; an account change here withholds the list but does not
    // bring the file back.
    TRY(confirm_voice_authority(state, authority));
    return entries;
}

// Each path ends in an error. The gates and the lock still come first, so a session or lock
// problem is reported ahead of the fixed answer that nothing was downloaded.
Status download_voice_model(VoiceRuntimeState& state) {
    const auto authority = TRY(begin_voice_command(state));
    auto guard = state.local_model_lock.lock();
    if (!guard) return fail(kModelLockUnavailable);
    TRY(confirm_voice_authority(state, authority));
    return fail(kNoModelDownloaded);
}

}  // namespace orvel
