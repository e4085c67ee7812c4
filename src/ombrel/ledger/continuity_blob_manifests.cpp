/*
 * Checks a phone's blob manifest, stores it sealed under the active account, and reads the latest
 * ones back. The accept path confirms ownership before it looks at content, then cuts the input
 * down to a known set of members, so what is sealed is a rebuilt object and not the text received.
 * Writing and reading meet in the field binding: both derive it from the account, the blob id and
 * the name "manifest", and a change on one side must be made on the other. The sealed copy is the
 * one the reader decodes; of the plain columns it uses the owner, blob id and update time.
 */
#include "ombrel/ledger/continuity_blob_manifests.h"

#include <optional>

#include <fmt/format.h>

#include "account/account_authority.h"
#include "core/canonical_json.h"
#include "core/continuity_envelope.h"
#include "core/json.h"
#include "core/text.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/ledger/continuity_record_order.h"

namespace orvel {

namespace {

// Searches the whole tree, arrays included, for a member called "data" in any ASCII case. The name
// alone decides, so {"encryption":{"Data":null}} counts as raw bytes even though it holds none.
bool holds_raw_bytes(const nlohmann::json& value) {
    if (value.is_object()) {
        for (const auto& [name, member] : value.items())
            if (lower_ascii(name) == "data" || holds_raw_bytes(member)) return true;
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (holds_raw_bytes(element)) return true;
    }
    return false;
}

// A number without fraction or exponent within the signed 64-bit range.
std::optional<std::int64_t> integer_member(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) return std::nullopt;
    // The JSON library reports unsigned values as integers too, so the signed case excludes them
    // here and the next test checks their range. 9223372036854775808 therefore yields nothing
    // instead of wrapping to a negative number.
    if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
    if (found->is_number_unsigned() && found->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(found->get<std::uint64_t>());
    return std::nullopt;
}

// A member of the wrong type is treated like a missing one, so an optional field cannot cause a
// refusal. An empty string is kept as it is.
nlohmann::json text_or_null(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? *found : nlohmann::json(nullptr);
}

Result<std::string> required_text(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
        return fail(fmt::format("Continuity blob manifest requires {}", name));
    return found->get<std::string>();
}

// The shared helper is given just the blob id and field name, so the account is filled in here for
// the sealing and the opening side alike.
ProtectedFieldBinding manifest_binding(const std::string& account_ref, std::string blob_id, std::string field) {
    auto binding = blob_manifest_binding(std::move(blob_id), std::move(field));
    binding.account_ref = account_ref;
    return binding;
}

}  // namespace

Status accept_continuity_blob_manifest(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                       const nlohmann::json& manifest, std::string_view now) {
    const auto authority = TRY(require_account_authority(db));
    const auto& account = authority.active_account_ref;
    // The type tests run left to right, so the lookup happens only on an object that has the
    // member, and the reference taken below points at a real string.
    if (!manifest.is_object() || !manifest.contains("accountRef") || !manifest["accountRef"].is_string())
        return fail("Continuity blob manifest requires accountRef");
    const auto& account_ref = manifest["accountRef"].get_ref<const std::string&>();
    TRY(parse_account_authority_ref(account_ref));
    if (account_ref != account) return fail("account_authority_denied: request belongs to another account");
    // This runs on the manifest as received, since the rebuilt object further down would drop an
    // unknown member silently instead of refusing it.
    if (holds_raw_bytes(manifest)) return fail("Continuity blob manifest must not contain raw blob bytes");
    // The limit applies to the canonical text, so the sender's spacing does not count. Exactly
    // 65536 bytes pass and 65537 fail.
    if (TRY(canonical_json_text(manifest)).size() > kMaxBlobManifestBytes)
        return fail("Continuity blob manifest exceeds the bounded metadata size");
    const auto blob_id = TRY(required_text(manifest, "blobId"));
    const auto sha256 = TRY(required_text(manifest, "sha256"));
    if (!is_sha256_hex_text(sha256)) return fail("Continuity blob manifest sha256 must be a SHA-256 hash");
    // A byteLength that is missing, fractional or out of range arrives as an empty optional. The
    // manifest is refused only if the helper finds no total either.
    auto size = read_continuity_total_bytes_fallback(integer_member(manifest, "byteLength"), manifest);
    if (!size) return fail("Continuity blob manifest requires byteLength");
    // An absent or non-integer chunkCount becomes 0, so "3" sent as a string is stored as 0
    // chunks.
    const auto chunks = integer_member(manifest, "chunkCount").value_or(0);
    if (*size < 0 || chunks < 0) return fail("Continuity blob manifest sizes must be non-negative");

    // Stays JSON null unless the sender gave an object, and from an object only mode and keyId
    // survive.
    nlohmann::json encryption = nullptr;
    if (const auto found = manifest.find("encryption"); found != manifest.end() && found->is_object())
        encryption = {{"mode", text_or_null(*found, "mode")}, {"keyId", text_or_null(*found, "keyId")}};
    // Members not listed here are dropped, so a new manifest field must be added here before
    // readers can see it.
    const nlohmann::json stored{{"accountRef", account},
                                {"blobId", blob_id},
                                {"byteLength", *size},
                                {"chunkCount", chunks},
                                {"encryption", encryption},
                                {"fileName", text_or_null(manifest, "fileName")},
                                {"mediaType", text_or_null(manifest, "mediaType")},
                                {"sha256", sha256}};
    const auto sealed_manifest = TRY(seal_field_at_rest(db, data_keys, manifest_binding(account, blob_id, "manifest"),
                                                        TRY(canonical_json_text(stored))));
    // Sealed even when there are no encryption details, so the column holds a sealed null and its
    // emptiness says nothing about the blob.
    const auto sealed_encryption = TRY(seal_field_at_rest(
        db, data_keys, manifest_binding(account, blob_id, "encryption"), TRY(canonical_json_text(encryption))));
    const auto media_type = text_or_null(manifest, "mediaType");
    // The file_name column is bound to null because the name belongs in the sealed manifest alone.
    // On a repeated blob id created_at is left out of the update: accepted at T1 and again at T2,
    // the row keeps T1 as created_at and moves up the recent list with T2.
    return db.run(
        "INSERT INTO ombrel_continuity_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, chunk_count, "
        "file_name, media_type, encryption_json, manifest_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(owner_account_ref, blob_id) DO UPDATE SET sha256 = excluded.sha256, "
        "byte_length = excluded.byte_length, chunk_count = excluded.chunk_count, file_name = excluded.file_name, "
        "media_type = excluded.media_type, encryption_json = excluded.encryption_json, manifest_json = "
        "excluded.manifest_json, updated_at = excluded.updated_at",
        account, blob_id, sha256, *size, chunks, nullptr,
        media_type.is_string() ? std::optional(media_type.get<std::string>()) : std::nullopt, sealed_encryption,
        sealed_manifest, now, now);
}

Result<RecentContinuityBlobManifests> read_recent_continuity_blob_manifests(WorkspaceDatabase& db,
                                                                           OsKeyringKeyStore& data_keys) {
    const auto authority = TRY(require_account_authority(db));
    return read_recent_continuity_blob_manifests(db, data_keys, authority.active_account_ref);
}

Result<RecentContinuityBlobManifests> read_recent_continuity_blob_manifests(WorkspaceDatabase& db,
                                                                           OsKeyringKeyStore& data_keys,
                                                                           const std::string& account) {
    // Asks for one row more than is returned, which shows whether others exist without a second
    // count query.
    const auto rows = TRY(db.query_all(
        "SELECT blob_id, manifest_json FROM ombrel_continuity_blob_manifests WHERE owner_account_ref = ?1 ORDER BY "
        "updated_at DESC LIMIT ?2",
        [](const db::Statement& r) { return std::pair{r.column_text(0), r.column_text(1)}; },
        account, 5));
    RecentContinuityBlobManifests recent;
    for (const auto& [blob_id, sealed] : rows) {
        auto binding = manifest_binding(account, blob_id, "manifest");
        binding.device_id.reset();
        // One row that cannot be opened or parsed fails the whole read. That includes the fifth
        // row, which is decoded before the size test leaves it out.
        const auto text = TRY(open_protected_continuity_field(data_keys, db, binding, sealed));
        auto parsed = parse_json_strict(text);
        if (!parsed) return fail("Unable to decode continuity blob manifest: " + parsed.error());
        if (recent.manifests.size() < 4) recent.manifests.push_back(std::move(*parsed));
    }
    // Five rows give four manifests and more = true; exactly four rows give four manifests and
    // false.
    recent.more = rows.size() == 5;
    return recent;
}

}  // namespace orvel
