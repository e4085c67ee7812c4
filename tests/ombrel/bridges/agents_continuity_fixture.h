/*
 * Drives agent data through the continuity ledger in both directions. Toward the workspace, event
 * JSON is turned into a signed push and appended, and the accepted events come back for a test to
 * import. Outward, a test fills the agents table, runs the sync and decodes what landed on the
 * stream. Pushes share a sequence number and a previous hash, which advance only after a push is
 * accepted, so each new one chains onto the last accepted one.
 */
#pragma once
// A signed-in workspace for the agents bridge: local agent rows, a Quarn door
// over an identity held in memory, and the agents stream read back.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "ombrel/ledger/continuity_push_fixture.h"
#include "ombrel/bridges/agents_continuity_export.h"
#include "ombrel/device_server/pushed_event_application.h"

namespace orvel::testing {

class AgentsContinuityWorkspace : public ContinuityPushHandling {
protected:
    // One phone event of a push: its entity, domain, type, data and revision.
    static nlohmann::json phone_event(std::string entity, std::string type, nlohmann::json data,
                                      std::int64_t revision = 1, std::string domain = "contacts.agents") {
        // The type is copied into eventType rather than moved, because the tombstone comparison
        // still reads it afterwards. Only "agent.deleted" gives true; "agent.upserted" or
        // "project.upserted" gives false.
        return {{"entityId", std::move(entity)}, {"domain", std::move(domain)}, {"eventType", type},
                {"data", std::move(data)},       {"revision", revision},       {"tombstone", type == "agent.deleted"}};
    }

    // The phone's next push on its stream, signed by the phone client.
    ContinuityPush phone_push(const std::vector<nlohmann::json>& events) {
        // The counter rises as soon as a push is built, even if it is never accepted, so request
        // ids do not repeat: the first is request.agents.1, the next request.agents.2.
        const auto request_id = "request.agents." + std::to_string(++pushes_);
        nlohmann::json job{{"privateKey", phone_.private_pem}, {"keyId", "key.phone.one"},
                           {"algorithm", algorithm()},        {"accountRef", "account.42"},
                           {"deviceId", "device.phone.one"},  {"runtimeId", "runtime.phone.one"},
                           {"streamId", stream_},             {"requestId", request_id},
                           {"occurredAt", phone_time_},           {"firstSequence", next_sequence_},
                           {"events", events}};
        // The first push of a stream has no predecessor, so the key is left out rather than sent
        // as null.
        if (last_hash_) job["previousEventHash"] = *last_hash_;
        auto push = decode(phone("push", job));
        return push;
    }
    // Appends the push (running `inside` before it commits) and hands back its accepted events.
    Result<std::vector<ContinuityEventEnvelope>> push_agents(const std::vector<nlohmann::json>& events,
                                                             const ContinuityPushInsideStep& inside = {}) {
        const auto push = phone_push(events);
        const auto captured = capture_account_authority(db()).value();
        // A refusal returns here, before the stream position below moves, so the next push reuses
        // the same first sequence and previous hash.
        const auto receipt = TRY(handle_continuity_push(db(), data_keys_, push, kSession, *verifier_,
                                                        "idem." + push.request_id, captured, clock_, inside));
        // Two events starting at sequence 1 make the next push start at 3. The push must hold at
        // least one event, since the hash comes from its last.
        next_sequence_ += static_cast<int>(push.events.size());
        last_hash_ = push.events.back().integrity.content_hash;
        return accepted_pushed_events(push, receipt);
    }

    std::string phone_time_ = "2026-03-01T07:59:00Z";  // the next push's occurredAt and clock
    int pushes_ = 0;
    int next_sequence_ = 1;
    std::optional<std::string> last_hash_;

    void add_agent(const std::string& id, const std::string& name, const std::string& updated_at,
                   const std::string& runtime = "Claude Code", const std::string& role = "assistant",
                   const std::string& status = "active") {
        // An existing id is replaced as a whole row, so arguments left out on a second call fall
        // back to their defaults instead of keeping earlier values.
        ASSERT_TRUE(db().run("INSERT OR REPLACE INTO agents (id, name, runtime, host_id, role, soul_path, "
                             "working_directory, message_command, risk, status, updated_at) VALUES (?1, ?2, ?3, NULL, "
                             "?4, NULL, NULL, NULL, 'low', ?5, ?6)",
                             id, name, runtime, role, status, updated_at)
                        .has_value());
    }

    // Quarn as the door gives it; read_identity fails while `quarn_readable_` is false.
    std::optional<QuarnContinuityAccess> quarn_door() {
        QuarnContinuityAccess access;
        // The lambdas hold the fixture itself, so a change to `quarn_` or `quarn_readable_` shows
        // through a door already handed out. The door must not outlive the fixture.
        access.read_identity = [this](const AccountAuthority&) -> Result<QuarnContinuityIdentity> {
            if (!quarn_readable_) return fail("Unable to load Quarn identity: no row");
            return quarn_;
        };
        access.read_identity_on = [this](WorkspaceDatabase&, const AccountAuthority&) -> Result<QuarnContinuityIdentity> {
            if (!quarn_readable_) return fail("Unable to load Quarn identity: no row");
            return quarn_;
        };
        // The write goes to the member and ignores the database passed in, so rolling back a
        // transaction does not undo it.
        access.update_identity_on = [this](WorkspaceDatabase&, const AccountAuthority&,
                                           const QuarnContinuityIdentity& identity) -> Status {
            quarn_ = identity;
            return {};
        };
        return access;
    }

    Result<std::int64_t> sync(std::optional<QuarnContinuityAccess> quarn = std::nullopt) {
        const auto authority = capture_account_authority(db()).value();
        return sync_agent_continuity(db(), data_keys_, signing_keys_, authority, quarn, clock_);
    }

    std::vector<ContinuityEventEnvelope> stream_events(std::string_view prefix = "stream.agents.") {
        // The prefix is a LIKE pattern, so % and _ in it act as wildcards. Order is by sequence
        // alone, so when several streams match, their events interleave.
        const auto ids = db().query_all("SELECT event_id FROM ombrel_continuity_ledger WHERE stream_id LIKE ?1 "
                                        "ORDER BY stream_sequence",
                                        [](const db::Statement& r) { return r.column_text(0); },
                                        std::string(prefix) + "%")
                             .value();
        std::vector<ContinuityEventEnvelope> events;
        for (const auto& id : ids)
            events.push_back(read_continuity_ledger_envelope(db(), data_keys_, id).value().value());
        return events;
    }

    // The statements the connection began while `traced` ran, BEGINs only.
    template <class Body>
    std::vector<std::string> begun_during(Body&& traced) {
        std::vector<std::string> begun;
        // SQLite keeps one trace callback per connection, so this replaces any earlier one. The
        // match is case-sensitive and covers variants such as BEGIN IMMEDIATE.
        sqlite3_trace_v2(
            db().handle(), SQLITE_TRACE_STMT,
            [](unsigned, void* context, void* statement, void*) {
                const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
                if (sql && std::string_view(sql).starts_with("BEGIN"))
                    static_cast<std::vector<std::string>*>(context)->emplace_back(sql);
                return 0;
            },
            &begun);
        traced();
        // The callback writes into the local vector, so it is removed before that vector leaves
        // this function.
        sqlite3_trace_v2(db().handle(), 0, nullptr, nullptr);
        return begun;
    }

    // The starting values matter to tests: a customization carrying only a display name must leave
    // this personality unchanged.
    QuarnContinuityIdentity quarn_{"Quarn", "Calm and precise.", std::nullopt, std::nullopt, "2026-01-01T00:00:00Z"};
    bool quarn_readable_ = true;
};

}  // namespace orvel::testing
