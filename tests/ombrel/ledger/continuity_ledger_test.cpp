/*
 * Drives appends through the ledger and reads the stored rows back with SQL, so the chain, the
 * seals and the signatures are checked against the tables as well as against what the append
 * returned. Sequences start at 1 in each stream, an event carries the content hash of the one
 * before it, and a batch goes in whole or not at all. Other tests call the lower-level checks
 * directly, often with a stored envelope altered in a few members. The rest cover how projection
 * conflicts are recorded and what is refused once nobody is signed in.
 */
#include "ombrel/ledger/continuity_ledger_rows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "continuity_ledger_fixture.h"
#include "core/base64url.h"
#include "core/crypto.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/ledger/continuity_conflicts.h"
#include "ombrel/ledger/continuity_gaps.h"
#include "ombrel/ledger/continuity_request_checks.h"

namespace orvel {
namespace {

using ContinuityLedger = testing::ContinuityLedgerWorkspace;
using testing::sample_change;

constexpr std::string_view kStream = "stream.projects.account.42";

// One row as stored, not as read through the ledger: payload_json and envelope_json hold sealed
// text here. previous_event_hash is empty for the first event of a stream.
struct LedgerRow {
    std::string event_id, source_device_id, origin_product, hlc_wall_time, hlc_node_id, occurred_at, entity_type,
        operation, payload_json, content_hash, signature_algorithm, signature_value, envelope_json, received_at;
    std::optional<std::string> previous_event_hash;
    std::int64_t stream_sequence = 0, tombstone = 0;
};

// Sorting by sequence lets the tests treat index i as the event with sequence i + 1.
std::vector<LedgerRow> ledger_rows(WorkspaceDatabase& db, std::string_view stream) {
    return db
        .query_all(
            "SELECT event_id, source_device_id, origin_product, hlc_wall_time, hlc_node_id, occurred_at, entity_type, "
            "operation, payload_json, content_hash, signature_algorithm, signature_value, envelope_json, received_at, "
            "previous_event_hash, stream_sequence, tombstone FROM ombrel_continuity_ledger WHERE stream_id = ?1 "
            "ORDER BY stream_sequence",
            [](const db::Statement& r) {
                // The SELECT list, the indexes here and the declaration order of LedgerRow have to
                // agree, because the struct is filled by position. The strings come first, then
                // the optional hash, then the two integers. Two swapped strings would still
                // compile and only show up as a failed comparison.
                return LedgerRow{r.column_text(0),  r.column_text(1),  r.column_text(2),  r.column_text(3),
                                 r.column_text(4),  r.column_text(5),  r.column_text(6),  r.column_text(7),
                                 r.column_text(8),  r.column_text(9),  r.column_text(10), r.column_text(11),
                                 r.column_text(12), r.column_text(13), r.column_optional_text(14),
                                 r.column<std::int64_t>(15), r.column<std::int64_t>(16)};
            },
            stream)
        .value();
}

TEST_F(ContinuityLedger, AppendsASignedChainInOneBatch) {
    EXPECT_EQ(read_last_continuity_stream_sequence(db(), kStream).value(), 0);
    // The last change deletes the entity of the first one, at revision 2, so the batch covers an
    // update, a second entity and a tombstone that all share one chain.
    auto tombstoned = sample_change("evt.c", "project.one", {{"deleted", true}});
    tombstoned.tombstone = true;
    tombstoned.revision = 2;
    const auto appended = append(kStream, {sample_change("evt.a", "project.one", {{"title", "One"}}),
                                           sample_change("evt.b", "project.two", {{"title", "Two"}}), tombstoned});
    ASSERT_TRUE(appended) << appended.error();
    ASSERT_EQ(appended->size(), 3u);
    EXPECT_EQ(read_last_continuity_stream_sequence(db(), kStream).value(), 3);

    const auto desk = identity();
    const auto public_key = base64url_decode(desk.public_key.value).value();
    const auto rows = ledger_rows(db(), kStream);
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto& envelope = (*appended)[i];
        EXPECT_EQ(row.stream_sequence, static_cast<std::int64_t>(i + 1));
        // The link is compared with the hash stored in the row before it, and that hash is
        // recomputed from the returned envelope on the next line. Together they tie row, envelope
        // and chain to each other.
        EXPECT_EQ(row.previous_event_hash, i == 0 ? std::nullopt : std::optional(rows[i - 1].content_hash));
        EXPECT_EQ(row.content_hash, compute_continuity_event_content_hash(envelope).value());
        EXPECT_EQ(row.source_device_id, desk.device_id);
        EXPECT_EQ(row.hlc_node_id, desk.device_id);
        EXPECT_EQ(row.hlc_wall_time, row.occurred_at);
        EXPECT_EQ(row.origin_product, "orvel");
        EXPECT_EQ(row.entity_type, "projects");
        EXPECT_EQ(row.operation, "project.upserted");
        EXPECT_EQ(row.received_at, "2026-03-01T08:00:00Z");
        EXPECT_EQ(row.tombstone, i == 2 ? 1 : 0);
        EXPECT_EQ(row.signature_algorithm, "Ed25519");
        const auto signature = base64url_decode(row.signature_value).value();
        // The signature comes from the row, the signed text is rebuilt from the returned envelope,
        // and the key is the installation's public one. A mismatch between any of the three fails
        // here.
        EXPECT_TRUE(ed25519::verify(public_key, build_continuity_event_signing_payload(envelope).value(), signature));
        EXPECT_TRUE(row.payload_json.starts_with("orvel-field:v3:"));
        EXPECT_TRUE(row.envelope_json.starts_with("orvel-field:v3:"));
    }
    // Goes the other way round: the sealed row is opened again and has to equal the envelope that
    // the append returned.
    EXPECT_EQ(read_continuity_ledger_envelope(db(), data_keys_, "evt.b").value(), (*appended)[1]);
    EXPECT_EQ(read_continuity_event_content_hash(db(), "evt.b").value(), rows[1].content_hash);
    // An unknown event id is a successful read with no value, so a caller has to check for both an
    // error and an empty result.
    EXPECT_EQ(read_continuity_event_content_hash(db(), "evt.none").value(), std::nullopt);

    // The sealed columns open only under their own binding.
    const auto& envelope = (*appended)[0];
    EXPECT_EQ(open_field_at_rest(db(), data_keys_, ledger_row_binding("account.42", envelope, "payload"),
                                 rows[0].payload_json)
                  .value(),
              ContinuityDomainEvent_to_json_string(envelope.payload).value());
    // Both bindings are wrong for the envelope column in one respect: the first names the right
    // account but the payload field, the second the right field but account 7. Each fails with the
    // same authentication error, so sealed text cannot be moved between columns or accounts.
    for (const auto& wrong : {ledger_row_binding("account.42", envelope, "payload"),
                              ledger_row_binding("account.7", envelope, "envelope")}) {
        const auto refused = open_field_at_rest(db(), data_keys_, wrong, rows[0].envelope_json);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kContinuityAuthenticationFailed);
    }

    // A later batch continues the chain.
    const auto more = append(kStream, {sample_change("evt.d", "project.one", {{"title", "Again"}})});
    ASSERT_TRUE(more) << more.error();
    // Both the number and the link come from what is stored: after three events the next is 4, and
    // it links to the hash of the third row.
    EXPECT_EQ(more->front().stream_sequence, 4);
    EXPECT_EQ(more->front().integrity.previous_event_hash, rows[2].content_hash);
}

// Four writers share two streams, so two of them compete for each chain. A number taken twice, a
// skipped number or a link to the wrong event would break the checks at the end.
TEST_F(ContinuityLedger, ConcurrentAppendersKeepEveryStreamGaplessAndChained) {
    identity();  // made once, before the writers race
    constexpr int kThreads = 4, kBatches = 6, kPerBatch = 3;
    // t % 2 sends threads 0 and 2 to the first stream and threads 1 and 3 to the second.
    const std::array<std::string, 2> streams{"stream.projects.account.42", "stream.agents.account.42"};
    // Sized before the threads start, so each thread writes only its own slot and no lock is
    // needed.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before this function ends.
        threads.emplace_back([&, t] {
            // Each thread opens its own connection, so the writers meet in the database itself and
            // not on a shared handle. The key stores and the clock are shared.
            auto connection = open_workspace_db(workspace_.root());
            if (!connection) {
                errors[t] = connection.error();
                return;
            }
            for (int b = 0; b < kBatches; ++b) {
                std::vector<LocalContinuityChange> changes;
                for (int i = 0; i < kPerBatch; ++i)
                    changes.push_back(sample_change(fmt::format("evt.t{}.b{}.i{}", t, b, i), "project.one",
                                                    {{"thread", t}, {"batch", b}, {"item", i}}));
                const auto appended = append_local_continuity_events(*connection, keys(), streams[t % 2], changes,
                                                                     {}, clock_);
                if (!appended) {
                    errors[t] = appended.error();
                    return;
                }
            }
        });
    }
    // Joining comes first: the error slots and the rows are only final once every writer has
    // ended.
    for (auto& thread : threads) thread.join();
    for (const auto& error : errors) EXPECT_EQ(error, "");

    for (const auto& stream : streams) {
        const auto rows = ledger_rows(db(), stream);
        // Works out as 4 / 2 * 6 * 3 = 36 rows in each stream.
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads / 2 * kBatches * kPerBatch)) << stream;
        std::set<std::string> ids;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].stream_sequence, static_cast<std::int64_t>(i + 1)) << stream;
            // A right count with right numbers could still hide a wrong link, so each row is also
            // compared with the stored hash of the one before it.
            EXPECT_EQ(rows[i].previous_event_hash, i == 0 ? std::nullopt : std::optional(rows[i - 1].content_hash))
                << stream << " " << i;
            ids.insert(rows[i].event_id);
        }
        EXPECT_EQ(ids.size(), rows.size());
    }
}

// A file that cannot be opened gives an empty string and no failure, so callers have to guard
// against having read nothing.
std::string raw_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ContinuityLedger, DataNeverReachesTheDatabaseFilesInTheClear) {
    const std::string marker = "marker-7f3a9c-in-the-payload";
    const auto appended = append(kStream, {sample_change("evt.a", "project.one", {{"note", marker}})});
    ASSERT_TRUE(appended) << appended.error();
    const auto system = workspace_.root() / "system";
    const auto database = raw_file_bytes(system / "orvel.db");
    // In WAL mode SQLite keeps recent commits in this side file until a checkpoint copies them
    // into the database, so looking at the main file alone could miss the new row.
    const auto wal = raw_file_bytes(system / "orvel.db-wal");
    // If both files came back empty, the two searches below would succeed without having looked at
    // anything.
    EXPECT_FALSE(database.empty() && wal.empty());
    EXPECT_EQ(database.find(marker), std::string::npos);
    EXPECT_EQ(wal.find(marker), std::string::npos);
    // The check reads the files the rows went to: the event id is stored in the clear.
    EXPECT_NE((database + wal).find("evt.a"), std::string::npos);
}

TEST_F(ContinuityLedger, DeterministicIdsAppendOnceAndRefuseOtherContent) {
    LocalContinuityAppendOptions options;
    // Setting this text turns on the append-once rule: a change whose id is already stored with
    // the same content is skipped, and one with different content fails with exactly this message.
    options.deterministic_identity_error = "Deterministic project event identity already has different content";
    const auto change = sample_change("evt.a", "project.one", {{"title", "One"}});
    ASSERT_TRUE(append(kStream, {change}, options));
    // evt.a is skipped and is also left out of the returned list, so that list may be shorter than
    // the input. The skipped change uses up no sequence: evt.b gets 2.
    const auto again = append(kStream, {change, sample_change("evt.b", "project.two", {{"title", "Two"}})}, options);
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(again->front().event_id, "evt.b");
    EXPECT_EQ(again->front().stream_sequence, 2);

    auto changed = change;
    changed.data = {{"title", "Changed"}};
    // The new evt.c stands before the offending change. The count of 2 below shows that it was not
    // kept, so one clash undoes the whole batch.
    const auto refused =
        append(kStream, {sample_change("evt.c", "project.three", {{"title", "Three"}}), changed}, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Deterministic project event identity already has different content");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 2);
}

TEST_F(ContinuityLedger, RefusalsLeaveTheLedgerUnchanged) {
    ASSERT_TRUE(append(kStream, {sample_change("evt.a", "project.one", {{"title", "One"}})}));
    // The first value() unwraps the result of the read, the second the optional that would be
    // empty for an unknown id.
    const auto stored = read_continuity_ledger_envelope(db(), data_keys_, "evt.a").value().value();

    // Another account's origin is refused before anything is sealed.
    auto foreign = stored;
    foreign.event_id = "evt.foreign";
    foreign.origin.account_ref = "account.7";
    EXPECT_EQ(insert_continuity_ledger_event(db(), data_keys_, foreign, "2026-03-01T08:00:00Z").error(),
              "account_authority_denied: request belongs to another account");
    // A leading zero is refused for its form; it is neither read as account 42 nor reported as
    // another account.
    foreign.origin.account_ref = "account.042";
    EXPECT_EQ(insert_continuity_ledger_event(db(), data_keys_, foreign, "2026-03-01T08:00:00Z").error(),
              "account authority reference is not canonical");

    // The same event id again: SQLite's own constraint text.
    auto duplicate = stored;
    // Moved to another stream as its first event, without a link, so that the event id is the only
    // thing left to clash.
    duplicate.stream_id = "stream.agents.account.42";
    duplicate.stream_sequence = 1;
    duplicate.integrity.previous_event_hash.reset();
    const auto refused = insert_continuity_ledger_event(db(), data_keys_, duplicate, "2026-03-01T08:00:00Z");
    ASSERT_FALSE(refused);
    // SQLite goes on to name the columns after these words, so the text is searched and not
    // compared whole.
    EXPECT_NE(refused.error().find("UNIQUE constraint failed"), std::string::npos) << refused.error();

    // A projection failure, and an authority change before commit, roll the batch back.
    LocalContinuityAppendOptions failing;
    // The projection runs for an event inside the batch, and its error comes back from the append
    // unchanged.
    failing.projection = [](WorkspaceDatabase&, const ContinuityEventEnvelope&)
        -> Result<std::optional<ContinuityConflictReceipt>> { return fail("projection failed"); };
    EXPECT_EQ(append(kStream, {sample_change("evt.b", "project.two", {})}, failing).error(), "projection failed");
    LocalContinuityAppendOptions switching;
    // Signing in as 43 from within the projection changes the account while the batch is still
    // open. The append has to notice this before it commits, or events of account 42 would be
    // stored under a session that is no longer current.
    switching.projection = [this](WorkspaceDatabase&, const ContinuityEventEnvelope&)
        -> Result<std::optional<ContinuityConflictReceipt>> {
        workspace_.sign_in(43);
        return std::nullopt;
    };
    EXPECT_EQ(append(kStream, {sample_change("evt.b", "project.two", {})}, switching).error(),
              "account_authority_changed: retry under the current account");
    // evt.a is still the only row, so neither attempt at evt.b left anything behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 1);

    // Signed out, the append and both reads give the sign-in error; a read does not answer with 0
    // or an empty value, which could be taken for an empty ledger.
    workspace_.sign_out();
    EXPECT_EQ(append(kStream, {sample_change("evt.b", "project.two", {})}).error(), kAccountAuthoritySignInRequired);
    EXPECT_EQ(read_last_continuity_stream_sequence(db(), kStream).error(), kAccountAuthoritySignInRequired);
    EXPECT_EQ(read_continuity_event_content_hash(db(), "evt.a").error(), kAccountAuthoritySignInRequired);
}

TEST_F(ContinuityLedger, PreviousHashOutcomes) {
    const auto appended = append(kStream, {sample_change("evt.a", "project.one", {}),
                                           sample_change("evt.b", "project.one", {}),
                                           sample_change("evt.c", "project.one", {})});
    ASSERT_TRUE(appended) << appended.error();
    const auto third = read_continuity_ledger_envelope(db(), data_keys_, "evt.c").value().value();
    const std::string h3 = third.integrity.content_hash;
    const std::string other(64, 'e');
    struct Case {
        const char* name;
        std::string stream;
        std::int64_t sequence;
        std::optional<std::string> previous;
        bool passes;
    };
    // The stream holds 1 to 3, so 4 comes next and has to carry the hash of event 3. Sequence 5
    // would leave a hole at 4 and there is no prior hash to compare with, so it passes only
    // without a link. Sequence 1 may not carry one. A stream with nothing stored may begin at 5
    // with a link that cannot be checked yet.
    const Case cases[] = {
        {"first event, no link", "stream.other.account.42", 1, std::nullopt, true},
        {"first event with a link", "stream.other.account.42", 1, other, false},
        {"links the stored prior", std::string(kStream), 4, h3, true},
        {"links another hash", std::string(kStream), 4, other, false},
        {"no link though a prior is stored", std::string(kStream), 4, std::nullopt, false},
        {"stream held nowhere starts anywhere", "stream.other.account.42", 5, other, true},
        {"beyond the stored head, unlinked", std::string(kStream), 5, std::nullopt, true},
        {"beyond the stored head, linked", std::string(kStream), 5, h3, false},
    };
    for (const auto& c : cases) {
        // The copy keeps the id evt.c, which is already stored, and rows still pass: this check
        // looks at the link and leaves repeated ids to others.
        auto envelope = third;
        envelope.stream_id = c.stream;
        envelope.stream_sequence = c.sequence;
        envelope.integrity.previous_event_hash = c.previous;
        const auto checked = check_continuity_previous_hash(db(), envelope);
        EXPECT_EQ(checked.has_value(), c.passes) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error(), "Continuity previousEventHash does not match the prior event in its stream")
                << c.name;
        }
    }
    auto foreign = third;
    // The account is checked here as well, so the link of another account's event is not judged.
    foreign.origin.account_ref = "account.7";
    EXPECT_EQ(check_continuity_previous_hash(db(), foreign).error(),
              "account_authority_denied: request belongs to another account");
}

TEST(ContinuityRequestChecks, ProtocolHeader) {
    struct Case {
        std::string_view protocol;
        std::int64_t version;
        std::string_view type, expected, error;
    };
    // The protocol name is compared with its case, and version 1 is the only one accepted: 0 and 2
    // are both refused. A wrong name and a wrong version share one text, while a wrong message
    // type names the type that was expected.
    const Case cases[] = {
        {"vaskerune.continuity.sync.v1", 1, "pull", "pull", ""},
        {"Vaskerune.continuity.sync.v1", 1, "pull", "pull", "Unsupported continuity protocol version"},
        {"vaskerune.continuity.sync.v1", 2, "pull", "pull", "Unsupported continuity protocol version"},
        {"vaskerune.continuity.sync.v1", 0, "push", "push", "Unsupported continuity protocol version"},
        {"vaskerune.continuity.sync.v1", 1, "Pull", "pull", "Expected continuity pull message"},
    };
    for (const auto& c : cases) {
        const auto checked = check_continuity_protocol_header(c.protocol, c.version, c.type, c.expected);
        // A passing check is turned into an empty string, so one comparison serves for success and
        // failure.
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.protocol << " " << c.version << " " << c.type;
    }
}

TEST_F(ContinuityLedger, ProjectionConflictsAreRecordedSealedUnderTheStoredRevision) {
    LocalContinuityAppendOptions options;
    // The conflict id is derived from the entity alone, so both appends report the same conflict
    // and the second has to update the row of the first. The revision follows the event: 1, then
    // 5.
    options.projection = [](WorkspaceDatabase&, const ContinuityEventEnvelope& envelope)
        -> Result<std::optional<ContinuityConflictReceipt>> {
        return ContinuityConflictReceipt{make_continuity_conflict_id("projection", envelope.entity_id), "projection",
                                         envelope.entity_id, envelope.revision, {"evt.old", envelope.event_id},
                                         envelope.event_id, "higher-revision", true,
                                         nlohmann::json{{"incomingWins", true}}};
    };
    auto first = sample_change("evt.a", "project.one", {});
    auto second = sample_change("evt.b", "project.one", {});
    second.revision = 5;
    ASSERT_TRUE(append(kStream, {first}, options));
    // One second apart, so created_at tells which of the two receipts it came from.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(append(kStream, {second}, options));

    const auto conflict_id = make_continuity_conflict_id("projection", "project.one");
    struct Row {
        std::int64_t revision;
        std::string candidates, winner, detail, created_at;
    };
    const auto row = db().query_one(
        "SELECT revision, candidate_event_ids_json, winner_event_id, detail_json, created_at FROM "
        "ombrel_continuity_conflicts WHERE owner_account_ref = 'account.42' AND conflict_id = ?1",
        [](const db::Statement& r) {
            return Row{r.column<std::int64_t>(0), r.column_text(1), r.column_text(2), r.column_text(3),
                       r.column_text(4)};
        },
        conflict_id);
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_conflicts"), 1);
    // The update is partial. The revision and the candidates stay as the first receipt gave them,
    // while the winner, the time and the detail come from the second.
    EXPECT_EQ(row->revision, 1);
    EXPECT_EQ(row->candidates, R"(["evt.old","evt.a"])");
    EXPECT_EQ(row->winner, "evt.b");
    EXPECT_EQ(row->created_at, "2026-03-01T08:00:01Z");
    // Readers open the detail with the row's revision: the second receipt was sealed under it.
    auto binding = conflict_detail_binding(conflict_id, row->revision);
    // The binding is built from the conflict id and the revision only, so the account has to be
    // set before the detail can be opened.
    binding.account_ref = "account.42";
    const auto detail = open_protected_continuity_json(data_keys_, db(), binding, row->detail);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ((*detail)["kind"], "projection");
    // The detail says 5 while its row says 1. Sealing it under 5 would leave a reader, who has
    // only the row's revision to go by, unable to open it.
    EXPECT_EQ((*detail)["revision"], 5);
    EXPECT_EQ((*detail)["winnerEventId"], "evt.b");

    // No candidates and a null detail: the list has to be stored as an empty JSON array, so
    // readers can parse the column without a special case.
    ContinuityConflictReceipt empty{"conflict.event-id.abc", "event-id", "project.two", 1, {}, "evt.x",
                                    "event-id-hash-mismatch", true, nullptr};
    ASSERT_TRUE(upsert_continuity_conflict(db(), data_keys_, empty, "2026-03-01T08:00:00Z"));
    EXPECT_EQ(db().query_scalar<std::string>("SELECT candidate_event_ids_json FROM ombrel_continuity_conflicts WHERE "
                                             "conflict_id = 'conflict.event-id.abc'")
                  .value(),
              "[]");
}

using ContinuityConflicts = testing::ContinuityLedgerWorkspace;

TEST_F(ContinuityConflicts, RejectedEnvelopeDetailAndSignedOutWritesNothing) {
    auto envelope = append(kStream, {sample_change("evt.a", "project.one", {{"n", 1}})}).value().front();
    // The detail holds the full envelope as JSON beside a rejected flag, so a refused event can
    // still be looked at later from its conflict.
    EXPECT_EQ(build_rejected_envelope_detail(envelope),
              (nlohmann::json{{"rejected", true},
                              {"rejectedEnvelope", nlohmann::json::parse(
                                                       ContinuityEventEnvelope_to_json_string(envelope).value())}}));

    workspace_.sign_out();
    // Plain SQL does not ask for an account, so the rows can still be counted after signing out
    // and compared once the refused write has been tried.
    const auto before = count("SELECT COUNT(*) FROM ombrel_continuity_conflicts");
    const ContinuityConflictReceipt conflict{"conflict.event-id.abc", "event-id", "project.one", 1, {"evt.a"},
                                             "evt.a", "event-id-hash-mismatch", true, nullptr};
    const auto upserted = upsert_continuity_conflict(db(), data_keys_, conflict, "2026-03-01T08:00:00Z");
    ASSERT_FALSE(upserted);
    EXPECT_EQ(upserted.error(), kAccountAuthoritySignInRequired);
    // Reading the gaps needs an account too: signed out, it gives an error and not an empty list,
    // which would look like a device with nothing missing.
    const auto gaps = read_requested_continuity_gaps(db(), "device.phone.one");
    ASSERT_FALSE(gaps);
    EXPECT_EQ(gaps.error(), kAccountAuthoritySignInRequired);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_conflicts"), before);
}

}  // namespace
}  // namespace orvel
