/*
 * Answers reads of artifact records and snapshots, and reads and writes of workspace files, all
 * for the account that is signed in. Each command decodes its parameters first, then does its work
 * in a body run under the held-lock gate, which supplies the root, the database and the authority.
 * The two workspace-file commands put that gate inside a blocking-pool job, so the lock is taken
 * on the pool's side and not while the job waits its turn. The record and snapshot commands run
 * the gate directly in the call.
 */
#include "commands/artifacts/artifact_commands.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "artifacts/artifact_blob_manifests.h"
#include "artifacts/artifact_conflicts.h"
#include "artifacts/artifact_store.h"
#include "artifacts/artifact_workspace_files.h"
#include "artifacts/artifact_writes.h"
#include "commands/artifacts/artifact_command_gates.h"
#include "commands/blocking_operation.h"
#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/bridges/artifacts_continuity_outbox.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "platform/credential_store.h"

namespace orvel {

namespace {

using artifacts::ArtifactStore;

constexpr std::uint64_t artifact_page_default = 50;
constexpr std::uint64_t artifact_page_cap = 500;

struct ArtifactPageRequest {
    std::uint64_t offset = 0;
    std::uint64_t limit = artifact_page_default;
};

// Lenient by design of its fallbacks: a missing key, a value of the wrong type or a request that
// is not an object gives offset 0 and limit 50 instead of an error.
ArtifactPageRequest read_artifact_page_request(const nlohmann::json& value) {
    ArtifactPageRequest page;
    auto count = [&](const char* key, std::uint64_t fallback) {
        const auto found = value.find(key);
        // The signed reading does two jobs: it turns away negative numbers, and an unsigned number
        // too large for 64 signed bits comes out negative and falls back as well. An accepted
        // offset is therefore at most the signed maximum, so adding a page's record count to it
        // below cannot wrap around.
        return found != value.end() && found->is_number_integer() && found->get<std::int64_t>() >= 0
                   ? found->get<std::uint64_t>()
                   : fallback;
    };
    page.offset = count("offset", 0);
    // The cap applies after the fallback: a limit of 1000 becomes 500, an absent one stays 50, and
    // an explicit 0 is kept as 0.
    page.limit = std::min(count("limit", artifact_page_default), artifact_page_cap);
    return page;
}

}  // namespace

Result<CommandValue> read_artifact_record_command(const CommandContext&, DecodedParameters& parameters) {
    const auto artifact_id = trimmed_artifact_argument(parameters.value(0));
    // Capturing by reference is sound here because the gate calls the body before it returns.
    return run_with_held_artifact_lock(
        [&](const std::filesystem::path& root, WorkspaceDatabase&,
            const AccountAuthority& authority) -> Result<CommandValue> {
            auto store = TRY(artifacts::open_artifact_store(root));
            const auto record = TRY(artifacts::load_artifact_record(store, artifact_id, authority.active_account_ref));
            // An id with no record for this account answers a JSON null, not an error.
            return CommandValue::json_text(record ? artifacts::ArtifactRecord_write_json(*record) : "null");
        });
}

Result<CommandValue> read_artifact_snapshot_command(const CommandContext&, DecodedParameters& parameters) {
    std::optional<ArtifactPageRequest> page;
    // A null parameter asks for the whole snapshot, while an empty object asks for the first page
    // with the default limit.
    if (!parameters.value(0).is_null()) page = read_artifact_page_request(parameters.value(0));
    return run_with_held_artifact_lock(
        [&](const std::filesystem::path& root, WorkspaceDatabase& db,
            const AccountAuthority& authority) -> Result<CommandValue> {
            const auto& owner = authority.active_account_ref;
            auto store = TRY(artifacts::open_artifact_store(root));
            artifacts::ArtifactSnapshot snapshot;
            if (!page) {
                // The unpaged answer takes the four lists as they are read and is written without
                // page details.
                snapshot.records = TRY(artifacts::list_artifact_records(store, true, owner));
                snapshot.conflicts = TRY(artifacts::list_artifact_conflicts(store, owner));
                snapshot.blobs = TRY(artifacts::list_artifact_blob_manifests(store, owner));
                ContinuityDataKeyStore data_keys(platform::credential_store(), true);
                snapshot.outbox = TRY(read_artifact_outbox_receipts(db, data_keys, authority));
                return CommandValue::json_text(artifacts::ArtifactSnapshot_write_json(snapshot));
            }
            // A page carries only what its own records need: their conflicts, blobs and outbox entries.
            auto listed = TRY(artifacts::list_newest_artifact_records(store, owner, page->offset, page->limit));
            snapshot.records = std::move(listed.records);
            // The ids on this page, gathered once as sets so that the three filters below look
            // each entry up instead of scanning the records again. A record without a blob adds
            // nothing to the blob ids.
            std::set<std::string, std::less<>> artifact_ids, blob_ids;
            for (const auto& record : snapshot.records) {
                artifact_ids.insert(record.artifact_id);
                if (record.blob_id) blob_ids.insert(*record.blob_id);
            }
            // The account's conflicts, blob manifests and receipts are read in full and then
            // filtered, so the cost of a page grows with what the account holds and not only with
            // the limit.
            for (auto& conflict : TRY(artifacts::list_artifact_conflicts(store, owner)))
                if (artifact_ids.contains(conflict.artifact_id)) snapshot.conflicts.push_back(std::move(conflict));
            for (auto& blob : TRY(artifacts::list_artifact_blob_manifests(store, owner)))
                if (blob_ids.contains(blob.blob_id)) snapshot.blobs.push_back(std::move(blob));
            ContinuityDataKeyStore data_keys(platform::credential_store(), true);
            for (auto& receipt : TRY(read_artifact_outbox_receipts(db, data_keys, authority)))
                if (artifact_ids.contains(receipt.artifact_id)) snapshot.outbox.push_back(std::move(receipt));
            // The total counts active and deleted records together, and the offset is measured
            // against that sum.
            artifacts::ArtifactSnapshotPage where{.total = listed.active_count + listed.deleted_count,
                                                  .active_count = listed.active_count,
                                                  .deleted_count = listed.deleted_count,
                                                  .offset = page->offset};
            // The next offset is set only while records remain. With 120 records and a limit of
            // 50, offset 50 yields 50 records and 100 as the next offset; offset 100 yields the
            // last 20, and 120 is not below the total, so the field stays unset. It advances by
            // the records returned, not by the limit asked for.
            if (page->offset + snapshot.records.size() < where.total)
                where.next_offset = page->offset + snapshot.records.size();
            return CommandValue::json_text(artifacts::ArtifactSnapshot_write_json(snapshot, where));
        });
}

Result<CommandValue> read_artifact_workspace_file_command(const CommandContext& context,
                                                          DecodedParameters& parameters) {
    const auto relative_path = parameters.value(0).get<std::string>();
    // The path is captured by value because, when the call has a responder, this function returns
    // before the job has run. The inner body may use references, as the gate finishes with it
    // inside the job.
    return run_on_blocking_pool(context, "Unable to read workspace file: ", [relative_path]() {
        return run_with_held_artifact_lock(
            [&](const std::filesystem::path& root, WorkspaceDatabase&,
                const AccountAuthority& authority) -> Result<CommandValue> {
                // Opened for its schema and blob root, as every artifact command does.
                auto store = TRY(artifacts::open_artifact_store(root));
                const auto scope =
                    TRY(artifacts::prepare_artifact_workspace_scope(root, authority.active_account_ref, false));
                const auto bytes = TRY(artifacts::read_artifact_workspace_bytes(
                    scope, trim_unicode_whitespace(relative_path)));
                // The hash is computed from the very bytes being answered. The path goes back as
                // the caller sent it, although the file was looked up under the trimmed form: "
                // notes.txt " reads notes.txt but is echoed with its spaces.
                return CommandValue::json_text(
                    artifacts::ArtifactWorkspaceFile_write_json(relative_path, bytes, sha256_hex(bytes)));
            });
    });
}

Result<CommandValue> write_artifact_workspace_file_command(const CommandContext& context,
                                                           DecodedParameters& parameters) {
    const auto relative_path = parameters.value(0).get<std::string>();
    auto bytes = artifact_bytes_argument(parameters.value(1));
    // Left empty for a null parameter, which keeps "no expectation" distinct from an expected hash
    // that is an empty string.
    std::optional<std::string> expected_hash;
    if (!parameters.value(2).is_null()) expected_hash = parameters.value(2).get<std::string>();
    // The job owns its path, bytes and expected hash, since the decoded parameters may be gone by
    // the time it runs. The bytes are moved in to spare a second copy of the file.
    return run_on_blocking_pool(
        context, "Unable to write workspace file: ",
        [relative_path, bytes = std::move(bytes), expected_hash]() {
            return run_with_held_artifact_lock(
                [&](const std::filesystem::path& root, WorkspaceDatabase&,
                    const AccountAuthority& authority) -> Result<CommandValue> {
                    auto store = TRY(artifacts::open_artifact_store(root));
                    const auto scope =
                        TRY(artifacts::prepare_artifact_workspace_scope(root, authority.active_account_ref, true));
                    auto hash = TRY(artifacts::write_artifact_workspace_bytes(
                        scope, trim_unicode_whitespace(relative_path), bytes, expected_hash));
                    // The answer is the hash that the write returned, as a plain JSON string.
                    return CommandValue(nlohmann::json(std::move(hash)));
                });
        });
}

}  // namespace orvel
