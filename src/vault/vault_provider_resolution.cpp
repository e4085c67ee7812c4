#include "vault/vault_provider_resolution.h"

#include <fmt/format.h>

#include "account/account_reference.h"
#include "core/text.h"
#include "providers/provider_kept_route.h"
#include "vault/vault_entry_store.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

using Resolved = std::optional<ResolvedProviderCredential>;

// The vault_entries_resolution_order: the default first, then priority, provider and entry id.
constexpr std::string_view kCandidateSelection =
    "SELECT provider_label, credential_kind, secret_ref FROM vault_entries "
    "WHERE owner_account_ref = ?1 AND status = 'active' AND health_state = 'verified' "
    "AND device_availability = 'local' AND provider_id IN ({}) "
    "ORDER BY is_default DESC, priority, provider_id, entry_id LIMIT 1";

// The providers of the core route: the only ones Quarn and the lanes can call.
constexpr std::string_view kCoreRouteProviders = "'openai', 'openrouter', 'grok'";

ResolvedProviderCredential verified_entry(const db::Statement& row) {
    return {row.column_text(0), row.column_text(1), row.column_text(2), "verified", false};
}

}  // namespace

Result<std::optional<ResolvedProviderCredential>> resolve_vault_provider_credential(
    WorkspaceDatabase& db, std::string_view owner_account_ref, std::optional<std::string_view> requested_provider) {
    TRY(parse_account_authority_ref(owner_account_ref));
    std::optional<std::string> route;
    if (requested_provider) {
        const auto trimmed = trim_unicode_whitespace(*requested_provider);
        if (!trimmed.empty() && lower_ascii(trimmed) != "inherit") {
            route = resolve_core_provider_route(trimmed);
            if (!route) return fail("vault_provider_unknown_choose_provider");
        }
    }
    if (!TRY(with_error_prefix(db.has_table("vault_entries"), "Unable to inspect Vault schema: ")))
        return resolve_legacy_provider_credential(db, owner_account_ref, route);
    // Only an entry that could serve these callers replaces the older provider setup: a voice
    // or search key must not switch Quarn off while the connected provider still works, nor
    // a key that was stored and never put to a live check.
    const auto live_entries = TRY(with_error_prefix(
        db.query_scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM vault_entries WHERE owner_account_ref = ?1 AND "
                                                  "status <> 'tombstoned' AND health_state <> 'unverified' AND "
                                                  "provider_id IN ({})",
                                                  kCoreRouteProviders),
                                      owner_account_ref),
        "Unable to inspect Quarn Vault candidates: "));

    if (route) {
        return with_error_prefix(db.query_optional(fmt::format(kCandidateSelection, "?2"), verified_entry, owner_account_ref, *route),
                        "Unable to resolve lane Vault provider: ");
    }
    auto found = TRY(with_error_prefix(db.query_optional(fmt::format(kCandidateSelection, kCoreRouteProviders),
                                                verified_entry, owner_account_ref),
                              "Unable to resolve the ORVEL Core Vault provider: "));
    if (found || live_entries >= 1) return found;
    return resolve_legacy_provider_credential(db, owner_account_ref, std::nullopt);
}

Result<std::optional<ResolvedProviderCredential>> resolve_legacy_provider_credential(
    WorkspaceDatabase& db, std::string_view owner_account_ref, std::optional<std::string> route) {
    const auto account_id = TRY(parse_account_authority_ref(owner_account_ref));
    if (!TRY(with_error_prefix(db.has_table("provider_state"), "Unable to inspect legacy provider schema: "))) return Resolved();
    struct Row {
        std::string provider, method, status;
        std::optional<std::string> credential_ref;
        std::int64_t assistant_available;
    };
    auto row = TRY(with_error_prefix(
        db.query_optional("SELECT provider, method, status, credential_ref, assistant_available FROM provider_state "
                          "WHERE owner_account_id = ?1 AND id = 'default'",
                          [](const db::Statement& r) {
                              return Row{r.column_text(0), r.column_text(1), r.column_text(2),
                                         r.column_optional_text(3), r.column_int64(4)};
                          },
                          account_id),
        "Unable to resolve the legacy ORVEL Core provider: "));
    if (row && row->status == "oauth_pending") {
        // A login pending over a verified key or a connected login leaves that one the route until it connects.
        auto kept = TRY(route_kept_by_login(db, account_id, row->status, row->credential_ref));
        if (!kept) return Resolved();
        const auto kept_route = resolve_core_provider_route(kept->provider);
        if (!kept_route || (route && *route != *kept_route)) return Resolved();
        return Resolved(
            ResolvedProviderCredential{kept->provider, kept->method, kept->credential_ref, "legacy_verified", true});
    }
    if (!row || row->assistant_available != 1) return Resolved();
    if (row->status != "verified" && row->status != "oauth_connected") return Resolved();
    if (row->method != "oauth" && row->method != "api_key") return Resolved();
    const auto own_route = resolve_core_provider_route(row->provider);
    if (!own_route || (route && *route != *own_route)) return Resolved();
    if (!row->credential_ref) return Resolved();
    return Resolved(ResolvedProviderCredential{row->provider, row->method, *row->credential_ref, "legacy_verified", true});
}

}  // namespace orvel
