/*
 * Receives a file from a phone in two kinds of request: a manifest that announces it, then its
 * chunks in separate requests. handle_blob_route opens the workspace, database and artifact store
 * under the account transition lock and picks the route by path. manifest_route registers the blob
 * both in the store and in the continuity ledger; chunk_route relies on that registration to place
 * each chunk, and finalises the file when none is missing. Both answer with the chunk indexes
 * still wanted, so a phone can resume. The outcome, good or bad, is then written to the peer error
 * state.
 */
#include "ombrel/device_server/blob_routes.h"

#include "account/account_authority.h"
#include "account/account_reference.h"
#include "artifacts/artifact_blob_chunks.h"
#include "artifacts/artifact_blob_manifests.h"
#include "artifacts/artifact_store.h"
#include "core/base64.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/device_server/signed_device_request.h"
#include "ombrel/ledger/continuity_blob_manifests.h"
#include "ombrel/ledger/continuity_request_checks.h"
#include "ombrel/pairing/peer_errors.h"
#include "ombrel/wire/continuity_sync_messages.h"

namespace orvel {

namespace blob_routes {

RequestHeaders headers_of(const platform::ReceivedHttpRequest& request) {
    RequestHeaders headers;
    // A header name that occurs twice keeps its last value.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    return headers;
}

// A blank header counts as missing, and the value comes back trimmed, as a copy that does not
// depend on the header map.
Result<std::string> required_header(const RequestHeaders& headers, std::string_view name) {
    const auto found = headers.find(name);
    if (found == headers.end() || trim_unicode_whitespace(found->second).empty())
        return fail("invalid_request_signature: missing " + std::string(name));
    return std::string(trim_unicode_whitespace(found->second));
}

// Starts from an explicit array, so a blob with nothing missing is answered with [] and not null.
nlohmann::json indexes_of(const artifacts::ArtifactBlobStatus& progress) {
    nlohmann::json indexes = nlohmann::json::array();
    for (auto index : progress.missing_chunk_indexes) indexes.push_back(index);
    return indexes;
}

// What a route needs for one request, opened once by handle_blob_route and passed by reference.
// The authority is the one read at the start, against which later checks detect a change of
// account.
struct Open {
    WorkspaceDatabase db;
    artifacts::ArtifactStore store;
    AccountAuthority authority;
};

// Checks the message's shape, signature, header fields, account and device, then its sizes, and
// only then writes. The store comes first and the ledger second; a ledger refusal takes the blob
// out of the store again.
Result<RouteResponse> manifest_route(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context,
                                     Open& open) {
    const auto& clock = *context.services.clock;
    const auto& account = open.authority.active_account_ref;
    const auto body = TRY(parse_json_request_body(request.body));
    const auto message = ContinuityHttpBlobManifestMessage_deserialize_value(body);
    if (!message) return fail("invalid_blob_manifest: body does not match blobManifestMessage");
    const auto headers = headers_of(request);
    const auto request_id = TRY(required_header(headers, "x-vaskerune-request-id"));
    auto signed_request =
        TRY(build_signed_device_request(open.db, open.authority, headers, request_id, {"sync.push"}, clock));
    const auto binding = session_binding_of(signed_request);
    // The signature is checked over the parsed body as received, not over the typed message, so
    // nothing lost in deserialising can slip past it.
    TRY(verify_signed_device_request(open.db, signed_request, binding, headers, "POST", request.path, body,
                                     open.authority, clock));
    TRY(check_continuity_protocol_header(message->protocol_id, message->version, message->message_type, "blobManifest"));
    TRY(check_request_account_ref(open.authority, message->account_ref));
    // The signature proves which device holds the session; a message that names another device is
    // refused even though it is signed.
    if (message->device_id != binding.trusted_device_id)
        return fail("invalid_blob_manifest: deviceId does not match the signed session");
    const auto& offered = message->manifest;
    // The size limit alone does not bound the work: 67108864 bytes make 64 chunks of 1 MiB, but as
    // many chunks as bytes at a chunk size of 1. That is why the chunk count has its own limit
    // below.
    if (offered.byte_length > kBlobTransferByteLimit)
        return fail("invalid_blob_manifest: file exceeds the 64 MiB transfer limit");
    if (offered.chunk_size < 1 || offered.chunk_size > kBlobChunkByteLimit)
        return fail("invalid_blob_manifest: chunkSize must be between 1 and 1048576 bytes");
    // Bounded here, before the store makes one entry per chunk.
    if (offered.chunk_count > artifacts::kMaxArtifactBlobChunks)
        return fail("invalid_blob_manifest: blob manifest chunk count exceeds the per-blob limit");
    // Cleaned once and used for both the store and the ledger, so the two hold the same name and
    // no directory part sent by the phone.
    const auto file_name = sanitize_transferred_file_name(offered.file_name);
    const artifacts::PeerArtifactBlobManifest offer{offered.blob_id,    offered.sha256,      offered.byte_length,
                                                    offered.chunk_size, offered.chunk_count, file_name,
                                                    offered.media_type};
    const auto progress = artifacts::accept_peer_artifact_blob_manifest(open.store, offer, account);
    if (!progress) return fail("invalid_blob_manifest: " + progress.error());
    // The ledger's copy of the manifest. An absent encryption is written as null, so the record
    // has the same nine keys each time.
    const nlohmann::json record = {{"accountRef", account},
                                   {"blobId", offered.blob_id},
                                   {"sha256", offered.sha256},
                                   {"byteLength", offered.byte_length},
                                   {"chunkSize", offered.chunk_size},
                                   {"chunkCount", offered.chunk_count},
                                   {"fileName", file_name},
                                   {"mediaType", offered.media_type},
                                   {"encryption", offered.encryption ? *offered.encryption : nlohmann::json(nullptr)}};
    if (!context.services.data_key_credentials) return fail("keyring_unavailable: no continuity data key store");
    ContinuityDataKeyStore data_keys(context.services.data_key_credentials, true);
    if (auto accepted = accept_continuity_blob_manifest(open.db, data_keys, record, format_rfc3339_utc(clock.now()));
        !accepted) {
        // The manifest is refused: the blob goes with it. A discard that fails
        // leaves a pending blob that the same manifest resumes.
        (void)artifacts::discard_artifact_blob(open.store, account, offered.blob_id);
        return fail("invalid_blob_manifest: " + accepted.error());
    }
    // The writes are done by now; this keeps a receipt from going out under an account that is no
    // longer the active one.
    TRY(require_unchanged_account_authority(open.db, open.authority));
    return RouteResponse{202,
                         {{"ok", true},
                          {"protocolId", std::string(kContinuitySyncProtocolId)},
                          {"version", 1},
                          {"messageType", "blobManifestReceipt"},
                          {"accountRef", account},
                          {"blobId", offered.blob_id},
                          {"missingChunkIndexes", indexes_of(*progress)},
                          {"complete", progress->complete}}};
}

// The body is the raw chunk, with no JSON around it. Blob id and index come from the path, the
// account and request id from headers, and the offset from the store, so the signature is checked
// over a message assembled here.
Result<RouteResponse> chunk_route(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context,
                                  Open& open) {
    const auto& clock = *context.services.clock;
    const auto& account = open.authority.active_account_ref;
    const auto path = parse_blob_chunk_path(request.path);
    if (!path) return fail("invalid_blob_chunk: path is malformed");
    // The size comes before any header is read.
    if (request.body.size() > kBlobChunkByteLimit) return fail("invalid_blob_chunk: chunk exceeds the 1 MiB limit");
    const auto headers = headers_of(request);
    const auto account_header = headers.find("x-vaskerune-account-ref");
    if (account_header == headers.end()) return fail("invalid_request_signature: missing x-vaskerune-account-ref");
    // Form is checked before ownership, so a malformed reference and another account's reference
    // give different errors.
    TRY(parse_account_authority_ref(account_header->second));
    if (account_header->second != account) return fail("account_authority_denied: request belongs to another account");
    const auto request_id = TRY(required_header(headers, "x-vaskerune-request-id"));
    // This first record proves only the session; the signature is checked over the rebuilt message.
    const auto session_request = TRY(build_signed_device_request(open.db, open.authority, headers, request_id,
                                                                 {"sync.push"}, clock));
    const auto session = session_binding_of(session_request);
    TRY(check_session_binding(session_request, session, clock));
    // The offset comes from what the store holds for this blob, so a chunk without an accepted
    // manifest ends here. The session is checked first, since this is the first use of the store.
    const auto offset = artifacts::compute_artifact_blob_chunk_offset(open.store, path->blob_id, path->index, account);
    if (!offset) return fail("invalid_blob_chunk: " + offset.error());
    // One digest serves twice: in the signed message and as the value the store is given with the
    // bytes.
    const auto digest = sha256_hex(request.body);
    // Has to equal what the phone signed, value for value: renaming a key, adding one or changing
    // the encoding of the data makes the signature check fail for every chunk.
    const nlohmann::json message = {{"protocolId", std::string(kContinuitySyncProtocolId)},
                                    {"version", 1},
                                    {"messageType", "blobChunk"},
                                    {"accountRef", account},
                                    {"deviceId", session.trusted_device_id},
                                    {"chunk",
                                     {{"blobId", path->blob_id},
                                      {"index", path->index},
                                      {"offset", *offset},
                                      {"byteLength", request.body.size()},
                                      {"sha256", digest},
                                      {"data", base64_encode(request.body)}}}};
    auto signed_request =
        TRY(build_signed_device_request(open.db, open.authority, headers, request_id, {"sync.push"}, clock));
    const auto binding = session_binding_of(signed_request);
    TRY(verify_signed_device_request(open.db, signed_request, binding, headers, "PUT", request.path, message,
                                     open.authority, clock));
    // The store is written only after the signature has been checked over these same bytes.
    const auto progress = artifacts::accept_signed_artifact_blob_chunk(open.store, path->blob_id, path->index, digest,
                                                                       request.body, account);
    if (!progress) return fail("invalid_blob_chunk: " + progress.error());
    // Set only after finalising succeeds, and a failed finalise returns an error, so complete and
    // verified agree in every receipt.
    bool verified = false;
    if (progress->complete) {
        if (auto finalized = artifacts::finalize_artifact_blob_content(open.store, path->blob_id, account);
            !finalized) {
            // The file cannot be repaired chunk by chunk, as nothing tells which one is wrong.
            // Blob and ledger row both go, and the phone has to begin again with a manifest. If
            // either removal fails, that error is returned in place of the integrity error.
            TRY(artifacts::discard_artifact_blob(open.store, account, path->blob_id));
            auto deleted = open.db.run(
                "DELETE FROM ombrel_continuity_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2", account,
                path->blob_id);
            if (!deleted) return std::unexpected(std::move(deleted).error());
            return fail("blob_integrity_failed: reconstructed file did not match its manifest and was discarded: " +
                        finalized.error());
        }
        verified = true;
    }
    TRY(require_unchanged_account_authority(open.db, open.authority));
    return RouteResponse{202,
                         {{"ok", true},
                          {"protocolId", std::string(kContinuitySyncProtocolId)},
                          {"version", 1},
                          {"messageType", "blobChunkReceipt"},
                          {"accountRef", account},
                          {"blobId", path->blob_id},
                          {"index", path->index},
                          {"missingChunkIndexes", indexes_of(*progress)},
                          {"complete", progress->complete},
                          {"verified", verified}}};
}

// Takes a whole scalar value, not a byte. The range 0x80 to 0x9f also occurs among UTF-8
// continuation bytes: U+00C0 is encoded as c3 80, and a test by byte would break it.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace blob_routes

std::optional<BlobChunkPath> parse_blob_chunk_path(std::string_view path) {
    constexpr std::string_view prefix = "/v1/continuity/sync/blob/";
    if (!path.starts_with(prefix)) return std::nullopt;
    path.remove_prefix(prefix.size());
    const auto chunks = path.find("/chunks/");
    // An id of no characters puts the separator at 0 and is refused.
    if (chunks == std::string_view::npos || chunks == 0) return std::nullopt;
    // The separator is 8 characters long. All that follows must be digits, so a further slash or a
    // second "/chunks/" is refused in the loop.
    auto digits = path.substr(chunks + 8);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // 2^64 - 1 has 20 digits. The limit counts leading zeros too, so 7 written with 20 zeros
    // before it is refused, while 007 reads as 7.
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    // Twenty digits can exceed 64 bits but not 128, so the sum cannot wrap and one comparison at
    // the end suffices: 18446744073709551615 passes and 18446744073709551616 does not.
    unsigned __int128 value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > static_cast<unsigned __int128>(UINT64_MAX)) return std::nullopt;
    return BlobChunkPath{std::string(path.substr(0, chunks)), static_cast<std::uint64_t>(value)};
}

std::string sanitize_transferred_file_name(std::string_view name) {
    // The last component that names something: "docs/../" names "docs".
    std::string_view last;
    for (std::size_t end = name.size();;) {
        // At 0, end - 1 would wrap to the largest size and search the whole name again; a name
        // such as "/" would then never finish.
        const auto slash = end == 0 ? std::string_view::npos : name.find_last_of("/\\", end - 1);
        const auto begin = slash == std::string_view::npos ? 0 : slash + 1;
        const auto piece = name.substr(begin, end - begin);
        if (!piece.empty() && piece != "." && piece != "..") {
            last = piece;
            break;
        }
        if (slash == std::string_view::npos) return "Transferred file";
        end = slash;
    }
    std::string cleaned;
    std::size_t count = 0;
    // The limit counts the scalar values kept, so removed control characters do not use it up and
    // a multi-byte character is never cut in half. The result can be longer than 160 bytes.
    for (std::size_t at = 0; at < last.size() && count < 160;) {
        const auto decoded = utf8::decode_at(last, at);
        at += decoded.length;
        if (blob_routes::is_control(decoded.scalar)) continue;
        utf8::append(cleaned, decoded.scalar);
        ++count;
    }
    // Control characters taken out of ".\x01." must not leave a path step behind.
    if (trim_unicode_whitespace(cleaned).empty() || cleaned == "." || cleaned == "..") return "Transferred file";
    return cleaned;
}

// The lock is taken before the database is opened and held until the return, so the account cannot
// go through a locked transition between the first check and the recorded outcome.
Result<RouteResponse> handle_blob_route(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context) {
    const auto& services = context.services;
    const auto root = TRY(services.resolve_workspace_root());
    if (services.initialize_workspace) TRY(services.initialize_workspace(root));
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    const auto authority = TRY(require_account_authority(db));
    auto store = TRY(artifacts::open_artifact_store(root));
    // The database and store are moved in here; from this line on only the copies in open may be
    // used.
    blob_routes::Open open{std::move(db), std::move(store), authority};
    // The lambda catches the early returns of TRY, so an error from a check or a route still
    // reaches the recording below. Failures before this point are returned without being recorded.
    auto answered = [&]() -> Result<RouteResponse> {
        TRY(require_unchanged_account_authority(open.db, open.authority));
        if (request.path == "/v1/continuity/sync/blob/manifest") return blob_routes::manifest_route(request, context, open);
        return blob_routes::chunk_route(request, context, open);
    }();
    // Recording is a side note: its own failure is ignored and the phone gets the route's answer
    // unchanged. A success clears the earlier error.
    if (!answered) (void)record_ombrel_peer_error(open.db, answered.error(), std::nullopt, *services.clock);
    else (void)clear_sync_state_peer_error(open.db, *services.clock);
    return answered;
}

}  // namespace orvel
