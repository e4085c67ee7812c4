#pragma once
// The connected AI provider as a native Pellion turn uses it: the Quarn provider
// clients with one system and one user message and no tools.
#include <string>

#include "core/result.h"
#include "pellion/native/pellion_native_turn.h"
#include "quarn/provider/provider_chat_records.h"

namespace orvel {

// Streams the answer; the auth kind is "oauth" for an OAuth connection, else "api_key".
PellionNativeProvider pellion_native_provider_for_settings(quarn::ProviderClientSettings settings, std::string model);

}  // namespace orvel
