#pragma once
// The connected AI provider as a native Pellion turn uses it: the Quarn provider
// clients with one system and one user message and no tools.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "pellion/native/pellion_native_turn.h"
#include "quarn/provider/provider_chat_records.h"

namespace orvel {

// Streams the answer; the auth kind is "oauth" for an OAuth connection, else "api_key".
PellionNativeProvider pellion_native_provider_for_settings(quarn::ProviderClientSettings settings, std::string model);

// The signed-in account's verified provider. A provider that fails its credential
// check comes back refused, with its auth kind, so the turn can say what to fix.
Result<PellionNativeProvider> resolve_pellion_native_provider(const std::filesystem::path& workspace_root,
                                                              const std::optional<std::string>& model_id);

// The option the native runtime list starts with.
PellionRuntimeOption describe_pellion_provider_option(const std::filesystem::path& workspace_root);

}  // namespace orvel
