/*
 * Checks the store from both sides: its calls write or read a record, then SQL on the same
 * connection shows which columns hold placeholders and which hold ciphertext. Tests that need a
 * run build a conversation, then a message, then the run, since each row names the one before it.
 * Several tests change or move a stored value by SQL and expect the next read to fail with an
 * exact text. Others cover opening: which account authority is accepted, how a connection is kept,
 * and how plain rows become sealed.
 */
#include "quarn/store/quarn_store.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "quarn/quarn_test_workspace.h"
#include "quarn/store/quarn_plaintext_sealing.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_tool_calls.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::QuarnTestWorkspace;
using testing::count;
using testing::text;


// Rows written the way the store's own writers write them: plain columns hold
// placeholders, the values live only in the sealed columns.
void write_conversation(QuarnStore& store, std::string_view id, std::string_view title) {
    // The account and row id go into the seal, so the id sealed here must be the one inserted
    // below.
    auto sealed = seal_quarn_conversation_payload(store.cipher(), store.owner_account_ref, id, {std::string(title)});
    ASSERT_TRUE(sealed) << sealed.error();
    // This INSERT names no columns, so its seven values must follow the table's column order, with
    // the ciphertext last.
    ASSERT_TRUE(store.connection.run("INSERT INTO quarn_conversations VALUES (?1, ?2, '[sealed]', 'open', 't', 't', ?3)",
                                     store.owner_account_ref, id, *sealed));
}

// Every message written here has the same created_at, 't', so the order argument is what tells two
// of them apart in sequence.
void write_message(QuarnStore& store, std::string_view conversation, std::string_view id, std::string_view content,
                   std::int64_t order) {
    auto sealed = seal_quarn_message_payload(store.cipher(), store.owner_account_ref, id,
                                             {std::string(content), json::object()});
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(store.connection.run(
        "INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, role, content, status, "
        "metadata_json, created_at, payload_ciphertext, provider_order) VALUES (?1, ?2, ?3, 'user', '', 'completed', "
        "'{}', 't', ?4, ?5)",
        store.owner_account_ref, id, conversation, *sealed, order));
}

// An absent error is sealed as well, not left as NULL. A reader can then tell "no error" from a
// row that was never sealed, which it refuses.
void write_run(QuarnStore& store, std::string_view run_id, std::string_view conversation, std::string_view requester,
               const std::optional<std::string>& error) {
    auto sealed = seal_quarn_optional_text(store.cipher(), store.owner_account_ref, run_id, error);
    ASSERT_TRUE(sealed) << sealed.error();
    // The message id ?4 is used twice, as the requester and as the history cutoff, so the run's
    // history ends at the message that asked for it. The credential_ref text is a marker that a
    // later test searches for in the run's JSON form.
    ASSERT_TRUE(store.connection.run(
        "INSERT INTO quarn_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt, provider, "
        "model, status, created_at, updated_at, error_message_ciphertext, provider_method, credential_ref, "
        "privacy_policy, history_cutoff_message_id) VALUES (?1, ?2, ?3, ?4, 1, 'openai', 'gpt', 'queued', 't', 't', "
        "?5, 'api_key', 'credential-ref-secret', 'authorized_content_only.v1', ?4)",
        store.owner_account_ref, run_id, conversation, requester, *sealed));
}

class QuarnStoreTest : public ::testing::Test {
protected:
    QuarnTestWorkspace workspace;

    // Runs the full opening with the workspace's own authority. The refusal tests call
    // connect_quarn_store instead, with an authority they build themselves.
    QuarnStore open() {
        auto store = open_quarn_store(workspace.shared(), workspace.authority());
        EXPECT_TRUE(store) << store.error();
        return std::move(*store);
    }
};

TEST_F(QuarnStoreTest, ConnectRefusesAnAuthorityThatIsNotProvenActive) {
    // The number agrees with the reference, 42 and 0042, so the spelling of the reference alone
    // causes this refusal.
    AccountAuthority leading_zero{"account.0042", 42, 1};
    EXPECT_EQ(connect_quarn_store(workspace.shared(), workspace.shared().field_cipher, leading_zero).error(),
              "Quarn requires a canonical captured account authority");
    // No write-ahead log exists yet, so the refusal came before the database was put to use in WAL
    // mode.
    EXPECT_FALSE(std::filesystem::exists(workspace.database_path().string() + "-wal"));
    // Here the reference is well formed but names account 42 while the id says 43, which gives a
    // different error from the spelling check.
    AccountAuthority disagree{"account.42", 43, 1};
    EXPECT_EQ(connect_quarn_store(workspace.shared(), workspace.shared().field_cipher, disagree).error(),
              "Quarn captured account id and reference disagree");

    struct Case {
        std::int64_t account;
        std::string_view transition;
        int signed_in;
    };
    // Each case spoils one condition on the stored authority: the signed-in flag, the transition
    // state, then the account. The captured authority stays at account 42 throughout, and all
    // three give the same error text.
    for (const Case c : {Case{42, "active", 0}, Case{42, "signing_out", 1}, Case{43, "active", 1}}) {
        workspace.sign_in(c.account, c.transition, c.signed_in);
        auto store = connect_quarn_store(workspace.shared(), workspace.shared().field_cipher,
                                         AccountAuthority{"account.42", 42, 1});
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error(), "Quarn captured account authority is no longer active");
    }
    workspace.sign_in(42);
    auto db = workspace.connection();
    // Without the table there is no durable record to compare with, and this is told apart from a
    // record that says no.
    ASSERT_TRUE(db.execute("DROP TABLE ombrel_account_authority"));
    EXPECT_EQ(connect_quarn_store(workspace.shared(), workspace.shared().field_cipher,
                                  AccountAuthority{"account.42", 42, 1})
                  .error(),
              "Quarn requires a durable active account authority");
}

// A later opening takes the connection an earlier store gave back (its schema
// and statements already read) and still proves the authority on it.
TEST_F(QuarnStoreTest, AKeptConnectionServesTheNextOpeningOnlyForTheActiveAccount) {
    // Kept just for comparing addresses: the pointer is not used to reach the database after its
    // store has gone out of scope.
    sqlite3* first = nullptr;
    {
        auto store = open();
        first = store.connection.handle();
    }
    {
        auto store = open();
        EXPECT_EQ(store.connection.handle(), first);
        // SQLite holds foreign_keys per connection and not in the file, so a reused connection
        // must still have it switched on.
        EXPECT_EQ(store.connection.query_scalar<std::int64_t>("PRAGMA foreign_keys").value(), 1);
    }
    // The kept connection was proven for account 42. With 43 now signed in, the old captured
    // authority must be refused even though a ready connection exists.
    workspace.sign_in(43);
    auto refused = connect_quarn_store(workspace.shared(), workspace.shared().field_cipher,
                                       AccountAuthority{"account.42", 42, 1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Quarn captured account authority is no longer active");
    workspace.sign_in(42);
    auto store = open();
    // The same handle after the refusal shows that being turned away did not cost the kept
    // connection its place.
    EXPECT_EQ(store.connection.handle(), first);
}

TEST_F(QuarnStoreTest, OpenSetsPragmasAndSealsTheSeededIdentity) {
    auto store = open();
    EXPECT_EQ(text(store.connection, "PRAGMA journal_mode"), "wal");
    // Like foreign_keys, secure_delete is a setting of the connection, so it is read through the
    // store and not through a second connection.
    EXPECT_EQ(store.connection.query_scalar<std::int64_t>("PRAGMA secure_delete").value(), 1);
    EXPECT_EQ(store.connection.query_scalar<std::int64_t>("PRAGMA foreign_keys").value(), 1);
    // Joining with NULL gives NULL in SQL, so coalesce is needed to show the unset avatar without
    // losing the whole string.
    EXPECT_EQ(text(store.connection, "SELECT display_name || '|' || personality || '|' || "
                                     "coalesce(avatar_uri, 'null') FROM quarn_identity"),
              "[sealed]|[sealed]|null");
    // The binding names the account, the kind of record, the row and the field. The sealed text
    // opens under the binding it was sealed with, so these four parts must match what the store
    // used when it sealed the seeded identity.
    auto plaintext = open_quarn_sealed_field(
        store.cipher(), build_quarn_field_binding("account.42", "identity", "quarn", "presentation"),
        text(store.connection, "SELECT presentation_ciphertext FROM quarn_identity"));
    ASSERT_TRUE(plaintext) << plaintext.error();
    auto identity = read_identity_payload(*plaintext);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->display_name, "Quarn");
    EXPECT_EQ(identity->personality, "Direct, proof-first, local-control oriented.");

    auto settings = load_quarn_runtime_settings(store);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->model, "openai/gpt-4.1-mini");
    EXPECT_EQ(settings->iteration_limit, 200);
    const std::string snapshot = write_quarn_runtime_settings_json(*settings);
    // Checking the text's start and end pins the order of the members as well as their values,
    // which comparing parsed objects would not show.
    EXPECT_TRUE(snapshot.starts_with("{\"model\":\"openai/gpt-4.1-mini\",\"maxContextMessages\":24,")) << snapshot;
    EXPECT_TRUE(snapshot.ends_with(",\"mutatingApprovalMode\":\"ask\",\"updatedAt\":\"" + settings->updated_at + "\"}"));

    // A second open finds nothing to seal.
    const std::string sealed = text(store.connection, "SELECT presentation_ciphertext FROM quarn_identity");
    // The first store is still alive here, so two stores are open on one database file at once.
    auto again = open();
    EXPECT_EQ(text(again.connection, "SELECT presentation_ciphertext FROM quarn_identity"), sealed);
}

TEST_F(QuarnStoreTest, ReceiptsKeepOnlyPlaceholdersInPlainColumns) {
    auto store = open();
    // The two nullopt arguments are the run and the tool call: a receipt may belong to neither.
    // The proof's keys are given out of alphabetical order on purpose of the JSON check below,
    // where b comes before toolId.
    auto receipt = insert_quarn_receipt(store, std::nullopt, std::nullopt, "permission", "updated",
                                        "Quarn tool permission updated", json{{"toolId", "fs.read"}, {"b", 1}});
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_TRUE(receipt->receipt_id.starts_with("quarn.receipt."));
    // The prefix "quarn.receipt." takes 14 characters, which leaves 36 for the part that differs
    // between receipts.
    EXPECT_EQ(receipt->receipt_id.size(), 14u + 36u);
    EXPECT_EQ(receipt->summary, "Quarn tool permission updated");
    EXPECT_EQ(receipt->proof, (json{{"b", 1}, {"toolId", "fs.read"}}));
    // typeof turns each absent id into the word null, so the four parts join as [sealed], {}, null
    // and null. The bare columns would have made the whole result NULL.
    EXPECT_EQ(text(store.connection, "SELECT summary || proof_json || typeof(run_id) || typeof(tool_call_id) "
                                     "FROM quarn_receipts"),
              "[sealed]{}nullnull");
    EXPECT_EQ(to_compact_json(quarn_receipt_json(*receipt)),
              "{\"receiptId\":\"" + receipt->receipt_id +
                  "\",\"runId\":null,\"toolCallId\":null,\"kind\":\"permission\",\"status\":\"updated\","
                  "\"summary\":\"Quarn tool permission updated\",\"proof\":{\"b\":1,\"toolId\":\"fs.read\"},"
                  "\"createdAt\":\"" + receipt->created_at + "\"}");

    // Copied to another receipt row, the payload does not open.
    auto second = insert_quarn_receipt(store, std::nullopt, std::nullopt, "permission", "updated", "other", json{});
    ASSERT_TRUE(second);
    ASSERT_TRUE(store.connection.run(
        "UPDATE quarn_receipts SET payload_ciphertext = (SELECT payload_ciphertext FROM quarn_receipts "
        "WHERE receipt_id = ?1) WHERE receipt_id = ?2",
        receipt->receipt_id, second->receipt_id));
    // One payload that does not authenticate fails the whole listing; the good first receipt is
    // not returned without it.
    EXPECT_EQ(list_recent_quarn_receipts(store).error(), "Quarn field authentication failed closed");
}

// Receipts of one run written within one millisecond (a tool batch writes
// several in one transaction) still list in the order they were written.
TEST_F(QuarnStoreTest, ARunsReceiptsListInTheOrderTheyWereWritten) {
    auto store = open();
    write_conversation(store, "c1", "Title");
    write_message(store, "c1", "m1", "hello", 10);
    write_run(store, "r1", "c1", "m1", std::nullopt);
    std::vector<std::string> written;
    // Each summary carries its number, so the listed texts show the order directly, from "step 0"
    // to "step 5".
    for (int i = 0; i < 6; ++i) {
        written.push_back("step " + std::to_string(i));
        ASSERT_TRUE(insert_quarn_receipt(store, std::string("r1"), std::nullopt, "tool", "completed", written.back(),
                                         json::object()));
    }
    // Gives all six receipts the same time, so sorting by created_at alone cannot produce the
    // expected order.
    ASSERT_TRUE(store.connection.execute("UPDATE quarn_receipts SET created_at = '2026-01-01T00:00:00.000Z'"));
    auto receipts = list_quarn_run_receipts(store, "r1");
    ASSERT_TRUE(receipts) << receipts.error();
    std::vector<std::string> listed;
    for (const auto& receipt : *receipts) listed.push_back(receipt.summary);
    EXPECT_EQ(listed, written);
}

TEST_F(QuarnStoreTest, RunRecordDecodesSealedErrorAndFlags) {
    auto store = open();
    write_conversation(store, "c1", "Title");
    write_message(store, "c1", "m1", "hello", 10);
    write_run(store, "r1", "c1", "m1", std::nullopt);
    // The second run shares the message with r1 and differs in having an error, so the two reads
    // below cover both sealed forms.
    write_run(store, "r2", "c1", "m1", std::string("provider failed"));

    auto run = read_quarn_run(store, "r1");
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->error_message);
    EXPECT_TRUE(run->allow_memory_read);
    EXPECT_EQ(read_quarn_run(store, "r2")->error_message, "provider failed");

    const json form = json::parse(to_compact_json(quarn_run_json(*run)));
    // An exact member count makes a newly added field fail here, so that whether it may be shown
    // is decided on purpose.
    EXPECT_EQ(form.size(), 32u);
    EXPECT_FALSE(form.contains("credentialRef"));
    // The key's absence is not enough: the value is searched for in the whole text too, in case it
    // came out under another name.
    EXPECT_EQ(to_compact_json(quarn_run_json(*run)).find("credential-ref-secret"), std::string::npos);
    EXPECT_TRUE(form["errorMessage"].is_null());

    // Both flags read as true for exactly 1 among the values tried. A stored 2 or -1 counts as
    // false, so an unexpected number neither cancels a run nor grants memory reading. The single
    // parameter ?1 sets both columns.
    for (auto [stored, expected] : {std::pair{2, false}, std::pair{-1, false}, std::pair{1, true}}) {
        ASSERT_TRUE(store.connection.run(
            "UPDATE quarn_runs SET cancellation_requested = ?1, allow_memory_read = ?1 WHERE run_id = 'r1'", stored));
        EXPECT_EQ(read_quarn_run_cancellation_requested(store, "r1").value(), expected) << stored;
        EXPECT_EQ(read_quarn_run(store, "r1")->allow_memory_read, expected) << stored;
    }

    // The reason holds a bearer token as a provider's error might. The record returned after the
    // write must no longer contain it.
    auto reason = record_quarn_run_exit_reason(store, "r1", "provider_error(Bearer sk-abcdefghijklmnopqrstuvwx)");
    ASSERT_TRUE(reason) << reason.error();
    EXPECT_EQ(reason->exit_reason.value().find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos);
    EXPECT_EQ(record_quarn_run_exit_reason(store, "unknown", "x").error(),
              "Unable to load Quarn run: Query returned no rows");

    struct Broken {
        std::string_view sealed_sql;
        std::string_view error;
    };
    // The text is sealed for r1's own errorMessage field, so it decrypts, and the check of the
    // decoded value is what fails: 42 is a JSON number, while the field holds a string or null.
    const auto number = seal_quarn_payload_text(store.cipher(), "account.42", "run", "r1", "errorMessage", "42");
    ASSERT_TRUE(number);
    ASSERT_TRUE(store.connection.run("UPDATE quarn_runs SET error_message_ciphertext = ?1 WHERE run_id = 'r1'", *number));
    EXPECT_EQ(read_quarn_run(store, "r1").error(), "Unable to load Quarn run: Quarn decrypted field payload is invalid");
    // A NULL column is refused and not read as "no error", because a run without an error has a
    // sealed null there.
    ASSERT_TRUE(store.connection.execute("UPDATE quarn_runs SET error_message_ciphertext = NULL WHERE run_id = 'r1'"));
    EXPECT_EQ(read_quarn_run(store, "r1").error(),
              "Unable to load Quarn run: Quarn sensitive field has no sealed representation");
}

TEST_F(QuarnStoreTest, ToolCallsAreCreatedCompletedAndListed) {
    auto store = open();
    write_conversation(store, "c1", "Title");
    write_message(store, "c1", "m1", "hello", 10);
    write_run(store, "r1", "c1", "m1", std::nullopt);

    auto first = create_quarn_tool_call_for_testing(store, "r1", "call_1", "fs.read", json{{"path", "a.txt"}}, 1);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->tool_call_id.starts_with("quarn.tool-call."));
    // "quarn.tool-call." is 16 characters long, so 52 leaves 36, the same length as in receipt
    // ids.
    EXPECT_EQ(first->tool_call_id.size(), 52u);
    EXPECT_EQ(first->status, "pending");
    // A call that has not finished has a null output, which is distinct from an empty object.
    EXPECT_TRUE(first->output.is_null());
    EXPECT_EQ(text(store.connection, "SELECT arguments_json || coalesce(output_json, '-') FROM quarn_tool_calls"),
              "{}-");

    // Completing needs an end status. Handing back "pending" is refused before the call is
    // changed, as the next completion of the same call shows.
    EXPECT_EQ(complete_quarn_tool_call(store, first->tool_call_id, "pending", json{}, std::nullopt).error(),
              "Quarn tool-call status is invalid");
    auto done = complete_quarn_tool_call(store, first->tool_call_id, "failed", json{{"x", 1}}, std::string("boom"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status, "failed");
    EXPECT_EQ(done->error_message, "boom");
    // A second completion replaces the first: the status moves from failed to completed and the
    // old error "boom" is cleared, while the arguments stay as created.
    auto again = complete_quarn_tool_call(store, first->tool_call_id, "completed", json{{"ok", true}}, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->arguments, (json{{"path", "a.txt"}}));
    EXPECT_FALSE(again->error_message);
    EXPECT_TRUE(again->completed_at);

    auto second = create_quarn_tool_call_for_testing(store, "r1", "call_2", "fs.list", json::object(), 2);
    ASSERT_TRUE(second);
    auto listed = list_quarn_run_tool_calls(store, "r1");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    // The compared text is 14 characters: the brace, the quoted 10-letter name and the colon. It
    // shows toolCallId comes first.
    EXPECT_EQ(to_compact_json(quarn_tool_call_json((*listed)[0])).substr(0, 14), "{\"toolCallId\":");
    EXPECT_EQ(read_quarn_tool_call(store, "quarn.tool-call.none").error(),
              "Unable to load Quarn tool call: Query returned no rows");
}

// A file that does not exist reads as an empty string, so joining the bytes of a log file that may
// be gone needs no check.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every sealed field gets its own odd word, so a word found in the files tells which field was
// written in plain form. The store is closed by the inner scope before the bytes are read.
TEST_F(QuarnStoreTest, NoSealedPlaintextReachesTheDatabaseFiles) {
    {
        auto store = open();
        write_conversation(store, "c1", "PlainTitleZebra");
        write_message(store, "c1", "m1", "PlainMessageOtter", 10);
        write_run(store, "r1", "c1", "m1", std::string("PlainRunErrorHeron"));
        auto call = create_quarn_tool_call_for_testing(store, "r1", "call_1", "fs.read", json{{"path",
            "PlainArgumentLynx"}}, 1);
        ASSERT_TRUE(call);
        ASSERT_TRUE(complete_quarn_tool_call(store, call->tool_call_id, "completed",
                                             json{{"text", "PlainOutputBadger"}}, std::string("PlainToolErrorMole")));
        ASSERT_TRUE(insert_quarn_receipt(store, std::string("r1"), call->tool_call_id, "tool", "completed",
                                         "PlainSummaryFalcon", json{{"detail", "PlainProofGecko"}}));
    }
    // In WAL mode committed pages can still sit in the log and not in the main file, so both are
    // searched.
    const std::string bytes = file_bytes(workspace.database_path()) +
                              file_bytes(workspace.database_path().string() + "-wal");
    // Empty input would let all the searches below pass without having looked at anything.
    ASSERT_FALSE(bytes.empty());
    for (std::string_view secret : {"PlainTitleZebra", "PlainMessageOtter", "PlainRunErrorHeron", "PlainArgumentLynx",
                                    "PlainOutputBadger", "PlainToolErrorMole", "PlainSummaryFalcon", "PlainProofGecko"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

TEST_F(QuarnStoreTest, LegacyPlainRowsAreSealedAllOrNothing) {
    auto store = open();
    // These rows leave the sealed columns unset and hold their values in plain columns, including
    // two that are not JSON: the message's metadata and the output of t2. Call t1 has no output at
    // all, so absent and unreadable outputs are both covered.
    ASSERT_TRUE(store.connection.execute(R"(
INSERT INTO quarn_conversations VALUES ('account.42', 'c1', 'Legacy title', 'open', 't', 't', NULL);
INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, role, content, status, metadata_json,
    created_at, provider_order) VALUES ('account.42', 'm1', 'c1', 'user', 'legacy text', 'completed', 'not json', 't', 10);
INSERT INTO quarn_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt, model, status,
    created_at, updated_at, history_cutoff_message_id) VALUES ('account.42', 'r1', 'c1', 'm1', 1, 'm', 'failed', 't', 't', 'm1');
INSERT INTO quarn_tool_calls (owner_account_ref, tool_call_id, run_id, tool_id, arguments_json, status, output_json,
    requested_at) VALUES ('account.42', 't1', 'r1', 'fs.read', '{"a":1}', 'completed', NULL, 't'),
    ('account.42', 't2', 'r1', 'fs.read', '{"a":2}', 'completed', 'not json', 't');
INSERT INTO quarn_receipts (owner_account_ref, receipt_id, run_id, kind, status, summary, proof_json, created_at)
VALUES ('account.42', 'rc1', 'r1', 'run', 'failed', 'Legacy summary', '{"code":"x"}', 't');
INSERT INTO quarn_legacy_memory_documents (owner_account_ref, document_id, title, scope, content, content_hash,
    source_ref, updated_at) VALUES ('account.42', 'd1', 'Doc', 'private', 'body', 'hash', NULL, 't');
)"));
    // A failing seal on the last table leaves every table unchanged.
    workspace.credentials()->inject_failure(platform::CredentialOperation::load,
                                            {platform::CredentialErrorKind::read_failed, "locked"});
    // The injected load error reaches the caller as one general encryption error, without the text
    // "locked".
    EXPECT_EQ(seal_quarn_plaintext_rows(store).error(), "Quarn field encryption failed closed");
    EXPECT_EQ(text(store.connection, "SELECT title FROM quarn_conversations"), "Legacy title");
    workspace.credentials()->clear_failures();

    ASSERT_TRUE(seal_quarn_plaintext_rows(store));
    EXPECT_EQ(text(store.connection, "SELECT title FROM quarn_conversations"), "[sealed]");
    // The content column becomes an empty string and the metadata column {}, so the two join as
    // {}.
    EXPECT_EQ(text(store.connection, "SELECT content || metadata_json FROM quarn_messages"), "{}");
    // Title, content, source and scope join here: the content is now empty, the source was NULL
    // and gives the dash, and scope is not a sealed field and keeps its value.
    EXPECT_EQ(text(store.connection, "SELECT title || content || coalesce(source_ref, '-') || scope "
                                     "FROM quarn_legacy_memory_documents"),
              "[sealed]-private");
    // The plain run had no error. Sealing must store that as a sealed null, or this read would
    // fail for want of a sealed value.
    EXPECT_FALSE(read_quarn_run(store, "r1")->error_message);
    auto calls = list_quarn_run_tool_calls(store, "r1");
    ASSERT_TRUE(calls) << calls.error();
    // Absent and unreadable outputs stay apart after sealing: t1 had NULL and reads as null, t2
    // had "not json" and reads as an empty object.
    EXPECT_TRUE((*calls)[0].output.is_null());
    EXPECT_EQ((*calls)[1].output, json::object());
    EXPECT_EQ((*calls)[0].arguments, (json{{"a", 1}}));
    auto receipts = list_quarn_run_receipts(store, "r1");
    ASSERT_TRUE(receipts);
    EXPECT_EQ((*receipts)[0].summary, "Legacy summary");
    EXPECT_EQ((*receipts)[0].proof, (json{{"code", "x"}}));
    auto message = open_quarn_message_payload(store.cipher(), "account.42", "m1",
                                              text(store.connection, "SELECT payload_ciphertext FROM quarn_messages"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->content, "legacy text");
    // Metadata that was not JSON became an empty object instead of stopping the whole pass.
    EXPECT_EQ(message->metadata, json::object());

    // SQLite counts every row a connection changes. An equal count before and after shows the
    // second pass wrote nothing, which comparing column values could not prove.
    const auto before = sqlite3_total_changes64(store.connection.handle());
    ASSERT_TRUE(seal_quarn_plaintext_rows(store));
    EXPECT_EQ(sqlite3_total_changes64(store.connection.handle()), before);
}

}  // namespace
}  // namespace orvel
