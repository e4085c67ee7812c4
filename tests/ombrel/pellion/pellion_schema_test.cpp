// The Pellion bridge tables as versions 15 to 17 leave them: columns in order,
// keys, indexes the queue reads rely on, and the upgrade of a version 16 store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/database.h"
#include "ombrel/pellion/pellion_bridge_migrations.h"
#include "ombrel/schema/companion_schema_ledger.h"

namespace orvel {
namespace {

class PellionSchema : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = db::Connection::open(":memory:").value();
        ASSERT_TRUE(db_.execute("PRAGMA foreign_keys = ON").has_value());
    }

    void migrate(std::int64_t through = 17) {
        // The bridge's steps as the companion-store runner applies them, stopping at `through`.
        auto ledger = ombrel_migration_ledger(db_);
        ASSERT_TRUE(ledger.ensure_table().has_value());
        for (const auto& step : pellion_bridge_migration_steps()) {
            if (step.version > through) continue;
            auto migrated = ledger.apply_step(step);
            ASSERT_TRUE(migrated.has_value()) << migrated.error();
        }
    }

    std::vector<std::string> column_names(std::string_view table) {
        return db::table_columns(db_, table).value();
    }

    std::vector<std::string> plan(std::string_view sql) {
        auto rows = db_.query_all(std::string("EXPLAIN QUERY PLAN ") + std::string(sql),
                                  [](const db::Statement& row) { return row.column_text(3); });
        return rows.value();
    }

    Status exec(std::string_view sql) { return db_.execute(sql); }

    void insert_activation(std::string_view id) {
        ASSERT_TRUE(db_.run("INSERT INTO pellion_activations (owner_account_ref, activation_id, conversation_id, "
                            "request_event_id, canonical_content_hash, source_event_content_hash, source_device_id, "
                            "trusted_session_id, trust_id, trust_revision, account_generation, "
                            "native_watermark_sequence, overwatch_watermark_sequence, selected_receipt_refs_json, "
                            "redaction_count, status, requested_at, updated_at) VALUES ('account.1', ?1, "
                            "'conversation.a', 'event.' || ?1, 'h', 'h', 'device.p', 'session.s', 'trust.t', 1, 1, 0, "
                            "0, '[]', 0, 'requested', 'now', 'now')",
                            id)
                        .has_value());
    }

    Status insert_turn(std::string_view request_id, std::string_view state, std::string_view activation = "act.one",
                       std::string_view extra_columns = "", std::string_view extra_values = "") {
        return db_.run(std::string("INSERT INTO pellion_remote_turns (owner_account_ref, request_id, request_event_id, "
                                   "request_content_hash, request_revision, conversation_id, message_id, "
                                   "orvel_session_id, activation_id, lifecycle_id, state, protected_request_json, "
                                   "source_device_id, trusted_session_id, trust_id, trust_revision, "
                                   "account_generation, queued_at, updated_at") +
                           std::string(extra_columns) +
                           ") VALUES ('account.1', ?1, 'event.' || ?1, 'hash', 1, 'conversation.a', 'message.m', "
                           "'session.desk', ?3, 'lifecycle.' || ?1, ?2, 'sealed', 'device.p', 'session.s', "
                           "'trust.t', 1, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'" +
                           std::string(extra_values) + ")",
                       request_id, state, activation);
    }

    db::Connection db_;
};

TEST_F(PellionSchema, FreshTablesHaveTheirColumnsInOrder) {
    migrate();
    EXPECT_EQ(column_names("pellion_thread_bindings"),
              (std::vector<std::string>{"owner_account_ref", "binding_id", "conversation_id", "orvel_session_id",
                                        "orvel_runtime_id", "title", "origin", "bound_at", "source_event_id",
                                        "source_content_hash", "source_device_id", "trusted_session_id", "trust_id",
                                        "trust_revision", "account_generation", "revision", "archived",
                                        "updated_at"}));
    EXPECT_EQ(column_names("pellion_activations"),
              (std::vector<std::string>{
                  "owner_account_ref", "activation_id", "conversation_id", "request_event_id", "receipt_event_id",
                  "receipt_id", "canonical_content_hash", "source_event_content_hash", "source_device_id",
                  "trusted_session_id", "trust_id", "trust_revision", "account_generation",
                  "native_watermark_sequence", "overwatch_watermark_sequence", "selected_receipt_refs_json",
                  "redaction_count", "status", "requested_at", "receipted_at", "updated_at",
                  "protected_identity_json", "request_revision"}));
    EXPECT_EQ(column_names("pellion_remote_turns"),
              (std::vector<std::string>{
                  "owner_account_ref", "request_id", "request_event_id", "request_content_hash", "request_revision",
                  "conversation_id", "message_id", "orvel_session_id", "activation_id", "lifecycle_id", "state",
                  "attempt_count", "runtime_id", "model_id", "terminal_receipt_id", "final_message_id",
                  "error_summary", "protected_request_json", "source_device_id", "trusted_session_id", "trust_id",
                  "trust_revision", "account_generation", "queued_at", "started_at", "terminal_at", "updated_at",
                  "protected_terminal_json"}));
    const auto indexes = db_.query_all(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_pellion_%' ORDER BY name",
        [](const db::Statement& row) { return row.column_text(0); });
    EXPECT_EQ(indexes.value(), (std::vector<std::string>{"idx_pellion_activations_current",
                                                         "idx_pellion_remote_turns_state",
                                                         "idx_pellion_remote_turns_terminal_export"}));
    insert_activation("act.one");
    EXPECT_EQ(db_.query_scalar<std::int64_t>("SELECT request_revision FROM pellion_activations").value(), 1);
    // A second run finds every version recorded and changes nothing.
    migrate();
    EXPECT_EQ(db_.query_scalar<std::int64_t>(
                     "SELECT COUNT(*) FROM ombrel_schema_migrations WHERE version BETWEEN 15 AND 17")
                  .value(),
              3);
}

TEST_F(PellionSchema, VersionSixteenTurnsSurviveTheRebuild) {
    migrate(16);
    insert_activation("act.one");
    ASSERT_TRUE(insert_turn("request.one", "running", "act.one", ", runtime_id, protected_terminal_json, error_summary",
                            ", 'runtime.pellion.codex', 'terminal', 'why'")
                    .has_value());
    ASSERT_TRUE(insert_turn("request.two", "queued").has_value());
    EXPECT_FALSE(insert_turn("request.three", "cancellation_pending").has_value());
    const auto dump = [&] {
        return db_.query_all("SELECT * FROM pellion_remote_turns ORDER BY request_id", [](const db::Statement& row) {
            std::string line;
            for (int i = 0; i < row.column_count(); ++i)
                line += std::string(row.column_name(i)) + "=" +
                        (row.is_null(i) ? std::string("NULL") : row.column_text(i)) + ";";
            return line;
        });
    };
    const auto before = dump().value();

    migrate();
    EXPECT_EQ(dump().value(), before);
    EXPECT_TRUE(insert_turn("request.three", "cancellation_pending").has_value());
    EXPECT_FALSE(insert_turn("request.four", "bogus").has_value());
    EXPECT_FALSE(exec("UPDATE pellion_activations SET status = 'pending'").has_value());
    EXPECT_EQ(db_.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                                             "tbl_name = 'pellion_remote_turns' AND name LIKE 'idx_%'")
                  .value(),
              2);
    EXPECT_FALSE(db_.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                                                "'pellion_remote_turns_legacy_v17'")
                     .value());
}

TEST_F(PellionSchema, KeysRefuseOrphansAndDoubleBindings) {
    migrate();
    EXPECT_FALSE(insert_turn("request.one", "queued", "act.missing").has_value());
    const auto bind = [&](std::string_view binding, std::string_view conversation, std::optional<std::string> session) {
        return db_.run("INSERT INTO pellion_thread_bindings (owner_account_ref, binding_id, conversation_id, "
                       "orvel_session_id, title, origin, account_generation, revision, updated_at) VALUES "
                       "('account.1', ?1, ?2, ?3, 't', 'native_ombrel', 1, 1, 'now')",
                       binding, conversation, session);
    };
    ASSERT_TRUE(bind("binding.a", "conversation.a", "session.one").has_value());
    EXPECT_FALSE(bind("binding.b", "conversation.a", std::nullopt).has_value());
    EXPECT_FALSE(bind("binding.c", "conversation.c", "session.one").has_value());
    EXPECT_TRUE(bind("binding.d", "conversation.d", std::nullopt).has_value());
    EXPECT_TRUE(bind("binding.e", "conversation.e", std::nullopt).has_value());
    EXPECT_FALSE(exec("UPDATE pellion_thread_bindings SET archived = 2").has_value());
}

TEST_F(PellionSchema, QueueReadsUseTheirIndexes) {
    migrate();
    insert_activation("act.one");
    constexpr std::string_view export_read =
        "SELECT request_id FROM pellion_remote_turns WHERE owner_account_ref = 'account.1' AND state = 'running' "
        "AND protected_terminal_json IS NOT NULL AND final_message_id IS NULL ORDER BY terminal_at";
    const auto uses = [&](std::string_view sql, std::string_view index) {
        for (const auto& step : plan(sql))
            if (step.find(index) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(uses(export_read, "idx_pellion_remote_turns_terminal_export"));
    EXPECT_TRUE(uses("SELECT request_id FROM pellion_remote_turns WHERE owner_account_ref = 'account.1' AND "
                     "state = 'queued' ORDER BY queued_at, request_id LIMIT 1",
                     "idx_pellion_remote_turns_state"));

    const auto exported = [&] {
        return db_.query_all(export_read, [](const db::Statement& row) { return row.column_text(0); }).value();
    };
    ASSERT_TRUE(insert_turn("request.plain", "running").has_value());
    ASSERT_TRUE(insert_turn("request.done", "running", "act.one", ", protected_terminal_json", ", 'sealed'").has_value());
    ASSERT_TRUE(insert_turn("request.sent", "running", "act.one", ", protected_terminal_json, final_message_id",
                            ", 'sealed', 'message.x'")
                    .has_value());
    ASSERT_TRUE(insert_turn("request.failed", "failed", "act.one", ", protected_terminal_json", ", 'sealed'")
                    .has_value());
    EXPECT_EQ(exported(), (std::vector<std::string>{"request.done"}));
}

}  // namespace
}  // namespace orvel
