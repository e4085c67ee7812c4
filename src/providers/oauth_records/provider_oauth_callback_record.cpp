/*
 * Turns what a login redirect delivered into JSON, seals it in the workspace and hands it back
 * only to the pending login it came from. Saving builds the reference from the record's own
 * provider, owner and state, while loading builds it from the pending secret, so the two meet only
 * when those values agree. The overloads without a root resolve the workspace root and forward to
 * the ones that do the work.
 */
#include "providers/oauth_records/provider_oauth_callback_record.h"

#include "core/json.h"
#include "core/time.h"
#include "providers/oauth_records/oauth_record_json.h"
#include "providers/oauth_records/provider_oauth_cipher.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/sealed_provider_oauth_storage.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace rj = oauth_record_json;

// The key names must stay the same as those parse_provider_oauth_callback_record asks for, or
// records already sealed stop loading.
nlohmann::ordered_json provider_oauth_callback_record_to_json(const ProviderOAuthCallbackRecord& record) {
    nlohmann::ordered_json json;
    json["provider"] = record.provider;
    json["ownerAccountId"] = record.owner_account_id;
    json["state"] = record.state;
    json["callbackUrl"] = json_or_null(record.callback_url);
    json["error"] = json_or_null(record.error);
    json["receivedAt"] = record.received_at;
    return json;
}

Result<ProviderOAuthCallbackRecord> parse_provider_oauth_callback_record(std::string_view text) {
    const auto json = TRY(parse_json_strict(text));
    if (!json.is_object()) return fail("expected a JSON object");
    ProviderOAuthCallbackRecord record;
    record.provider = TRY(rj::required_text(json, "provider"));
    // An owner read as 0 does not fail here; the load rejects it later, because it differs from
    // the owner of a real pending login.
    record.owner_account_id = TRY(rj::signed_or(json, "ownerAccountId", 0));
    record.state = TRY(rj::optional_text(json, "state")).value_or("");
    record.callback_url = TRY(rj::optional_text(json, "callbackUrl"));
    record.error = TRY(rj::optional_text(json, "error"));
    record.received_at = TRY(rj::required_text(json, "receivedAt"));
    return record;
}

ProviderOAuthCallbackRecord callback_record_for(const ProviderOAuthPendingSecret& pending,
                                                std::optional<std::string> callback_url,
                                                std::optional<std::string> error) {
    // The values are matched to the struct's fields by position. The URL and the error have the
    // same type, so swapping them, or reordering those fields, would still compile and store each
    // under the other's name.
    return ProviderOAuthCallbackRecord{pending.provider, pending.owner_account_id, pending.state,
                                       std::move(callback_url), std::move(error), now_rfc3339_utc()};
}

Status save_provider_oauth_callback_record(const ProviderOAuthCallbackRecord& record) {
    const auto root = TRY(resolve_workspace_root());
    return save_provider_oauth_callback_record(root, record);
}

Status save_provider_oauth_callback_record(const std::filesystem::path& root,
                                           const ProviderOAuthCallbackRecord& record) {
    // The lambda gives each TRY a place to return to, so a failed cipher or write gets the common
    // prefix added below. An owner of 0 already fails at the cipher, before anything is written.
    auto saved = [&]() -> Status {
        const auto reference = oauth_callback_credential_ref(record.provider, record.owner_account_id, record.state);
        const auto cipher = TRY(open_provider_oauth_cipher(record.owner_account_id));
        return write_sealed_provider_oauth_secret(root, record.owner_account_id, reference, kOAuthCallbackSegment,
                                                  to_compact_json(provider_oauth_callback_record_to_json(record)),
                                                  cipher);
    }();
    if (!saved) return fail("Unable to save OAuth callback in encrypted workspace storage: " + saved.error());
    return {};
}

Result<std::optional<ProviderOAuthCallbackRecord>> load_provider_oauth_callback_record(
    const ProviderOAuthPendingSecret& pending) {
    const auto root = TRY(resolve_workspace_root());
    return load_provider_oauth_callback_record(root, pending);
}

Result<std::optional<ProviderOAuthCallbackRecord>> load_provider_oauth_callback_record(
    const std::filesystem::path& root, const ProviderOAuthPendingSecret& pending) {
    const auto reference = callback_credential_ref_of(pending);
    auto text = TRY(load_provider_oauth_secret_migrating_legacy(root, reference, kOAuthCallbackSegment));
    // No stored text is a success with an empty optional, which lets a caller tell "no callback
    // yet" from a read that failed.
    if (!text) return std::optional<ProviderOAuthCallbackRecord>();
    auto record = parse_provider_oauth_callback_record(*text);
    // The parser's reason may quote the stored text, which holds the callback URL and the state,
    // so it goes through without_read_text first.
    if (!record) return fail("Unable to parse OAuth callback record: " + rj::without_read_text(record.error()));
    // The reference holds only a slug of the provider, so two names with the same slug lead to the
    // same entry. Comparing the full values from the record catches that, as well as a record
    // stored under the wrong reference.
    if (record->provider != pending.provider || record->owner_account_id != pending.owner_account_id ||
        record->state != pending.state)
        return fail("Stored OAuth callback ownership did not match the pending transaction.");
    return std::optional<ProviderOAuthCallbackRecord>(std::move(*record));
}

Status delete_provider_oauth_callback_record(std::string_view provider, std::int64_t owner_account_id,
                                             std::string_view oauth_state) {
    const auto root = TRY(resolve_workspace_root());
    return delete_provider_oauth_callback_record(root, provider, owner_account_id, oauth_state);
}

Status delete_provider_oauth_callback_record(const std::filesystem::path& root, std::string_view provider,
                                             std::int64_t owner_account_id, std::string_view oauth_state) {
    // Only the three identifying values are needed, so cleanup can call this even when the pending
    // record itself cannot be read.
    const auto reference = oauth_callback_credential_ref(provider, owner_account_id, oauth_state);
    return delete_provider_oauth_secret_everywhere(root, owner_account_id, reference, kOAuthCallbackSegment);
}

}  // namespace orvel
