#pragma once
// The local speech-to-text model catalog and the workspace's voice-models
// folder. Local transcription is not available in this build: files already
// there can be listed and deleted, nothing is ever downloaded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "voice/voice_records.h"
#include "voice/voice_runtime_state.h"

namespace orvel {

struct VoiceModelCatalogEntry {
    std::string_view id;
    std::string_view label;
    std::string_view file_name;
    std::string_view size_label;
    std::uint64_t size_bytes;
    std::string_view sha256;
    // Catalog settings only: no operation reads them.
    std::string_view download_url;
};

const std::vector<VoiceModelCatalogEntry>& voice_model_catalog();

inline constexpr std::string_view kLocalSttUnavailableInBuild = "Local STT is unavailable in this Linux build.";
inline constexpr std::string_view kNoModelDownloaded =
    "Local STT is unavailable in this build; no model was downloaded.";

struct ActiveVoiceModel {
    std::string id;
    std::filesystem::path file;
};

// The marker's trimmed text; none when it is missing, unreadable or blank.
std::optional<std::string> read_active_voice_model_id(const std::filesystem::path& root);
// A regular file of exactly the catalog size.
bool voice_model_installed(const std::filesystem::path& root, const VoiceModelCatalogEntry& entry);
std::vector<VoiceModelEntry> list_voice_model_entries(const std::filesystem::path& root,
                                                      const std::optional<std::string>& active_id);
// The marker names a catalog model that is installed.
std::optional<ActiveVoiceModel> find_active_voice_model(const std::filesystem::path& root);
Result<std::vector<VoiceModelEntry>> delete_local_voice_model(const std::filesystem::path& root,
                                                              std::string_view model_id);

// The three commands, between the gates.
Result<std::vector<VoiceModelEntry>> list_voice_models(const VoiceRuntimeState& state);
Result<std::vector<VoiceModelEntry>> delete_voice_model(VoiceRuntimeState& state, std::string_view model_id);
Status download_voice_model(VoiceRuntimeState& state);

}  // namespace orvel
