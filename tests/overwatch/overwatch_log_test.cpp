/*
 * Drives the overwatch event log against a SQLite database in a temporary folder and checks what
 * an append returns, what it stores and what later reads make of it. The fixture migrates the
 * schema and offers an append helper with a fixed account and clock, so that ids, times and
 * sequence numbers can be stated exactly. Several tests then query the tables directly to see what
 * a refused or repeated append left behind. The threaded tests open further connections on the
 * same folder. The last test compares the stored snapshot of a work with a rebuild from its
 * events.
 */
#include "overwatch/overwatch_work_events.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/temp_folder.h"
#include "overwatch/overwatch_redaction.h"
#include "overwatch/overwatch_schema.h"

namespace orvel {
namespace {

using B = WorkEventBody;
using namespace std::chrono;

// The default authority of the append helper. Tests that need a verifier or a differing authority
// pass their own.
const WorkAuthority kObserver{WorkAuthorityKind::runtime_observer, "observer"};

class OverwatchLog : public ::testing::Test {
protected:
    // The system folder is created first so that it exists when the database is opened. The schema
    // must be migrated before the first append, since the overwatch tables come from that
    // migration.
    void SetUp() override {
        std::filesystem::create_directories(folder_.path() / "system");
        db_.emplace(open_workspace_db(folder_.path()).value());
        ASSERT_TRUE(migrate_overwatch_schema(*db_));
    }
    WorkspaceDatabase& db() { return *db_; }
    // Opens another connection to the same database, so that a thread need not share db_ with the
    // others.
    WorkspaceDatabase connect() { return open_workspace_db(folder_.path()).value(); }
    std::int64_t count(const std::string& sql) { return db().query_scalar<std::int64_t>(sql).value(); }

    // The actor id is fixed to "observer". Leaving out occurred_at sends no time at all, which the
    // log treats differently from a given one.
    static AppendWorkEventRequest request(std::string work, std::string key, B body,
                                          std::optional<std::string> occurred_at = std::nullopt) {
        return {std::move(work), std::move(key), std::move(occurred_at), "observer", std::move(body)};
    }
    // Appends for account.7 at the fixed time. The returned result holds the event, the snapshot
    // of its work and whether a row was inserted.
    Result<AppendWorkEventResult> append(const AppendWorkEventRequest& r, const WorkAuthority& by = kObserver) {
        return append_work_event(db(), "account.7", r, by, clock_);
    }
    // Turns success into the word "appended", so a table of cases can hold accepted and refused
    // requests in one string column.
    std::string error_of(const AppendWorkEventRequest& r) {
        auto appended = append(r);
        return appended ? "appended" : appended.error();
    }
    // The stored text of the one body and its redaction count.
    std::pair<std::string, std::uint64_t> stored(B body) {
        // A fresh key for each call makes it a new event. With a repeated key a different body
        // would be a conflict and an equal one a replay.
        const auto appended = append(request("w", "key." + std::to_string(++keys_), std::move(body)));
        EXPECT_TRUE(appended) << appended.error();
        const auto text = db().query_scalar<std::string>("SELECT payload_json FROM overwatch_work_events WHERE "
                                                         "event_id = ?1",
                                                         appended->event.event_id);
        // The text comes from the table, but the count comes from the event that the append
        // returned.
        return {text.value(), appended->event.redaction_count};
    }

    // Declared before db_, so it is destroyed after it: the connection closes before the folder
    // goes away.
    testing::TempFolder folder_;
    std::optional<WorkspaceDatabase> db_;
    // Stands at 2026-03-01 08:00:00.123 UTC, the received time that the stored forms test expects.
    FixedClock clock_{sys_days{year{2026} / 3 / 1} + hours{8} + milliseconds{123}};
    int keys_ = 0;
};

// The smallest body, used wherever the kind of event does not matter. Without a detail it is
// written with an explicit null.
B lost(std::optional<std::string> detail = std::nullopt) { return {B::ObservationLost{std::move(detail)}}; }
B claimed(std::string summary, nlohmann::json proof = nullptr) {
    return {B::EvidenceClaimed{std::move(summary), std::move(proof)}};
}

// The counter belongs to the account, not to the work: work.a takes 1, work.b takes 2, and the
// next new event of work.a takes 3.
TEST_F(OverwatchLog, SequencesAreSharedByAnAccountsWorksAndAReplayTakesNone) {
    const auto first = append(request("work.a", "k1", lost())).value();
    EXPECT_TRUE(first.inserted);
    EXPECT_EQ(first.event.local_sequence, 1);
    EXPECT_EQ(count("SELECT last_sequence FROM overwatch_account_sequences WHERE owner_account_ref = 'account.7'"), 1);
    EXPECT_EQ(append(request("work.b", "k2", lost())).value().event.local_sequence, 2);
    // A replay hands back the event stored the first time. Its snapshot says 1 although the
    // account has reached 2, because the snapshot follows the events of work.a alone.
    const auto again = append(request("work.a", "k1", lost())).value();
    EXPECT_FALSE(again.inserted);
    EXPECT_EQ(again.event, first.event);
    EXPECT_EQ(again.snapshot.last_local_sequence, 1);
    // Getting 3 here, not 4, shows that the replay used up no number.
    EXPECT_EQ(append(request("work.a", "k3", lost())).value().event.local_sequence, 3);
    // Another account has its own sequence.
    EXPECT_EQ(append_work_event(db(), "account.8", request("work.a", "k1", lost()), kObserver, clock_)
                  .value()
                  .event.local_sequence,
              1);
}

// The first append fixes what key "k" stands for. Each row then changes one thing: the detail, the
// work, the time, the presence of a time, the authority kind or the authority id. Any one of them
// is enough for a conflict.
TEST_F(OverwatchLog, AKeyReusedForAnythingElseConflictsAndLeavesNoTrace) {
    ASSERT_TRUE(append(request("w", "k", lost("x"), "2026-03-01T07:00:00Z")));
    const std::string conflict = "overwatch_idempotency_conflict: key was already used for a different event";
    const std::vector<std::pair<AppendWorkEventRequest, WorkAuthority>> others = {
        {request("w", "k", lost("y"), "2026-03-01T07:00:00Z"), kObserver},
        {request("v", "k", lost("x"), "2026-03-01T07:00:00Z"), kObserver},
        {request("w", "k", lost("x"), "2026-03-01T07:00:01Z"), kObserver},
        {request("w", "k", lost("x")), kObserver},
        {request("w", "k", lost("x"), "2026-03-01T07:00:00Z"), {WorkAuthorityKind::independent_verifier, "observer"}},
        {request("w", "k", lost("x"), "2026-03-01T07:00:00Z"), {WorkAuthorityKind::runtime_observer, "other"}},
    };
    for (const auto& [r, by] : others) {
        auto appended = append(r, by);
        EXPECT_EQ(appended ? "appended" : appended.error(), conflict);
    }
    // A conflict must add no row and must not advance the counter either, or the next event would
    // leave a gap.
    EXPECT_EQ(count("SELECT COUNT(*) FROM overwatch_work_events"), 1);
    EXPECT_EQ(count("SELECT last_sequence FROM overwatch_account_sequences"), 1);
    // Key and work id are trimmed before they are compared.
    EXPECT_FALSE(append(request(" w\t", " k ", lost("x"), "2026-03-01T07:00:00Z")).value().inserted);
}

// The comparison sees the text after redaction. Both details become [REDACTED], so the second
// request counts as a replay of the first and not as a conflict, although the raw texts differ.
TEST_F(OverwatchLog, SecretsThatRedactAlikeAnswerWithTheFirstEvent) {
    const auto first = append(request("w", "k", lost("token: abc"))).value();
    const auto second = append(request("w", "k", lost("token: xyz"))).value();
    EXPECT_FALSE(second.inserted);
    EXPECT_EQ(second.event.event_id, first.event.event_id);
}

TEST_F(OverwatchLog, FreeTextIsRedactedWithItsCount) {
    struct Case {
        std::string text, stored;
        std::uint64_t count;
    };
    // The count is not the number of markers left in the text: the Authorization row leaves one
    // marker but counts 2. Text around a match can survive, as "; rest" does, while the sentence
    // that merely mentions a password is replaced whole.
    const Case cases[] = {
        {"api_key=abc123; rest", "[REDACTED]; rest", 1},
        {"token: x", "[REDACTED]", 1},
        {"Authorization: Bearer abc.def", "[REDACTED]", 2},
        {"we changed the password flow", "[REDACTED]", 1},
        {"task-42 done", "[REDACTED]", 1},
        {"sk-abcdefgh12 and Secret=hunter2", "[REDACTED] and [REDACTED]", 2},
        {"all green", "all green", 0},
    };
    for (const auto& c : cases) {
        const auto [text, redactions] = stored(lost(c.text));
        // The expected text is pasted between quotes without escaping, which works because no case
        // holds a quote, a backslash or a control character.
        EXPECT_EQ(text, R"({"type":"observation_lost","detail":")" + c.stored + R"("})") << c.text;
        EXPECT_EQ(redactions, c.count) << c.text;
    }
    // Every free text of a body, each with the same counter.
    const auto [text, redactions] =
        stored({B::EvidenceVerdict{ClaimVerdict::verified, "claim", "token=1", nlohmann::json{{"note", "token=2"}}}});
    // The claim id is kept as it is. The summary and the note inside the proof are one redaction
    // each, which gives the count of 2.
    EXPECT_EQ(text,
              R"({"type":"evidence_verdict","verdict":"verified","claim_event_id":"claim","summary":"[REDACTED]",)"
              R"("proof":{"note":"[REDACTED]"}})");
    EXPECT_EQ(redactions, 2u);
}

// A value goes either because its member name is sensitive, whatever its type, or because its own
// text matches. The number under api_key and the object under refreshToken are replaced whole by
// the marker string, and members of nested objects are examined too.
TEST_F(OverwatchLog, ProofValuesAreRedactedByMemberNameAndText) {
    const auto [text, redactions] =
        stored(claimed("ok", nlohmann::json::parse(
                                 R"({"headers":{"Cookie":"c"},"note":"sk-abcdefgh12","n":[1,true,null,"plain"],)"
                                 R"("refreshToken":{"a":1},"api_key":5,"Session-Key":"s"})")));
    // Members come back in byte order, so "Session-Key" stands before "api_key": capitals sort
    // before small letters.
    EXPECT_EQ(text, R"({"type":"evidence_claimed","summary":"ok","proof":{"Session-Key":"[REDACTED]",)"
                    R"("api_key":"[REDACTED]","headers":{"Cookie":"[REDACTED]"},"n":[1,true,null,"plain"],)"
                    R"("note":"[REDACTED]","refreshToken":"[REDACTED]"}})");
    // Cookie, note, refreshToken, api_key and Session-Key make five. The object under refreshToken
    // counts once.
    EXPECT_EQ(redactions, 5u);
    // Names match across underscores, hyphens, camel case and capitals.
    for (const auto* name : {"api_key", "X-Auth-Token", "refreshToken", "private_key", "Session-Key", "PASSPHRASE"})
        EXPECT_TRUE(is_sensitive_overwatch_key(name)) << name;
    // "key" and "session" are harmless alone, though Session-Key is sensitive.
    for (const auto* name : {"note", "headers", "key", "session"}) EXPECT_FALSE(is_sensitive_overwatch_key(name)) << name;
}

TEST_F(OverwatchLog, LimitsAreCheckedInOrderBeforeAnythingIsStored) {
    // One character in two bytes. Repeated 101 times it makes 202 bytes, which is refused below,
    // so the limit of 200 counts bytes.
    const std::string two_byte = "\xC3\xA9";
    std::string hundred_one;
    for (int i = 0; i < 101; ++i) hundred_one += two_byte;
    struct Case {
        AppendWorkEventRequest request;
        std::string outcome;
    };
    // Rows with two faults pin the order of the checks. A bad work id is reported before an empty
    // key, and a text that is too long before a malformed time. Ids are measured after trimming,
    // so blanks alone count as empty. Control characters include DEL and the two-byte U+0085. A
    // time needs an offset, but may use a space or a small t as separator, and may name a leap
    // second.
    const Case cases[] = {
        {request("w", "k1", claimed(std::string(8192, 's'))), "appended"},
        {request("w", "k2", claimed(std::string(8193, 's'))), "overwatch event text is too long"},
        {request("w", "k3", lost(std::string(8193, 'd'))), "overwatch event text is too long"},
        {request(std::string(200, 'w'), "k4", lost()), "appended"},
        {request(std::string(201, 'w'), "k5", lost()), "workId must contain 1 to 200 characters"},
        {request(hundred_one, "k6", lost()), "workId must contain 1 to 200 characters"},
        {request(" \t ", "k7", lost()), "workId must contain 1 to 200 characters"},
        {request("a\x01z", "k8", lost()), "workId cannot contain control characters"},
        {request("a\xC2\x85z", "k8", lost()), "workId cannot contain control characters"},
        {request("w", "", lost()), "idempotencyKey must contain 1 to 200 characters"},
        {request("w", "k\x7f", lost()), "idempotencyKey cannot contain control characters"},
        {request("bad\x01", "", lost()), "workId cannot contain control characters"},
        {request("w", "k9", {B::EvidenceVerdict{ClaimVerdict::verified, "", "s", nullptr}}),
         "claimEventId must contain 1 to 200 characters"},
        {request("w", "k10", {B::EvidenceVerdict{ClaimVerdict::verified, "a\nb", "s", nullptr}}),
         "claimEventId cannot contain control characters"},
        {request("w", "k11", lost(), "2026-03-01"), "occurredAt must be an RFC 3339 timestamp"},
        {request("w", "k12", lost(), "2026-03-01T08:15:30"), "occurredAt must be an RFC 3339 timestamp"},
        {request("w", "k13", lost(), "2026-03-01 08:15:30Z"), "appended"},
        {request("w", "k14", lost(), "2016-12-31t23:59:60.5-01:00"), "appended"},
        {request("w", "k15", claimed(std::string(8193, 's')), "never"), "overwatch event text is too long"},
    };
    // The work id is cut to eight bytes in the failure message, since some are 200 long.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.request), c.outcome) << c.request.work_id.substr(0, 8);
    // The accepted rows are k1, k4, k13 and k14. Every refused request must leave the table as it
    // was.
    EXPECT_EQ(count("SELECT COUNT(*) FROM overwatch_work_events"), 4);
    // The given time is checked but not rewritten: the space and the Z are stored as sent.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT occurred_at FROM overwatch_work_events WHERE idempotency_key = 'k13'")
                  .value(),
              "2026-03-01 08:15:30Z");
}

TEST_F(OverwatchLog, StoredFormsIdsReceiptsAndFingerprint) {
    const auto trimmed = append(request(" work.t ", " key.t ", lost())).value();
    EXPECT_EQ(trimmed.event.work_id, "work.t");
    EXPECT_EQ(trimmed.event.idempotency_key, "key.t");
    EXPECT_EQ(trimmed.event.received_at, "2026-03-01T08:00:00.123+00:00");
    // With no time given, the event is taken to have occurred when it was received.
    EXPECT_EQ(trimmed.event.occurred_at, trimmed.event.received_at);
    // The id depends on the account and the trimmed key, not on the work. This fits the rule that
    // a key is used once per account, whichever work it names.
    EXPECT_EQ(trimmed.event.event_id, derive_overwatch_id("event", {"account.7", "key.t"}));
    EXPECT_TRUE(std::regex_match(trimmed.event.event_id, std::regex("overwatch\\.event\\.[0-9a-f]{64}")));
    // The prefix "overwatch.event." is 16 characters long, so this compares the digest alone. The
    // fixed value guards against a change in derive_overwatch_id, which the comparison above could
    // not notice.
    EXPECT_EQ(trimmed.event.event_id.substr(16), "2af338f2d8503aa2e7e57da0e4b1e94c7e56764677e8e72fb26ab2a3ffa87849")
        << "Python hashlib over orvel-overwatch-v1 NUL event NUL account.7 NUL key.t";
    EXPECT_EQ(trimmed.event.terminal_receipt, std::nullopt);

    const auto fingerprint = db().query_scalar<std::string>("SELECT request_hash FROM overwatch_work_events").value();
    // The request_hash column holds this whole text in hex, not a digest of it. Member order, the
    // empty string for a missing time and the explicit null detail are therefore part of the
    // stored format; changing one would make old keys conflict with equal requests. The actor id
    // does not appear in it.
    const std::string text = R"({"schema":"orvel.overwatch.append.v1","ownerAccountRef":"account.7","workId":"work.t",)"
                             R"("idempotencyKey":"key.t","occurredAt":"","authorityKind":"runtime_observer",)"
                             R"("authorityId":"observer","event":{"type":"observation_lost","detail":null}})";
    std::string hex;
    // Taking each byte as unsigned keeps a value above 7f from being widened as a negative number,
    // which would print more than two digits.
    for (unsigned char c : text) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    EXPECT_EQ(fingerprint, hex);

    const auto report =
        append(request("work.t", "key.r", {B::TerminalReported{TerminalOutcome::failed, "s", nlohmann::json::object()}}))
            .value();
    ASSERT_TRUE(report.event.terminal_receipt);
    const auto& receipt = *report.event.terminal_receipt;
    // The proof is an empty object. Its text is {}, and those two bytes in hex are 7b and 7d.
    EXPECT_EQ(receipt.proof_hash, "7b7d");
    // The receipt id is derived from the event id, the work id, the sequence as decimal text and
    // the proof hash. The sequence is 2 because key.t took 1.
    EXPECT_EQ(receipt.receipt_id,
              derive_overwatch_id("terminal-receipt", {report.event.event_id, "work.t", "2", "7b7d"}));
    EXPECT_TRUE(receipt.receipt_id.starts_with("overwatch.terminal-receipt."));
    // A terminal report moves the lifecycle to its outcome, and the snapshot carries the same
    // receipt as the event.
    EXPECT_EQ(report.snapshot.lifecycle, WorkLifecycle::failed);
    EXPECT_EQ(report.snapshot.terminal_receipt, receipt);
    EXPECT_EQ(db().query_scalar<std::string>("SELECT event_kind FROM overwatch_work_events WHERE local_sequence = 2")
                  .value(),
              "terminal_reported");
    // What was stored reads back equal.
    EXPECT_EQ(list_account_work_events_for_testing(db(), "account.7").value(),
              (std::vector<WorkEventRecord>{trimmed.event, report.event}));
    // Reading trims the work id as appending does, so both find the same work.
    EXPECT_EQ(read_work_snapshot(db(), "account.7", " work.t ").value(), report.snapshot);
    EXPECT_EQ(read_work_snapshot(db(), "account.7", "").error(), "workId must contain 1 to 200 characters");
    // A work without events is not an error: it reads as a snapshot that never started.
    EXPECT_EQ(read_work_snapshot(db(), "account.7", "other").value().lifecycle, WorkLifecycle::never_started);
}

// Fractions grow in steps of three digits: none for whole seconds, then three, six or nine. The
// last case needs seven digits and so is written with nine.
TEST_F(OverwatchLog, ReceivedAtKeepsTheFewestFractionDigitsThatHoldIt) {
    const auto at = sys_days{year{2026} / 3 / 1} + hours{8} + minutes{15} + seconds{30};
    EXPECT_EQ(format_overwatch_received_at(at), "2026-03-01T08:15:30+00:00");
    EXPECT_EQ(format_overwatch_received_at(at + milliseconds{500}), "2026-03-01T08:15:30.500+00:00");
    EXPECT_EQ(format_overwatch_received_at(at + microseconds{123456}), "2026-03-01T08:15:30.123456+00:00");
    EXPECT_EQ(format_overwatch_received_at(at + nanoseconds{123456700}), "2026-03-01T08:15:30.123456700+00:00");
}

// Unlike the work id and the key, the claim id is not trimmed. The padded id matches no event, so
// even a verdict from an independent verifier leaves the evidence at claimed.
TEST_F(OverwatchLog, AClaimIdWithSpacesIsStoredAsGivenAndNamesNoClaim) {
    const auto claim = append(request("w", "c", claimed("done"))).value();
    const auto verdict = append(request("w", "v", {B::EvidenceVerdict{ClaimVerdict::verified, " " + claim.event.event_id + " ", "ok", nullptr}}),
                                {WorkAuthorityKind::independent_verifier, "verifier"})
                             .value();
    EXPECT_EQ(std::get<B::EvidenceVerdict>(verdict.event.event.variant).claim_event_id, " " + claim.event.event_id + " ");
    EXPECT_EQ(verdict.snapshot.evidence, EvidenceState::claimed);
}

TEST_F(OverwatchLog, AStoredRowThatDoesNotReadFailsTheRead) {
    ASSERT_TRUE(append(request("w", "k", lost())));
    // The table's own constraints would refuse the unknown authority kind, so they are switched
    // off for this connection.
    ASSERT_TRUE(db().execute("PRAGMA ignore_check_constraints = ON"));
    ASSERT_TRUE(db().execute("UPDATE overwatch_work_events SET authority_kind = 'x'"));
    EXPECT_NE(list_account_work_events_for_testing(db(),
        "account.7").error().find("overwatch event has an unknown authority kind"),
              std::string::npos);
    // The authority kind is put right again, which leaves the payload as the one thing that cannot
    // be read.
    ASSERT_TRUE(db().execute("UPDATE overwatch_work_events SET authority_kind = 'runtime_observer', "
                             "payload_json = '{\"type\":\"lost\"}'"));
    EXPECT_NE(read_work_snapshot(db(), "account.7", "w").error().find("unknown variant `lost`"), std::string::npos);
    // An append has to build the snapshot of its work, so one unreadable event also blocks new
    // events there. The two counts below show that the failed append left neither its row nor a
    // used sequence number.
    EXPECT_EQ(append(request("w", "k2", lost())).error().find("unknown variant `lost`") != std::string::npos, true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM overwatch_work_events"), 1);
    EXPECT_EQ(count("SELECT last_sequence FROM overwatch_account_sequences"), 1);
}

// Eight connections append to one account at once. Correct numbering has to come from the
// database, since the threads share no lock here.
TEST_F(OverwatchLog, EightThreadsOfFiftyKeysGetSequencesOneToFourHundred) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            auto db = connect();
            for (int k = 0; k < 50; ++k) {
                // The thread and loop numbers make all 400 keys distinct, so no append can be a
                // replay.
                const auto key = "t" + std::to_string(t) + ".k" + std::to_string(k);
                // Three work ids for eight threads make several threads write to the same work.
                // Failures are counted in an atomic and checked after the join.
                if (!append_work_event(db, "account.7", request("work." + std::to_string(t % 3), key, lost()),
                                       kObserver, clock_))
                    ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    const auto sequences =
        db().query_all("SELECT local_sequence FROM overwatch_work_events ORDER BY local_sequence",
                       [](const db::Statement& row) { return row.column_int64(0); })
            .value();
    ASSERT_EQ(sequences.size(), 400u);
    // Sorted values equal to 1 through 400 rule out both gaps and duplicates.
    for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], static_cast<std::int64_t>(i + 1));
}

// Equal requests racing on two connections must end as one insert and one replay, not as a
// conflict or a second row.
TEST_F(OverwatchLog, TwoThreadsWithOneRequestStoreItOnce) {
    std::vector<bool> inserted(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            auto db = connect();
            inserted[t] = append_work_event(db, "account.7", request("w", "same", lost()), kObserver, clock_).value().inserted;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_NE(inserted[0], inserted[1]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM overwatch_work_events"), 1);
}

TEST_F(OverwatchLog, MigrationRecordsTwoVersionsAndRepeatsHarmlessly) {
    const auto versions = [&] {
        return db().query_all("SELECT version || ':' || name FROM overwatch_schema_migrations ORDER BY version",
                              [](const db::Statement& row) { return row.column_text(0); })
            .value();
    };
    // SetUp has already migrated once, so both versions are present from the start.
    EXPECT_EQ(versions(), (std::vector<std::string>{"1:work_event_ledger", "2:event_redaction_count"}));
    // Removes the record of version 2 but leaves its column in place. The next migration must
    // write the record again without failing on the column that exists.
    ASSERT_TRUE(db().execute("DELETE FROM overwatch_schema_migrations WHERE version = 2"));
    ASSERT_TRUE(migrate_overwatch_schema(db()));
    EXPECT_EQ(versions(), (std::vector<std::string>{"1:work_event_ledger", "2:event_redaction_count"}));
    const auto applied = db().query_scalar<std::string>("SELECT applied_at FROM overwatch_schema_migrations WHERE version = 1").value();
    // Migration times end in Z with exactly three fraction digits, unlike the received times of
    // events, which carry +00:00.
    EXPECT_TRUE(std::regex_match(applied, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << applied;
    ASSERT_TRUE(migrate_overwatch_schema(db()));
    EXPECT_EQ(versions().size(), 2u);
    // After three migrations the column must exist exactly once.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('overwatch_work_events') WHERE name = 'redaction_count'"), 1);
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// Each append folds its one event into the stored fold of its work. After every
// append of a table that takes each kind of event through two works, the
// append's snapshot, the stored one and a rebuild from the events agree; a
// change to a stored event drops the fold, so the next append rebuilds.
TEST_F(OverwatchLog, EachAppendFoldsIntoTheStoredSnapshotWhatARebuildGives) {
    const WorkAuthority verifier{WorkAuthorityKind::independent_verifier, "verifier"};
    // Ids follow from account and key, so a verdict can name its claim before anything is
    // appended. It can also name k99, which no step stores.
    const auto event_of = [](const char* key) { return derive_overwatch_id("event", {"account.7", key}); };
    const auto verdict = [&](ClaimVerdict v, const char* claim_key) {
        return B{B::EvidenceVerdict{v, event_of(claim_key), "checked", nlohmann::json{{"ran", 3}}}};
    };
    const auto lifecycle = [](WorkLifecycle state) { return B{B::LifecycleObserved{state, "seen"}}; };
    struct Step {
        const char* work;
        const char* key;
        B body;
        // A reference, so the authorities must outlive the table. Both kObserver and verifier do.
        const WorkAuthority& by;
    };
    // The order matters, since verdicts name earlier keys. Verdicts come from both kinds of
    // authority, and they name a claim, a claim of another work, a terminal report and an event
    // that does not exist. The closing replay must answer with the present snapshot of w1, not the
    // one from when k2 was first stored.
    const std::vector<Step> steps = {
        {"w1", "k1", lifecycle(WorkLifecycle::active), kObserver},
        {"w1", "k2", claimed("tests pass", nlohmann::json{{"passed", 12}}), kObserver},
        {"w2", "k3", verdict(ClaimVerdict::verified, "k2"), verifier},  // a claim of another work
        {"w1", "k4", verdict(ClaimVerdict::verified, "k2"), kObserver},
        {"w1", "k5", verdict(ClaimVerdict::verified, "k2"), verifier},
        {"w1", "k6", B{B::InterruptRequested{"stop"}}, kObserver},
        {"w2", "k7", lifecycle(WorkLifecycle::blocked), kObserver},
        {"w1", "k8", lost("gone"), kObserver},
        {"w1", "k9", B{B::TerminalReported{TerminalOutcome::failed, "broke", nlohmann::json{{"exit", 1}}}}, kObserver},
        {"w1", "k10", verdict(ClaimVerdict::rejected, "k9"), verifier},
        {"w1", "k11", lifecycle(WorkLifecycle::active), kObserver},
        {"w2", "k12", B{B::InterruptAcknowledged{true, "cancelled"}}, kObserver},
        {"w1", "k13", B{B::ObservationRestored{}}, kObserver},
        {"w1", "k14", verdict(ClaimVerdict::verified, "k99"), verifier},
        {"w3", "k15", B{B::TerminalReported{TerminalOutcome::succeeded, "done", nullptr}}, kObserver},
        {"w1", "k2", claimed("tests pass", nlohmann::json{{"passed", 12}}), kObserver},  // a replay
    };
    const auto rebuilt = [&](const char* work) { return load_work_snapshot(db(), "account.7", work).value(); };
    for (const auto& step : steps) {
        const auto appended = append(request(step.work, step.key, step.body), step.by);
        ASSERT_TRUE(appended) << step.key << ": " << appended.error();
        EXPECT_EQ(appended->snapshot, rebuilt(step.work)) << step.key;
        EXPECT_EQ(read_work_snapshot(db(), "account.7", step.work).value(), rebuilt(step.work)) << step.key;
    }
    // The one rejecting verdict is k10, and it names the terminal report k9. A terminal report can
    // therefore be judged like a claim, and the later verdict on k99 changes nothing.
    EXPECT_EQ(rebuilt("w1").evidence, EvidenceState::rejected);
    // The acknowledgement k12 carries true, which takes w2 from blocked to cancelled.
    EXPECT_EQ(rebuilt("w2").lifecycle, WorkLifecycle::cancelled);
    EXPECT_EQ(count("SELECT COUNT(*) FROM overwatch_work_snapshots"), 3);

    // Rewriting the cancelling acknowledgement leaves w2 blocked; the stored fold still says cancelled
    // unless the change dropped it.
    ASSERT_TRUE(db().run("UPDATE overwatch_work_events SET payload_json = ?1 WHERE event_id = ?2",
                         WorkEventBody_write_json(B{B::InterruptAcknowledged{false, "cancelled"}}), event_of("k12")));
    const auto after_change = append(request("w2", "k16", lost()));
    ASSERT_TRUE(after_change) << after_change.error();
    // With k12 changed to false, the last event to set the lifecycle of w2 is k7, which said
    // blocked. Appending to the old fold would have kept cancelled.
    EXPECT_EQ(after_change->snapshot.lifecycle, WorkLifecycle::blocked);
    EXPECT_EQ(after_change->snapshot, rebuilt("w2"));
    // k15 is the single event of w3, so deleting it must bring the work back to its state before
    // any event.
    ASSERT_TRUE(db().execute("DELETE FROM overwatch_work_events WHERE work_id = 'w3'"));
    EXPECT_EQ(read_work_snapshot(db(), "account.7", "w3").value(), rebuilt("w3"));
    EXPECT_EQ(rebuilt("w3").lifecycle, WorkLifecycle::never_started);
}

}  // namespace
}  // namespace orvel
