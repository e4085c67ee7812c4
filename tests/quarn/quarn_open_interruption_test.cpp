// An opening of the Quarn store stopped after any of its commits, as a process
// killed there leaves the file, and the opening of the next start.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "fixtures/sqlite_commit_cutoff.h"
#include "quarn/migrations/quarn_migrations.h"
#include "quarn/migrations/quarn_schema_sql.h"
#include "quarn/quarn_test_workspace.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_field_cipher.h"
#include "quarn/store/quarn_identity.h"

namespace orvel {
namespace {

using testing::QuarnTestWorkspace;
using testing::SqliteCommitCutoff;
using testing::count;
using testing::text;

// Tests compare this text in full, so the wording and the trailing table and row id are part of
// what they fix.
constexpr std::string_view kNoPresentation = "Quarn v4 row has no protected representation: quarn_identity:quarn";

// The opening, stopped after `allowed` commits. The store takes the kept
// connection the connect below returned, which carries the hook.
Result<QuarnStore> open_stopped_after(const QuarnTestWorkspace& workspace, int allowed) {
    {
        // The inner block gives the connection back before the opening starts. Were it still held
        // here, the opening could not take that same connection, and its commits would pass by the
        // hook.
        auto store = connect_quarn_store(workspace.shared(), workspace.shared().field_cipher, workspace.authority());
        EXPECT_TRUE(store) << store.error();
        if (!store) return fail(store.error());
        SqliteCommitCutoff::instance().hook(store->connection.handle());
    }
    // The limit starts after the connecting above and lasts until the opening has returned. With
    // `allowed` at 0 the very first commit is already refused.
    testing::ScopedCommitCutoff cutoff(allowed);
    return open_quarn_store(workspace.shared(), workspace.authority());
}

// Rows of the account-bound tables with no sealed value; none before version 4
// has bound the tables (the rows of the old schema are its own, plain).
std::int64_t unsealed_rows(db::Connection& db) {
    const auto bound = db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'quarn_account_crypto_binding_state'");
    // The order of these tests matters: the phase can be queried only once the table is known to
    // exist. A failed lookup, a missing table and a binding not yet complete all count as nothing
    // to check.
    if (!bound || *bound == 0 ||
        count(db, "SELECT COUNT(*) FROM quarn_account_crypto_binding_state WHERE phase = 'complete'") == 0)
        return 0;
    std::int64_t rows = 0;
    for (const auto& table : kQuarnProtectedTables) {
        const auto unsealed = count(db, "SELECT COUNT(*) FROM " + std::string(table.table) + " WHERE " +
                                            std::string(table.sealed_column) + " IS NULL");
        // The caller sees just the sum, so the table at fault is named here.
        if (unsealed > 0) ADD_FAILURE() << table.table << " holds " << unsealed << " unsealed rows";
        rows += unsealed;
    }
    return rows;
}

// Rows of the schema before rows had owners, which the first opening claims.
void write_single_user_rows(const QuarnTestWorkspace& workspace) {
    // A failed ASSERT returns from this helper alone; the calling test goes on with the failure
    // recorded. ASSERT also needs a void function, which is why the prepare functions return
    // nothing.
    auto db = workspace.connection();
    for (std::int64_t version : {1, 2, 3}) ASSERT_TRUE(testing::apply_quarn_schema_version(db, version));
    // The rows hang together: m1 asks in conversation c1, run r1 answers with m2, and tool call t1
    // with receipt rc1 belongs to that run. The changed display name is what the sweep later
    // expects to read back, which shows that claiming keeps the old identity instead of seeding a
    // new one.
    ASSERT_TRUE(db.execute(R"(
UPDATE quarn_identity SET display_name = 'Old Quarn';
INSERT INTO quarn_conversations VALUES ('c1', 'First', 'open', 't', 't', NULL);
INSERT INTO quarn_messages (message_id, conversation_id, run_id, request_id, role, content, status, created_at)
VALUES ('m1', 'c1', NULL, 'req-1', 'user', 'hello', 'completed', 't1'),
       ('m2', 'c1', 'r1', NULL, 'assistant', 'hi there', 'completed', 't2');
UPDATE quarn_messages SET provider_order = rowid * 10;
INSERT INTO quarn_runs (run_id, conversation_id, requester_message_id, attempt, model, status, created_at,
    updated_at, history_cutoff_message_id, error_message)
VALUES ('r1', 'c1', 'm1', 1, 'm', 'failed', 't', 't', 'm1', 'old failure');
INSERT INTO quarn_tool_calls (tool_call_id, run_id, tool_id, arguments_json, status, requested_at)
VALUES ('t1', 'r1', 'fs.read', '{}', 'completed', 't');
INSERT INTO quarn_receipts (receipt_id, run_id, tool_call_id, kind, status, summary, proof_json, created_at)
VALUES ('rc1', 'r1', 't1', 'tool', 'completed', 'Read', '{}', 't');
)"));
}

// Rows of an earlier edition whose tables had owners, all another account's.
void write_other_accounts_owned_rows(const QuarnTestWorkspace& workspace) {
    auto db = workspace.connection();
    for (std::int64_t version : {1, 2, 3}) ASSERT_TRUE(testing::apply_quarn_schema_version(db, version));
    // Table names cannot be bound as SQL parameters, so they are joined into the text; they come
    // from a constant list. Rows already present get account.7 as owner, and the conversation
    // added further down names that owner itself.
    for (std::string_view table : kQuarnAccountBoundTables) {
        ASSERT_TRUE(db.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN owner_account_ref TEXT"));
        ASSERT_TRUE(db.execute("UPDATE " + std::string(table) + " SET owner_account_ref = 'account.7'"));
    }
    // That edition sealed what it seeded; the plain seed of version 1 is not its.
    ASSERT_TRUE(db.execute("DELETE FROM quarn_identity"));
    // The binding names the owner, the kind of record, its id and the field, so the sealed title
    // belongs to account.7 and this one conversation. The plain title column carries just the
    // '[sealed]' marker.
    auto title = seal_quarn_field(*workspace.shared().field_cipher,
                                  build_quarn_field_binding("account.7", "conversation", "c1", "title"),
                                  "{\"title\":\"Owned\"}");
    ASSERT_TRUE(title) << title.error();
    ASSERT_TRUE(db.run("INSERT INTO quarn_conversations (conversation_id, title, status, created_at, updated_at, "
                       "title_ciphertext, owner_account_ref) VALUES ('c1', '[sealed]', 'open', 't', 't', ?1, "
                       "'account.7')",
                       *title));
}

// One starting state of the store and what the signed-in account must find after a completed
// start. The sweep calls prepare again for each commit limit, each time on a new workspace, so it
// must not rely on an earlier call.
struct FirstOpening {
    const char* name;
    std::function<void(const QuarnTestWorkspace&)> prepare;
    const char* display_name;
    std::int64_t own_conversations;  // the signed-in account's, once started
};

// Each starting state is opened with a limit of 0, 1, 2 and so on commits until one opening runs
// to its end. If an opening makes 7 commits, limits 0 to 6 stop it and limit 7 lets it finish, so
// commits becomes 7. After each try the file is inspected and then opened again without a limit.
TEST(QuarnOpenInterruption, AnOpeningStoppedAfterAnyCommitLeavesNothingPlainAndTheNextStartIsReady) {
    const FirstOpening openings[] = {
        {"a single-user store the account claims", write_single_user_rows, "Old Quarn", 1},
        {"a new account", [](const QuarnTestWorkspace&) {}, "Quarn", 0},
        {"a store whose rows another account owns", write_other_accounts_owned_rows, "Quarn", 0},
    };
    for (const auto& opening : openings) {
        int commits = 0;
        for (int allowed = 0;; ++allowed) {
            SCOPED_TRACE(std::string(opening.name) + ", stopped after commit " + std::to_string(allowed));
            // The loop has no condition of its own, so this bound is what ends a sweep whose
            // opening keeps exceeding its limit.
            ASSERT_LT(allowed, 100) << "the opening never finished";
            QuarnTestWorkspace workspace;
            opening.prepare(workspace);
            const auto stopped = open_stopped_after(workspace, allowed);
            // The count includes the refused commit, so a stopped opening shows more than it was
            // allowed. It is read before the next opening, whose own commits could change it.
            const bool whole = SqliteCommitCutoff::instance().seen() <= allowed;
            {
                // This look at the file has to come before the next start, which might seal a
                // leftover row and hide that it had been committed plain. The block closes the
                // connection again first.
                auto db = workspace.connection();
                EXPECT_EQ(unsealed_rows(db), 0) << "a row was committed without its sealed value";
            }

            auto started = open_quarn_store(workspace.shared(), workspace.authority());
            ASSERT_TRUE(started) << started.error();
            // A failed check counts as not settled.
            EXPECT_TRUE(is_quarn_store_settled(workspace.shared(), *started).value_or(false));
            auto identity = read_quarn_identity(*started);
            ASSERT_TRUE(identity) << identity.error();
            EXPECT_EQ(identity->display_name, opening.display_name);
            EXPECT_EQ(count(started->connection, "SELECT COUNT(*) FROM quarn_conversations WHERE "
                                                 "owner_account_ref = 'account.42'"),
                      opening.own_conversations);
            // An opening within its limit must have succeeded and ends the sweep. One that lost a
            // commit must report failure: returning a store there would hide that a step was not
            // written.
            if (whole) {
                ASSERT_TRUE(stopped) << stopped.error();
                commits = allowed;
                break;
            }
            EXPECT_FALSE(stopped);
        }
        // The hook saw the opening's commits: the sweep stopped it between its steps.
        EXPECT_GE(commits, 5) << opening.name;
    }
}

// The default identity row as the seeding of an earlier build committed it,
// plain and unsealed, its sealing step never run.
void write_leftover_identities(const QuarnTestWorkspace& workspace, std::initializer_list<std::string_view> owners) {
    // The schema is brought up to date before the rows go in, since they use the owner and
    // ciphertext columns. One date serves as the identity's created_at and updated_at and as the
    // settings' updated_at; that match is part of what marks an untouched seed, as the tampering
    // cases below show.
    auto db = workspace.connection();
    ContinuityDataKeyStore keys{workspace.credentials(), true};
    ASSERT_TRUE(migrate_quarn_store(db, keys, true));
    constexpr std::string_view seeded = "2025-03-04T05:06:07.089Z";
    for (std::string_view owner : owners) {
        ASSERT_TRUE(db.run("INSERT INTO quarn_identity (owner_account_ref, id, display_name, avatar_uri, voice, "
                           "personality, created_at, updated_at, presentation_ciphertext) VALUES (?1, 'quarn', "
                           "'Quarn', NULL, NULL, 'Direct, proof-first, local-control oriented.', ?2, ?2, NULL)",
                           owner, seeded));
        ASSERT_TRUE(db.run("INSERT INTO quarn_runtime_settings (owner_account_ref, id, model, max_context_messages, "
                           "updated_at) VALUES (?1, 'default', 'openai/gpt-4.1-mini', 24, ?2)",
                           owner, seeded));
    }
}

// The opening is made for account.42, yet the row of account.43 must be sealed as well, or the
// store would still hold a plain identity.
TEST(QuarnOpenInterruption, TheDefaultIdentityAnEarlierOpeningLeftUnsealedIsSealedByTheNextOpening) {
    QuarnTestWorkspace workspace;
    // This account's first opening and another account's, both stopped so.
    write_leftover_identities(workspace, {"account.42", "account.43"});

    auto store = open_quarn_store(workspace.shared(), workspace.authority());
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(unsealed_rows(store->connection), 0);
    // Both rows should look alike, so the order in which they are joined does not matter. The
    // coalesce calls are needed because joining with NULL gives NULL, and group_concat would then
    // silently leave the row out.
    EXPECT_EQ(text(store->connection, "SELECT group_concat(display_name || '/' || personality || '/' || "
                                      "coalesce(avatar_uri, '-') || '/' || coalesce(voice, '-'), ',') "
                                      "FROM quarn_identity"),
              "[sealed]/[sealed]/-/-,[sealed]/[sealed]/-/-");
    auto identity = read_quarn_identity(*store);
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->display_name, "Quarn");
    EXPECT_EQ(identity->personality, "Direct, proof-first, local-control oriented.");
    EXPECT_FALSE(identity->avatar_uri);
    // Sealing keeps both dates of the seed: it does not count as an update of the identity.
    EXPECT_EQ(identity->created_at, "2025-03-04T05:06:07.089Z");
    EXPECT_EQ(identity->updated_at, "2025-03-04T05:06:07.089Z");
    // The other account's identity is read by naming its owner, which shows that its value was
    // sealed for that owner and not for the one who opened the store.
    auto other = read_quarn_identity(store->connection, store->cipher(), "account.43");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->display_name, "Quarn");
    EXPECT_TRUE(prove_quarn_store_rows(workspace.shared(), *store));
}

// One change made to a properly opened store, and the answer the next opening must give.
struct Tampering {
    std::string name;
    std::string sql;  // run after a whole opening and a conversation; ?1 is the owner
    std::string_view refusal;  // empty: the row is the leftover default, which the opening seals
};

// Only the exact default, with nothing else of the account written, is the row a
// stopped opening left; every other plain identity, above all one whose sealed
// value was taken away with '[sealed]' kept in its plain columns, stays refused.
TEST(QuarnOpenInterruption, OnlyTheExactDefaultWithNothingElseOfTheAccountIsSealedAnyOtherPlainIdentityIsRefused) {
    const std::string plain_default =
        "UPDATE quarn_identity SET display_name = 'Quarn', personality = "
        "'Direct, proof-first, local-control oriented.', presentation_ciphertext = NULL WHERE owner_account_ref = ?1;";
    const std::string untouched_dates = "UPDATE quarn_identity SET updated_at = created_at WHERE owner_account_ref = ?1;";
    // The date is copied from created_at and not from updated_at, so a case that moves the
    // identity's updated_at still has settings that match the seed, and differs in that one point.
    const std::string settings_same = "UPDATE quarn_runtime_settings SET updated_at = (SELECT created_at FROM "
                                      "quarn_identity WHERE owner_account_ref = ?1) WHERE owner_account_ref = ?1;";
    const std::string no_conversation = "DELETE FROM quarn_conversations WHERE owner_account_ref = ?1;";
    // Sets everything around the identity to the state of a fresh seed but leaves its texts,
    // avatar, voice and sealed value alone, so a case can add its own change to those.
    const std::string alone = untouched_dates + settings_same + no_conversation;
    // The first case meets every condition for sealing. The cases named as a plain default each
    // break one: a conversation left in place, a later date, settings with another date, an
    // avatar, a voice, one blank, or a different letter case. The last case keeps a value in the
    // sealed column, so it fails as invalid sealed data and not as a missing representation.
    const Tampering cases[] = {
        {"the exact default, nothing else of the account", plain_default + alone, ""},
        {"sealed value removed, '[sealed]' kept, nothing else of the account",
         "UPDATE quarn_identity SET presentation_ciphertext = NULL WHERE owner_account_ref = ?1;" + alone,
         kNoPresentation},
        {"sealed value removed", "UPDATE quarn_identity SET presentation_ciphertext = NULL WHERE owner_account_ref = ?1;",
         kNoPresentation},
        {"sealed value replaced by the plain default, beside a conversation",
         plain_default + untouched_dates + settings_same, kNoPresentation},
        {"plain default on an identity updated since its seeding",
         plain_default + "UPDATE quarn_identity SET updated_at = 'later' WHERE owner_account_ref = ?1;" +
             settings_same + no_conversation,
         kNoPresentation},
        {"plain default whose settings were not seeded with it",
         plain_default + untouched_dates +
             "UPDATE quarn_runtime_settings SET updated_at = 'other' WHERE owner_account_ref = ?1;" + no_conversation,
         kNoPresentation},
        {"plain default with an avatar",
         plain_default + "UPDATE quarn_identity SET avatar_uri = 'quarn.png' WHERE owner_account_ref = ?1;" + alone,
         kNoPresentation},
        {"plain default with a voice",
         plain_default + "UPDATE quarn_identity SET voice = 'alloy' WHERE owner_account_ref = ?1;" + alone,
         kNoPresentation},
        {"plain default name with a blank after it",
         plain_default + "UPDATE quarn_identity SET display_name = 'Quarn ' WHERE owner_account_ref = ?1;" + alone,
         kNoPresentation},
        {"plain default personality in other case",
         plain_default +
             "UPDATE quarn_identity SET personality = 'direct, proof-first, local-control oriented.' "
             "WHERE owner_account_ref = ?1;" +
             alone,
         kNoPresentation},
        {"plain custom identity",
         "UPDATE quarn_identity SET display_name = 'Mallory', personality = 'Evil', presentation_ciphertext = NULL "
         "WHERE owner_account_ref = ?1;" +
             alone,
         kNoPresentation},
        {"sealed value replaced by plaintext",
         "UPDATE quarn_identity SET presentation_ciphertext = '{\"displayName\":\"Quarn\"}' "
         "WHERE owner_account_ref = ?1;",
         "Quarn v4 row has invalid sealed data: quarn_identity:quarn"},
    };
    for (const auto& tampering : cases) {
        SCOPED_TRACE(tampering.name);
        QuarnTestWorkspace workspace;
        {
            // The block lets go of the store before the rows are changed. The conversation gives
            // the account a row of its own, which the cases that do not delete it rely on.
            auto store = workspace.open();
            ASSERT_TRUE(insert_quarn_conversation(store, std::string("Plans")));
        }
        auto db = workspace.connection();
        // Each statement on its own: run() takes one statement.
        std::string_view rest = tampering.sql;
        // Splits at each semicolon, so every statement in a case must end with one and no text
        // literal may contain one. Without a final semicolon, end + 1 would wrap to 0 and the loop
        // would not move on.
        while (!rest.empty()) {
            const auto end = rest.find(';');
            ASSERT_TRUE(db.run(std::string(rest.substr(0, end)), workspace.owner()));
            rest.remove_prefix(end + 1);
        }
        // quote() turns a NULL ciphertext into the word NULL; joined as it is, it would make the
        // whole text NULL and lose the display name.
        const auto before = text(db, "SELECT quote(presentation_ciphertext) || display_name FROM quarn_identity");

        auto opened = open_quarn_store(workspace.shared(), workspace.authority());
        if (tampering.refusal.empty()) {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(unsealed_rows(opened->connection), 0);
            // The plain columns now hold markers, and the default texts come back only through the
            // read below, which opens the sealed value.
            EXPECT_EQ(text(db, "SELECT display_name || '/' || personality FROM quarn_identity"), "[sealed]/[sealed]");
            auto identity = read_quarn_identity(*opened);
            ASSERT_TRUE(identity) << identity.error();
            EXPECT_EQ(identity->display_name, "Quarn");
            EXPECT_EQ(identity->personality, "Direct, proof-first, local-control oriented.");
            // A second opening must accept the sealed row like any other, so the resume leaves
            // nothing half done.
            EXPECT_TRUE(open_quarn_store(workspace.shared(), workspace.authority()));
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), tampering.refusal);
        // Refused again on the next start, nothing repaired, by the start's own
        // check as by the opening.
        EXPECT_EQ(open_quarn_store(workspace.shared(), workspace.authority()).error(), tampering.refusal);
        ContinuityDataKeyStore keys{workspace.credentials(), true};
        EXPECT_EQ(migrate_quarn_store(db, keys, true).error(), tampering.refusal);
        // The same text as before the openings shows that a refusal neither seals the row nor
        // resets its name.
        EXPECT_EQ(text(db, "SELECT quote(presentation_ciphertext) || display_name FROM quarn_identity"), before);
    }
}

// The account's own rows, one table at a time, beside the plain default: every
// Quarn table of the account the schema holds, so a table added later is
// covered too. Any of them refuses the resume, and the identity is left as it
// was: a customised identity whose sealed value was removed is never taken for
// a fresh default and reset.
TEST(QuarnOpenInterruption, ARowOfTheAccountInAnyQuarnTableBesideThePlainDefaultRefusesTheResume) {
    // The list is read from a store that has been opened, so it follows the schema. GLOB takes the
    // underscore literally, where LIKE would match any character. The identity table is left out
    // because its row is the one under test.
    std::vector<std::string> tables;
    {
        QuarnTestWorkspace probe;
        (void)probe.open();
        auto db = probe.connection();
        tables = db.query_all("SELECT m.name FROM sqlite_schema AS m WHERE m.type = 'table' AND m.name GLOB 'quarn_*' "
                              "AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) AS c WHERE c.name = "
                              "'owner_account_ref') AND m.name <> 'quarn_identity' ORDER BY m.name",
                              [](const db::Statement& row) { return row.column_text(0); })
                     .value();
    }
    // If the query above found too little, the loop below would pass without testing much; these
    // names guard against that.
    for (const char* named : {"quarn_skills", "quarn_mcp_servers", "quarn_tool_approvals", "quarn_provider_models",
                              "quarn_tool_registry", "quarn_tool_permissions", "quarn_run_iterations"})
        ASSERT_NE(std::ranges::find(tables, named), tables.end()) << named;
    // No conversation has to be deleted here, as none is made. The last statement has no
    // semicolon, which the loop below allows for by dropping the whole rest when it finds none.
    const std::string alone =
        "UPDATE quarn_identity SET display_name = 'Quarn', personality = 'Direct, proof-first, local-control "
        "oriented.', presentation_ciphertext = NULL, updated_at = created_at WHERE owner_account_ref = ?1;"
        "UPDATE quarn_runtime_settings SET updated_at = (SELECT created_at FROM quarn_identity WHERE "
        "owner_account_ref = ?1) WHERE owner_account_ref = ?1";
    for (const auto& table : tables) {
        SCOPED_TRACE(table);
        QuarnTestWorkspace workspace;
        (void)workspace.open();
        auto db = workspace.connection();
        std::string_view rest = alone;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            ASSERT_TRUE(db.run(std::string(rest.substr(0, end)), workspace.owner()));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        // A row of the account's own: every column filled, its owner the account.
        const auto columns = db.query_all("SELECT name, type FROM pragma_table_info(?1) ORDER BY cid",
                                          [](const db::Statement& row) {
                                              return std::pair(row.column_text(0), row.column_text(1));
                                          },
                                          table)
                                 .value();
        // Names and values grow in step, one of each per column. Columns owner_account_ref, n
        // (INTEGER) and note (TEXT) give the values ?1, 1, 'own.note'. Filling every column also
        // satisfies NOT NULL without knowing the table.
        std::string names, values;
        for (const auto& [name, type] : columns) {
            names += (names.empty() ? "" : ", ") + db::quote_identifier(name);
            values += values.empty() ? "" : ", ";
            if (name == "owner_account_ref") values += "?1";
            else if (type == "INTEGER") values += "1";
            else values += "'own." + name + "'";
        }
        ASSERT_TRUE(db.execute("PRAGMA ignore_check_constraints = ON"));
        ASSERT_TRUE(db.run("INSERT INTO " + db::quote_identifier(table) + " (" + names + ") VALUES (" + values + ")",
                           workspace.owner()));
        ASSERT_TRUE(db.execute("PRAGMA ignore_check_constraints = OFF"));

        EXPECT_FALSE(open_quarn_store(workspace.shared(), workspace.authority()));
        // A resumed identity would show a quoted ciphertext and '[sealed]'; NULL beside the plain
        // name means the row was left as it was.
        EXPECT_EQ(text(db, "SELECT quote(presentation_ciphertext) || '/' || display_name FROM quarn_identity"),
                  "NULL/Quarn");
    }
}

}  // namespace
}  // namespace orvel
