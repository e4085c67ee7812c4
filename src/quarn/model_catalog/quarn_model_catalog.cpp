/*
 * Builds the list of models offered for a provider and auth mode, stores an account's discovered
 * models in the quarn_provider_models table, checks a chosen id and writes options as JSON.
 * Provider text is first reduced to a family key, which selects the built-in entries as well as
 * the cache rows, so reading and replacing meet on the same rows. Cached rows read here can go
 * into the merge, where built-in entries come first and win over a cached row with the same id.
 */
#include "quarn/model_catalog/quarn_model_catalog.h"

#include <algorithm>
#include <array>
#include <set>

#include <sqlite3.h>

#include "core/text.h"
#include "core/time.h"

namespace orvel::quarn {

namespace {

// The views point at string literals, so the table can be constexpr and never dangles. Its size is
// written out: too many entries fail to compile, and too few would leave blank ones, whose empty
// provider matches no key.
struct QuarnCatalogEntry {
    std::string_view provider;
    std::string_view model_id;
    std::string_view label;
    bool has_oauth;  // every entry supports "api_key"; some "oauth" first
    // Copied to the option as it stands and not derived from the position, so a new first entry
    // for a provider needs this flag moved to it.
    bool is_default;
};

// Within a provider the order is the list's order; its first entry is its default.
constexpr std::array<QuarnCatalogEntry, 31> kQuarnCatalogEntries = {{
    {"grok", "grok-4", "Grok 4", true, true},
    {"grok", "grok-3", "Grok 3", true, false},
    {"grok", "grok-3-mini", "Grok 3 Mini", true, false},
    {"gemini", "gemini-2.5-pro", "Gemini 2.5 Pro", false, true},
    {"gemini", "gemini-2.5-flash", "Gemini 2.5 Flash", false, false},
    {"gemini", "gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", false, false},
    {"gemini", "gemini-2.0-flash", "Gemini 2.0 Flash", false, false},
    {"anthropic", "claude-opus-4-1-20250805", "Claude Opus 4.1", false, true},
    {"anthropic", "claude-sonnet-4-20250514", "Claude Sonnet 4", false, false},
    {"anthropic", "claude-3-7-sonnet-20250219", "Claude 3.7 Sonnet", false, false},
    {"anthropic", "claude-3-5-haiku-20241022", "Claude 3.5 Haiku", false, false},
    {"openrouter", "openrouter/auto", "OpenRouter Auto", false, true},
    {"openrouter", "openai/gpt-5.6-sol", "OpenAI GPT-5.6 Sol via OpenRouter", false, false},
    {"openrouter", "openai/gpt-5.5", "OpenAI GPT-5.5 via OpenRouter", false, false},
    {"openrouter", "openai/gpt-5", "OpenAI GPT-5 via OpenRouter", false, false},
    {"openrouter", "anthropic/claude-sonnet-4", "Claude Sonnet 4 via OpenRouter", false, false},
    {"openrouter", "google/gemini-2.5-pro", "Gemini 2.5 Pro via OpenRouter", false, false},
    {"openai", "gpt-5.5", "GPT-5.5", true, true},
    {"openai", "gpt-5.6", "GPT-5.6 Sol", true, false},
    {"openai", "gpt-5.5-pro", "GPT-5.5 Pro", false, false},
    {"openai", "gpt-5.4", "GPT-5.4", true, false},
    {"openai", "gpt-5.4-mini", "GPT-5.4 mini", true, false},
    {"openai", "gpt-5.4-nano", "GPT-5.4 nano", true, false},
    {"openai", "gpt-5", "GPT-5", true, false},
    {"openai", "gpt-5-mini", "GPT-5 mini", true, false},
    {"openai", "gpt-5-nano", "GPT-5 nano", true, false},
    {"openai", "gpt-4.1", "GPT-4.1", true, false},
    {"openai", "gpt-4.1-mini", "GPT-4.1 mini", true, false},
    {"openai", "gpt-5.6-sol", "GPT-5.6 Sol (pinned)", true, false},
    {"openai", "gpt-5.6-terra", "GPT-5.6 Terra", true, false},
    {"openai", "gpt-5.6-luna", "GPT-5.6 Luna", true, false},
}};

struct QuarnProviderMarkers {
    std::string_view key;
    // Markers are searched for in lower-cased text, so they must be lower case. Unused slots stay
    // empty and have to be skipped, because a search for an empty string succeeds in every text.
    std::array<std::string_view, 3> markers;
};

// Tested in this order: a text naming both openrouter and anthropic is "openrouter".
constexpr std::array<QuarnProviderMarkers, 5> kQuarnProviderMarkers = {{
    {"openrouter", {"openrouter", "", ""}},
    {"anthropic", {"anthropic", "claude", ""}},
    {"gemini", {"gemini", "google", ""}},
    {"grok", {"grok", "xai", "x.ai"}},
    {"openai", {"openai", "codex", ""}},
}};

// The comparison is exact and case-sensitive: "OAuth" matches no built-in entry.
bool quarn_model_supports_auth_mode(const ProviderModelOption& option, std::string_view auth_mode) {
    return std::ranges::find(option.supported_auth_modes, auth_mode) != option.supported_auth_modes.end();
}

bool is_blank_quarn_model_id(std::string_view id) { return trim_unicode_whitespace(id).empty(); }

}  // namespace

std::string normalize_quarn_provider_id(std::string_view provider) {
    const std::string lowered = lower_ascii(provider);
    // A marker may sit anywhere in the text, so "My Claude proxy" becomes "anthropic". A key put
    // in again gives the same key, so callers may pass display text or an already normalized key.
    for (const auto& entry : kQuarnProviderMarkers)
        for (auto marker : entry.markers)
            if (!marker.empty() && lowered.find(marker) != std::string::npos) return std::string(entry.key);
    // No catalog entry carries this key, so an unknown provider gets an empty built-in list.
    return "unsupported";
}

ProviderModelOption build_static_model_option(std::string model_id, std::string label,
                                              std::vector<std::string> auth_modes, bool is_default) {
    // The values are matched to the fields by position, so reordering the fields of
    // ProviderModelOption would silently swap the two flags.
    return ProviderModelOption{std::move(model_id), std::move(label), std::move(auth_modes), is_default, true,
                               "static"};
}

ProviderModelOption build_model_option_from_strings(std::string model_id, std::string label, std::string auth_mode) {
    return ProviderModelOption{std::move(model_id), std::move(label), {std::move(auth_mode)}, false, true, "network"};
}

std::vector<ProviderModelOption> list_builtin_provider_models(std::string_view provider) {
    const std::string key = normalize_quarn_provider_id(provider);
    std::vector<ProviderModelOption> options;
    for (const auto& entry : kQuarnCatalogEntries) {
        if (entry.provider != key) continue;
        std::vector<std::string> modes;
        // "oauth" goes in first, and this order reaches the JSON: grok-4 gets "oauth", "api_key",
        // while gemini-2.5-pro gets "api_key" alone.
        if (entry.has_oauth) modes.emplace_back("oauth");
        modes.emplace_back("api_key");
        options.push_back(build_static_model_option(std::string(entry.model_id), std::string(entry.label),
                                                    std::move(modes), entry.is_default));
    }
    return options;
}

// For "openai" with "oauth" this drops gpt-5.5-pro and keeps the other 13 entries; for "anthropic"
// with "oauth" nothing is left, which is an empty list and not an error.
std::vector<ProviderModelOption> list_static_quarn_models(std::string_view provider, std::string_view auth_mode) {
    std::vector<ProviderModelOption> options;
    for (auto& option : list_builtin_provider_models(provider))
        if (quarn_model_supports_auth_mode(option, auth_mode)) options.push_back(std::move(option));
    return options;
}

ProviderModelOption map_cached_model_row(const db::Statement& row, std::string_view auth_mode) {
    auto option = build_model_option_from_strings(row.column_text(0), row.column_text(1), std::string(auth_mode));
    // Replaces the "network" set by the shared builder, so that a stored model can be told from
    // one just reported.
    option.source = "cache";
    return option;
}

Result<std::vector<ProviderModelOption>> read_cached_quarn_models(db::Connection& connection,
                                                                  std::string_view owner_account_ref,
                                                                  std::string_view provider,
                                                                  std::string_view auth_mode) {
    // The column order is a contract with map_cached_model_row, which reads by position. The sort
    // order also matters later, since the merge keeps the cached options in the order it receives
    // them.
    auto statement = connection.prepare_cached(
        "SELECT model_id, label FROM quarn_provider_models WHERE owner_account_ref = ?1 AND provider = ?2 "
        "AND auth_mode = ?3 ORDER BY label COLLATE NOCASE, model_id");
    if (!statement) return fail("Unable to read Quarn model cache: " + statement.error());
    if (auto bound = statement->bind_all(owner_account_ref, normalize_quarn_provider_id(provider), auth_mode); !bound)
        return fail("Unable to query Quarn model cache: " + bound.error());
    std::vector<ProviderModelOption> options;
    while (true) {
        auto stepped = statement->step();
        if (!stepped) return fail("Unable to load Quarn model cache: " + stepped.error());
        if (!*stepped) break;
        // The stored type is checked before the row is mapped, because SQLite leaves the reported
        // type undefined once a value has been converted. A NULL or a number in either column
        // fails the whole read, and the rows gathered so far are dropped.
        for (int column = 0; column < 2; ++column)
            if (sqlite3_column_type(statement->handle(), column) != SQLITE_TEXT)
                return fail("Unable to load Quarn model cache: column " + std::to_string(column) + " is not text");
        options.push_back(map_cached_model_row(*statement, auth_mode));
    }
    return options;
}

std::vector<ProviderModelOption> merge_quarn_model_catalog(std::string_view provider, std::string_view auth_mode,
                                                           const std::vector<ProviderModelOption>& cached) {
    // Ids of built-in models that exist but not for this auth mode. A cached "gpt-5.5-pro" read
    // under "oauth" claims "oauth" and would pass the mode test below; only this set keeps it out.
    std::set<std::string, std::less<>> blocked;
    for (const auto& option : list_builtin_provider_models(provider))
        if (!quarn_model_supports_auth_mode(option, auth_mode)) blocked.insert(option.model_id);

    std::set<std::string, std::less<>> seen;
    std::vector<ProviderModelOption> merged;
    for (auto& option : list_static_quarn_models(provider, auth_mode)) {
        // The id is copied into the set before the option is moved from; the other way round would
        // record an emptied string.
        if (is_blank_quarn_model_id(option.model_id) || !seen.insert(option.model_id).second) continue;
        merged.push_back(std::move(option));
    }
    for (const auto& option : cached) {
        // Ids are compared exactly, which works for rows written by replace_cached_quarn_models
        // because it trims them first. A cached "gpt-5" is dropped in favour of the built-in
        // entry, whose label and default flag therefore stand.
        if (!option.execution_ready || blocked.contains(option.model_id) || !quarn_model_supports_auth_mode(option, auth_mode) ||
            is_blank_quarn_model_id(option.model_id) || seen.contains(option.model_id))
            continue;
        // Recorded only after every test has passed, so a rejected option does not shut out a
        // later usable one with the same id.
        seen.insert(option.model_id);
        merged.push_back(option);
    }
    return merged;
}

Status replace_cached_quarn_models(db::Connection& connection, std::string_view owner_account_ref,
                                   std::string_view provider, std::string_view auth_mode,
                                   const std::vector<ProviderModelOption>& discovered) {
    // Without this return, a discovery that found nothing would wipe the cache through the delete
    // below.
    if (discovered.empty()) return {};
    const std::string discovered_at = now_rfc3339_utc_millis();
    const std::string key = normalize_quarn_provider_id(provider);
    // The old rows go before any new one is inserted. If an insert then fails, they are already
    // gone, so a caller that wants them back must run this inside a transaction and roll it back.
    if (auto removed = connection.run(
            "DELETE FROM quarn_provider_models WHERE owner_account_ref = ?1 AND provider = ?2 AND auth_mode = ?3",
            owner_account_ref, key, auth_mode);
        !removed)
        return fail("Unable to refresh Quarn model cache: " + removed.error());
    for (const auto& option : discovered) {
        const auto id = trim_unicode_whitespace(option.model_id);
        // Unusable options are skipped without an error. The delete has already run, so a list
        // made up only of such options leaves the cache empty for this key.
        if (id.empty() || !option.execution_ready) continue;
        if (auto inserted = connection.run(
                "INSERT INTO quarn_provider_models (owner_account_ref, provider, auth_mode, model_id, label, "
                "discovered_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                owner_account_ref, key, auth_mode, id, trim_unicode_whitespace(option.label), discovered_at);
            !inserted)
            return fail("Unable to persist a discovered Quarn model: " + inserted.error());
    }
    return {};
}

Status validate_quarn_model_choice(std::string_view provider, std::string_view auth_mode,
                                   const std::vector<ProviderModelOption>& catalog, std::string_view model_id,
                                   bool allow_custom) {
    // Only the user's text is trimmed, so " gpt-5 " matches the catalog's "gpt-5". The trimmed id
    // is not handed back; a caller that stores the choice has to trim it too.
    const auto chosen = trim_unicode_whitespace(model_id);
    if (chosen.empty()) return fail("Choose a Quarn model before saving.");
    for (const auto& option : catalog)
        if (option.execution_ready && option.model_id == chosen) return {};
    // Comes after the blank test, so even a custom id must hold some visible text; beyond that
    // nothing about it is checked.
    if (allow_custom) return {};
    return fail("'" + std::string(chosen) + "' is not available for " + std::string(provider) + " with " +
                std::string(auth_mode) +
                " authentication. Choose a listed model, or enable Advanced custom model ID to save an unlisted "
                "model.");
}

std::string write_provider_model_source(const ProviderModelOption& option) {
    // Any source other than these two is written as "network", so the JSON holds one of three
    // values whatever the field contains.
    if (option.source == "static" || option.source == "cache") return option.source;
    return "network";
}

nlohmann::ordered_json serialize_provider_model_option(const ProviderModelOption& option) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the output.
    nlohmann::ordered_json out;
    out["modelId"] = option.model_id;
    out["label"] = option.label;
    out["supportedAuthModes"] = option.supported_auth_modes;
    out["isDefault"] = option.is_default;
    out["executionReady"] = option.execution_ready;
    out["source"] = write_provider_model_source(option);
    return out;
}

nlohmann::ordered_json serialize_provider_model_options(const std::vector<ProviderModelOption>& options) {
    // Starting from an explicit array makes an empty list come out as [] instead of null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& option : options) out.push_back(serialize_provider_model_option(option));
    return out;
}

}  // namespace orvel::quarn
