#pragma once
// The models a user may pick for a provider connection: a built-in list per
// provider family, merged with the account's cache of models the provider
// reported, both filtered by the connection's auth mode ("oauth" or "api_key").
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"
#include "providers/provider_model_option.h"

namespace orvel::quarn {

// "openrouter", "anthropic", "gemini", "grok", "openai" or "unsupported", by
// the first marker the ASCII-lower-cased text contains.
std::string normalize_quarn_provider_id(std::string_view provider);

ProviderModelOption build_static_model_option(std::string model_id, std::string label,
                                              std::vector<std::string> auth_modes, bool is_default);
// A model the provider reported: the one auth mode, not default, execution ready, source "network".
ProviderModelOption build_model_option_from_strings(std::string model_id, std::string label, std::string auth_mode);

// The built-in entries of the provider's key, in table order; the first is the default.
std::vector<ProviderModelOption> list_builtin_provider_models(std::string_view provider);
// Those whose auth modes contain the auth mode exactly.
std::vector<ProviderModelOption> list_static_quarn_models(std::string_view provider, std::string_view auth_mode);

// Column 0 the model id, column 1 the label; source "cache".
ProviderModelOption map_cached_model_row(const db::Statement& row, std::string_view auth_mode);

// By label without regard to ASCII case, then model id.
Result<std::vector<ProviderModelOption>> read_cached_quarn_models(db::Connection& connection,
                                                                  std::string_view owner_account_ref,
                                                                  std::string_view provider,
                                                                  std::string_view auth_mode);

// Built-in entries first, then the surviving cached ones; each id once, and a
// cached id of a built-in model the auth mode does not support never offered.
std::vector<ProviderModelOption> merge_quarn_model_catalog(std::string_view provider, std::string_view auth_mode,
                                                           const std::vector<ProviderModelOption>& cached);

// An empty list keeps the cache; otherwise deletes the key's rows and inserts the
// discovered ones trimmed. Opens no transaction of its own.
Status replace_cached_quarn_models(db::Connection& connection, std::string_view owner_account_ref,
                                   std::string_view provider, std::string_view auth_mode,
                                   const std::vector<ProviderModelOption>& discovered);

// provider and auth_mode only word the refusal.
Status validate_quarn_model_choice(std::string_view provider, std::string_view auth_mode,
                                   const std::vector<ProviderModelOption>& catalog, std::string_view model_id,
                                   bool allow_custom);

std::string write_provider_model_source(const ProviderModelOption& option);
nlohmann::ordered_json serialize_provider_model_option(const ProviderModelOption& option);
nlohmann::ordered_json serialize_provider_model_options(const std::vector<ProviderModelOption>& options);

}  // namespace orvel::quarn
