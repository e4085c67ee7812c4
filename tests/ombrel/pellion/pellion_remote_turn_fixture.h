#pragma once
// A phone turn brought to where each remote-turn step begins: the phone's thread
// bound to a desktop session, its activation accepted, its turn request queued
// through the real intake, with the conversation the final answer goes to; a
// scripted runtime host that writes down every call; a recording doorbell.
#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <functional>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/pellion/pellion_activation_receipts.h"
#include "ombrel/pellion/pellion_bridge_tables.h"
#include "ombrel/pellion/pellion_remote_turns.h"
#include "ombrel/pellion/pellion_runtime_host.h"
#include "ombrel/pellion/pellion_turn_events.h"
#include "pellion_bridge_fixture.h"
#include "workspace/workspace_db.h"

namespace orvel::testing {

inline constexpr std::string_view kPellionSession = "session.desktop";
inline constexpr std::string_view kPellionSeatRuntime = "runtime.pellion.claude-code";
inline constexpr std::string_view kPellionSeatModel = "claude-fable-5";

// Every call written down; results scripted per operation, "ok" by default.
class ScriptedPellionHost : public PellionRemoteTurnHost {
public:
    std::vector<std::string> calls;
    std::optional<std::string> session_refusal;
    std::optional<std::string> reserve_error;
    PellionExecutionSeat seat{std::string(kPellionSeatRuntime), std::string(kPellionSeatModel)};
    std::string submit_state = "started";
    std::optional<std::string> submit_error;
    std::deque<std::optional<std::string>> stop_errors;  // front per stop call; empty means success
    std::optional<PersistedPellionTerminal> recorded_terminal;
    // Run at submit time (a test checks that no write transaction is open then).
    std::function<void()> on_submit;

    std::string redact_text(std::string_view text) override { return std::string(text); }
    Result<std::optional<std::string>> check_remote_session(std::string_view session_id) override {
        calls.push_back("check " + std::string(session_id));
        return session_refusal;
    }
    Result<PellionExecutionSeat> reserve_remote_execution_seat(std::string_view session_id,
                                                               std::string_view instruction) override {
        calls.push_back("reserve " + std::string(session_id) + " " + std::string(instruction));
        if (reserve_error) return fail(*reserve_error);
        return seat;
    }
    Result<std::string> submit_remote_turn(std::string_view session_id, std::string_view /*instruction*/,
                                           std::string_view request_id, const PellionExecutionSeat& s) override {
        calls.push_back("submit " + std::string(session_id) + " " + std::string(request_id) + " " + s.model_id);
        if (on_submit) on_submit();
        if (submit_error) return fail(*submit_error);
        return submit_state;
    }
    Status set_cancellation_fence(std::string_view, std::string_view, std::string_view request_id) override {
        calls.push_back("fence " + std::string(request_id));
        fenced.insert(std::string(request_id));
        return {};
    }
    void clear_cancellation_fence(std::string_view, std::string_view, std::string_view request_id) override {
        calls.push_back("clear " + std::string(request_id));
        fenced.erase(std::string(request_id));
    }
    Status stop_turn_for_revoked_trust(std::string_view, std::string_view, std::string_view request_id) override {
        calls.push_back("stop " + std::string(request_id));
        if (!stop_errors.empty()) {
            auto error = stop_errors.front();
            stop_errors.pop_front();
            if (error) return fail(*error);
        }
        return {};
    }
    Result<std::optional<PersistedPellionTerminal>> find_runtime_terminal(std::string_view, std::string_view request_id,
                                                                         std::string_view, std::string_view,
                                                                         std::string_view) override {
        calls.push_back("find " + std::string(request_id));
        return recorded_terminal;
    }
    std::set<std::string> fenced;
};

class PellionRemoteTurnWorkspace : public PellionBridgeWorkspace {
protected:
    void SetUp() override {
        PellionBridgeWorkspace::SetUp();
        // The conversation the phone opened on its stream: the final answer goes there.
        auto change = sample_change("event.open.conversation.demo", "conversation.demo",
                                    {{"conversationId", "conversation.demo"}, {"participantIds", {"device.phone"}}});
        change.domain = "conversations.messages";
        change.event_type = "conversation.upserted";
        ASSERT_TRUE(append(kPellionPhoneStream, {change}));
        ASSERT_TRUE(apply({upsert()})) << "thread upsert";
        bind_desktop_session("conversation.demo", kPellionSession);
        // The binding's trust columns are those of the current session already.
    }

    // The launched-here set is the process's: a turn a test launched must not
    // look live to the next test.
    void TearDown() override {
        for (const auto& id : queued_ids_) note_pellion_remote_turn_ended(id);
        PellionBridgeWorkspace::TearDown();
    }

    PellionDoorbell ring() {
        return [this](std::string event_id) { rung.push_back(std::move(event_id)); };
    }

    // Runs `step` inside one immediate transaction, committed when it succeeded.
    template <class Step>
    auto with_write(Step step) {
        EXPECT_TRUE(db().execute("BEGIN IMMEDIATE"));
        auto result = step();
        EXPECT_TRUE(db().execute(result ? "COMMIT" : "ROLLBACK"));
        return result;
    }

    // The phone's request for the current account generation.
    ContinuityEventEnvelope activation_request(std::string_view activation_id = "activation.demo") {
        return pellion_activation_request(activation_id, "conversation.demo", kPellionPhoneTrust,
                                          authority_.authority_revision);
    }

    // Requested then accepted; the receipt id the turn requests name as their cause.
    std::string accepted_activation(std::string_view activation_id = "activation.demo") {
        auto request = store_phone_event(activation_request(activation_id));
        auto applied = apply({request});
        EXPECT_TRUE(applied) << applied.error();
        auto receipt = with_write([&] {
            return receipt_pellion_activation(db(), author(), activation_id, "accepted", std::nullopt);
        });
        EXPECT_TRUE(receipt && *receipt) << (receipt ? "none" : receipt.error());
        return receipt && *receipt ? **receipt : std::string();
    }

    // A turn request through the real intake; its row is "queued".
    void queue_turn(std::string_view request_id, std::string_view content = "Write the report",
                    nlohmann::json attachment_refs = nlohmann::json::array()) {
        if (receipt_id_.empty()) receipt_id_ = accepted_activation();
        queued_ids_.emplace_back(request_id);
        auto e = pellion_turn_request(request_id, "conversation.demo", "activation.demo", content);
        e.event_id = "event.phone." + std::string(request_id);
        e.payload.data["attachmentRefs"] = std::move(attachment_refs);
        e.correlation_id = std::string(request_id);
        e.causation_id = receipt_id_;
        auto stored = store_phone_event(e);
        auto queued = apply({stored}, true);
        ASSERT_TRUE(queued) << queued.error();
        ASSERT_EQ(*queued, 1);
    }

    std::string turn_column(std::string_view request_id, std::string_view column) {
        auto value = db().query_scalar<std::optional<std::string>>(
            "SELECT " + std::string(column) + " FROM pellion_remote_turns WHERE request_id=?1", request_id);
        EXPECT_TRUE(value) << value.error();
        return value && *value ? **value : "NULL";
    }
    std::string state(std::string_view request_id) { return turn_column(request_id, "state"); }

    // The desktop's events of a request in ledger order: a status with its event
    // id, a milestone by its operation alone.
    std::vector<std::string> turn_events(std::string_view request_id) {
        return db().query_all(
                       "SELECT operation, event_id FROM ombrel_continuity_ledger WHERE origin_product='orvel'"
                       " AND correlation_id=?1 ORDER BY rowid",
                       [](const db::Statement& row) {
                           const auto operation = row.column_text(0);
                           return operation == "pellion.turn.status" ? operation + " " + row.column_text(1) : operation;
                       },
                       request_id)
            .value_or(std::vector<std::string>{});
    }
    // payload.data of a stored event, opened as the ledger sealed it.
    nlohmann::json event_data(std::string_view event_id) {
        struct Row {
            std::string entity_type, device, sealed;
            std::int64_t revision;
        };
        auto row = db().query_one(
            "SELECT entity_type, source_device_id, envelope_json, revision FROM ombrel_continuity_ledger"
            " WHERE event_id=?1",
            [](const db::Statement& r) { return Row{r.column_text(0), r.column_text(1), r.column_text(2), r.column_int64(3)}; },
            event_id);
        EXPECT_TRUE(row) << row.error();
        if (!row) return nullptr;
        auto binding = ledger_field_binding(std::string(event_id), row->entity_type, row->revision, row->device,
                                            "envelope");
        binding.account_ref = authority_.active_account_ref;
        auto text = open_protected_continuity_field(data_keys_, db(), binding, row->sealed);
        EXPECT_TRUE(text) << text.error();
        auto envelope = parse_json_strict(text.value_or("null")).value_or(nlohmann::json());
        return envelope.is_object() ? envelope["payload"].value("data", nlohmann::json()) : nlohmann::json();
    }
    std::int64_t ledger_count() { return count("SELECT COUNT(*) FROM ombrel_continuity_ledger"); }

    std::string status_event(std::string_view request_id, std::string_view status) {
        return pellion_turn_status_event_id(authority_.active_account_ref, request_id, status);
    }

    // Claims the row as the coordinator would have: running on the scripted seat.
    void mark_running(std::string_view request_id) {
        ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET state='running', runtime_id=?2, model_id=?3,"
                             " started_at='2026-03-01T08:00:00Z', attempt_count=1 WHERE request_id=?1",
                             request_id, kPellionSeatRuntime, kPellionSeatModel));
    }

    PersistedPellionTerminal terminal(std::string_view request_id, std::string outcome = "ok",
                                      std::optional<std::string> final_text = std::string("The report is done.")) {
        return {std::string(request_id), std::string(kPellionSession), std::string(kPellionSeatRuntime),
                std::string(kPellionSeatModel), std::move(outcome), "Turn complete", std::move(final_text)};
    }

    std::vector<std::string> rung;
    std::string receipt_id_;
    std::vector<std::string> queued_ids_;
};

}  // namespace orvel::testing
