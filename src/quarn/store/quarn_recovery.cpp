#include "quarn/store/quarn_recovery.h"

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_transaction.h"
#include "workspace/workspace_lock.h"

namespace orvel {

namespace {

struct QuarnLiveRuns {
    std::mutex mutex;
    // A count, so a run registered twice (executor and scheduler) stays live until both end.
    std::map<std::string, int, std::less<>> run_ids;
    // Runs this process queued whose thread has not ended yet: from before the
    // commit that queues one until its thread's registration ends.
    std::set<std::string, std::less<>> queued_here;
};

// Statuses of a run some thread is still to carry on: queued ones wait for their
// thread's claim, the others for its end.
constexpr std::string_view kUnfinishedStatuses = "status IN ('queued', 'running', 'cancelling')";

// Never destroyed: a run's thread may still end its registration while the process exits.
QuarnLiveRuns& quarn_live_runs() {
    static auto* live = new QuarnLiveRuns;
    return *live;
}

bool is_queued_here(std::string_view run_id) {
    auto& live = quarn_live_runs();
    std::lock_guard lock(live.mutex);
    return live.queued_here.contains(run_id);
}

// The workspace of the store's database (<root>/system/orvel.db); none for one in memory.
std::optional<std::filesystem::path> store_workspace_root(QuarnStore& store) {
    const char* file = sqlite3_db_filename(store.connection.handle(), "main");
    if (!file || !*file) return std::nullopt;
    return std::filesystem::path(file).parent_path().parent_path();
}

Result<std::vector<std::string>> unfinished_run_ids_of_gone_threads(QuarnStore& store) {
    // A run this process does not carry may be another live process's, which
    // holds the workspace: only the process that holds it ends anyone's runs.
    if (auto root = store_workspace_root(store); root && is_workspace_held_elsewhere(*root))
        return std::vector<std::string>{};
    // Every open asks this: the status index finds the few live runs; "+run_id"
    // keeps the planner from walking every run in id order instead.
    auto runs = TRY(store.connection.query_all(
        "SELECT run_id, status = 'queued' FROM quarn_runs WHERE owner_account_ref = ?1 AND " +
            std::string(kUnfinishedStatuses) + " ORDER BY +run_id",
        [](const db::Statement& row) { return std::pair(row.column_text(0), row.column_int64(1) != 0); },
        store.owner_account_ref));
    std::vector<std::string> run_ids;
    for (auto& [run_id, queued] : runs)
        if (!is_live_quarn_run(run_id) && !(queued && is_queued_here(run_id))) run_ids.push_back(std::move(run_id));
    return run_ids;
}

// A run waiting on an approval whose claim nobody here holds: its effect began
// in a process that is gone, and may have run.
struct QuarnBegunEffect {
    std::string approval_id;
    std::string run_id;
    std::string tool_call_id;
    std::string tool_id;
};

Result<std::vector<QuarnBegunEffect>> begun_effects_of_gone_threads(QuarnStore& store) {
    if (auto root = store_workspace_root(store); root && is_workspace_held_elsewhere(*root))
        return std::vector<QuarnBegunEffect>{};
    // Pending approvals are few, and the status index finds them.
    auto effects = TRY(store.connection.query_all(
        "SELECT a.approval_id, a.run_id, a.tool_call_id, a.tool_id FROM quarn_tool_approvals a "
        "JOIN quarn_runs r ON r.owner_account_ref = a.owner_account_ref AND r.run_id = a.run_id "
        "WHERE a.owner_account_ref = ?1 AND a.status = 'pending' AND a.claimed_at IS NOT NULL "
        "AND r.status = 'requires_action' ORDER BY a.approval_id",
        [](const db::Statement& row) {
            return QuarnBegunEffect{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3)};
        },
        store.owner_account_ref));
    std::erase_if(effects, [](const QuarnBegunEffect& effect) { return is_live_quarn_run(effect.run_id); });
    return effects;
}

struct QuarnInterruptedRun {
    std::string run_id;
    std::string sealed_error;
    std::string receipt_id;
    std::string sealed_receipt;
    // The approval whose begun effect the run was waiting on, with its call.
    std::optional<std::string> approval_id;
    std::optional<std::string> tool_call_id;
};

Result<QuarnInterruptedRun> prepare_interrupted_run(QuarnStore& store, std::string_view run_id,
                                                    std::string_view error_message, std::string_view summary,
                                                    nlohmann::json proof) {
    QuarnInterruptedRun run;
    run.run_id = std::string(run_id);
    run.sealed_error =
        TRY(seal_quarn_optional_text(store.cipher(), store.owner_account_ref, run_id, std::string(error_message)));
    run.receipt_id = "quarn.receipt.interrupted." + sha256_hex(run_id);
    run.sealed_receipt = TRY(seal_quarn_receipt_payload(store.cipher(), store.owner_account_ref, run.receipt_id,
                                                        ReceiptPayload{std::string(summary), std::move(proof)}));
    return run;
}

}  // namespace

QuarnLiveRunRegistration::QuarnLiveRunRegistration(std::string run_id) : run_id_(std::move(run_id)) {
    auto& live = quarn_live_runs();
    std::lock_guard lock(live.mutex);
    ++live.run_ids[run_id_];
}

QuarnLiveRunRegistration::QuarnLiveRunRegistration(QuarnLiveRunRegistration&& other) noexcept
    : run_id_(std::move(other.run_id_)) {
    other.run_id_.clear();
}

QuarnLiveRunRegistration::~QuarnLiveRunRegistration() {
    if (run_id_.empty()) return;
    auto& live = quarn_live_runs();
    std::lock_guard lock(live.mutex);
    auto found = live.run_ids.find(run_id_);
    if (found == live.run_ids.end() || --found->second > 0) return;
    live.run_ids.erase(found);
    // Whatever the thread left, nobody here carries the run on any more.
    if (auto queued = live.queued_here.find(run_id_); queued != live.queued_here.end()) live.queued_here.erase(queued);
}

std::optional<QuarnLiveRunRegistration> QuarnLiveRunRegistration::first_for(std::string run_id) {
    auto& live = quarn_live_runs();
    std::lock_guard lock(live.mutex);
    if (live.run_ids.contains(run_id)) return std::nullopt;
    ++live.run_ids[run_id];
    return QuarnLiveRunRegistration(std::move(run_id), Counted{});
}

void note_quarn_run_queued_here(std::string run_id) {
    auto& live = quarn_live_runs();
    std::lock_guard lock(live.mutex);
    live.queued_here.insert(std::move(run_id));
}

bool is_live_quarn_run(std::string_view run_id) {
    auto& live = quarn_live_runs();
    std::lock_guard lock(live.mutex);
    return live.run_ids.contains(run_id);
}

Result<bool> has_quarn_runs_to_recover(QuarnStore& store) {
    return !TRY(unfinished_run_ids_of_gone_threads(store)).empty() || !TRY(begun_effects_of_gone_threads(store)).empty();
}

Status recover_interrupted_quarn_runs(QuarnStore& store) {
    const auto run_ids = TRY(unfinished_run_ids_of_gone_threads(store));
    const auto effects = TRY(begun_effects_of_gone_threads(store));
    if (run_ids.empty() && effects.empty()) return {};
    const std::string now = quarn_timestamp_now();
    std::vector<QuarnInterruptedRun> prepared;
    for (const auto& run_id : run_ids)
        prepared.push_back(TRY(prepare_interrupted_run(
            store, run_id, "Quarn runtime was interrupted before terminal persistence",
            "Quarn run recovered as interrupted", nlohmann::json{{"code", "runtime_interrupted"}, {"runId", run_id}})));
    for (const auto& effect : effects) {
        auto run = TRY(prepare_interrupted_run(store, effect.run_id, kQuarnInterruptedApprovedEffect,
                                               kQuarnInterruptedApprovedEffect,
                                               nlohmann::json{{"approvalId", effect.approval_id},
                                                              {"code", "runtime_interrupted"},
                                                              {"runId", effect.run_id},
                                                              {"toolId", effect.tool_id}}));
        run.approval_id = effect.approval_id;
        run.tool_call_id = effect.tool_call_id;
        prepared.push_back(std::move(run));
    }
    return run_quarn_transaction(
        store.connection,
        [&]() -> Status {
            for (const auto& run : prepared) {
                if (run.approval_id) {
                    // Only a claim still unheld ends its run, and its approval is never asked again.
                    TRY(store.connection.run(
                        "UPDATE quarn_runs SET status = 'failed', error_code = 'runtime_interrupted', "
                        "error_message = NULL, error_message_ciphertext = ?1, finished_at = ?2, updated_at = ?2 "
                        "WHERE owner_account_ref = ?3 AND run_id = ?4 AND status = 'requires_action' AND EXISTS "
                        "(SELECT 1 FROM quarn_tool_approvals WHERE owner_account_ref = ?3 AND approval_id = ?5 "
                        "AND status = 'pending' AND claimed_at IS NOT NULL)",
                        run.sealed_error, now, store.owner_account_ref, run.run_id, *run.approval_id));
                    if (store.connection.changes() != 1) continue;
                    // Every record of the effect says what the run's receipt says.
                    TRY(record_quarn_interrupted_approved_effect(store, *run.approval_id,
                                                                 kQuarnInterruptedApprovedEffect));
                } else {
                    TRY(store.connection.run(
                        "UPDATE quarn_runs SET status = 'failed', error_code = 'runtime_interrupted', "
                        "error_message = NULL, error_message_ciphertext = ?1, finished_at = ?2, updated_at = ?2 "
                        "WHERE owner_account_ref = ?3 AND run_id = ?4 AND " + std::string(kUnfinishedStatuses),
                        run.sealed_error, now, store.owner_account_ref, run.run_id));
                }
                TRY(store.connection.run(
                    "INSERT OR IGNORE INTO quarn_receipts (owner_account_ref, receipt_id, run_id, tool_call_id, kind, "
                    "status, summary, proof_json, created_at, payload_ciphertext) VALUES (?1, ?2, ?3, ?4, 'run', "
                    "'failed', '[sealed]', '{}', ?5, ?6)",
                    store.owner_account_ref, run.receipt_id, run.run_id, run.tool_call_id, now, run.sealed_receipt));
            }
            return {};
        },
        "Quarn interruption recovery");
}

Result<std::vector<QuarnRun>> list_active_quarn_runs(QuarnStore& store) {
    // Runs created within one millisecond follow their rowid, not their random ids.
    auto run_ids = store.connection.query_all(
        "SELECT run_id FROM quarn_runs WHERE owner_account_ref = ?1 AND status IN ('queued', 'running', 'cancelling') "
        "ORDER BY created_at, rowid",
        [](const db::Statement& row) { return row.column_text(0); }, store.owner_account_ref);
    if (!run_ids) return fail("Unable to enumerate active Quarn runs: " + run_ids.error());
    std::vector<QuarnRun> runs;
    for (const auto& run_id : *run_ids) runs.push_back(TRY(request_quarn_run_cancellation(store, run_id)));
    return runs;
}

}  // namespace orvel
