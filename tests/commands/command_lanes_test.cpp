/*
 * Pins how each command of the standard table is scheduled, by its order and the lane it runs in.
 * One test walks a hand-kept list of placements and looks each up in the table, then compares
 * sizes so that a command absent from the list is noticed too. The other walks the table itself
 * and checks rules that tie order, routing and lane together, then the number of lane threads. The
 * tests read only the table's rows and the thread count; no command is dispatched, so a pass says
 * nothing about how calls behave at run time.
 */
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/command_lanes.h"
#include "commands/command_runtime.h"
#include "commands/command_table.h"

namespace orvel {
namespace {

// Says nothing about the lane by itself: sign_in_account is in_turn with no lane, while
// pair_ombrel_member is in_turn in "sync". Both columns have to be considered when a command is
// placed.
constexpr auto in_turn = CommandOrder::in_turn;
// Each placement with this order names a lane, and the second test demands the same of the table's
// rows. Moving a command here from in_turn with an empty lane therefore means choosing a lane as
// well.
constexpr auto long_running = CommandOrder::long_running;
// Used for the commands that change the account or restart the application, such as
// switch_user_profile, sign_out_account and restart_app. Their lane stays empty, which the second
// test enforces. sign_in_account is not among them; it is placed in_turn.
constexpr auto after_lanes = CommandOrder::after_lanes;

// One expected row, filled by position as name, order, lane. Name and lane have the same type, so
// swapping them still compiles and shows only when the lookup by name fails. The views point at
// string literals, which live as long as the program, so they can be kept in the set below without
// copying.
struct Placement {
    std::string_view name;
    CommandOrder order;
    // Compared as plain text, so a lane is whatever shares the exact spelling; empty means none.
    // Similar commands may sit apart: read_ombrel_messages_snapshot is in "sync", but
    // read_ombrel_messages_conversation is in "messages_page". One lane may also hold both orders:
    // plans_save is in_turn and plans_list is long_running, both in "plans".
    std::string_view lane;
};

// Every command's order and lane, so a change to what a call waits behind is a
// change to this table too.
constexpr Placement placements[] = {
    {"accept_artifact_blob_manifest", in_turn, ""},
    {"add_user_profile", after_lanes, ""},
    {"append_overwatch_work_event", in_turn, ""},
    {"apply_window_chrome", in_turn, ""},
    {"begin_artifact_file_import", in_turn, ""},
    {"bind_existing_ombrel_pellion_conversation", in_turn, "sync"},
    {"bootstrap_workspace", in_turn, ""},
    {"build_memory_context_package", in_turn, "memory"},
    {"cancel_local_network_scan", in_turn, ""},
    {"cancel_provider_oauth", in_turn, ""},
    {"cancel_quarn_run", long_running, "quarn"},
    {"cancel_schedule_run", long_running, "quarn"},
    {"cancel_xai_device_authorization", in_turn, ""},
    {"check_update_manifest", long_running, "updates"},
    {"claim_api_vault_legacy_entry", in_turn, ""},
    {"clear_ombrel_peer_error", in_turn, "sync"},
    {"commit_artifact_file_import", in_turn, ""},
    {"complete_provider_oauth", in_turn, ""},
    {"configure_memory_vault", long_running, "memory"},
    {"configure_ombrel_tailscale_serve", long_running, "sync"},
    {"create_api_vault_entry", in_turn, ""},
    {"create_ombrel_pairing_session", in_turn, "sync"},
    {"create_quarn_conversation", long_running, "quarn"},
    {"create_schedule", long_running, "quarn"},
    {"delete_api_vault_entry", in_turn, ""},
    {"delete_quarn_mcp_server", long_running, "quarn"},
    {"delete_quarn_skill", long_running, "quarn"},
    {"delete_schedule", long_running, "quarn"},
    {"delete_voice_model", in_turn, "voice"},
    {"disconnect_provider", in_turn, ""},
    {"discover_agent_systems", long_running, "machines"},
    {"discover_machine_dashboards", long_running, "machines"},
    {"discover_runtime_memory", long_running, "memory"},
    {"dispatch_team_tasks", long_running, "teams"},
    {"download_voice_model", long_running, "voice"},
    {"enqueue_memory_cognition", long_running, "memory"},
    {"execute_quarn_turn", long_running, "quarn"},
    {"execute_team_task", in_turn, ""},
    {"export_memory_node_backup", long_running, "memory"},
    {"export_ombrel_agent_context_folders", long_running, "continuity_sync"},
    {"export_quarn_skills", long_running, "quarn"},
    {"finalize_artifact_blob", in_turn, ""},
    {"finalize_artifact_file_import", in_turn, ""},
    {"finalize_provider_oauth_callback", in_turn, ""},
    {"force_repair_ombrel_pairing", in_turn, "sync"},
    {"get_agentic_runtime_preview", in_turn, ""},
    {"hide_dashboard_webview", in_turn, "machines"},
    {"import_memory_node_backup", long_running, "memory"},
    {"import_ombrel_sync_payload", long_running, "sync"},
    {"import_quarn_skills", long_running, "quarn"},
    {"import_runtime_memory_candidates", long_running, "memory"},
    {"install_update_from_manifest", long_running, "updates"},
    {"list_elevenlabs_voices", long_running, "voice"},
    {"list_node_agent_keys", in_turn, ""},
    {"list_ombrel_pellion_conversations", in_turn, "sync"},
    {"list_quarn_conversations", long_running, "quarn"},
    {"list_quarn_models", long_running, "quarn"},
    {"list_user_profiles", in_turn, ""},
    {"list_voice_models", in_turn, "voice"},
    {"lock_api_vault", in_turn, ""},
    {"mint_node_agent_key", in_turn, ""},
    {"mount_dashboard_webview", in_turn, ""},
    {"mutate_artifact_record", in_turn, "sync"},
    {"open_dashboard_window", in_turn, ""},
    {"open_external_url", in_turn, ""},
    {"open_local_path", in_turn, ""},
    {"open_provider_oauth_authorization", in_turn, ""},
    {"pair_ombrel_member", in_turn, "sync"},
    {"pellion_attachment_preview", in_turn, ""},
    {"pellion_cancel_background_job", in_turn, ""},
    {"pellion_connect_runtime", in_turn, ""},
    {"pellion_create_session", in_turn, ""},
    {"pellion_delete_queued_turn", in_turn, ""},
    {"pellion_delete_session", in_turn, ""},
    {"pellion_discover_projects", in_turn, ""},
    {"pellion_events", in_turn, ""},
    {"pellion_interrupt", in_turn, ""},
    {"pellion_list_background_jobs", in_turn, ""},
    {"pellion_list_queued_turns", in_turn, ""},
    {"pellion_list_sessions", in_turn, ""},
    {"pellion_list_work_orders", in_turn, ""},
    {"pellion_models", in_turn, ""},
    {"pellion_native_runtime_options", in_turn, ""},
    {"pellion_native_skills", in_turn, ""},
    {"pellion_native_turn", in_turn, ""},
    {"pellion_native_turn_answer", in_turn, ""},
    {"pellion_native_turn_stop", in_turn, ""},
    {"pellion_open_session_window", in_turn, ""},
    {"pellion_prepare_attachments", in_turn, ""},
    {"pellion_rename_session", in_turn, ""},
    {"pellion_runtime_hosts", in_turn, ""},
    {"pellion_send_turn", in_turn, ""},
    {"pellion_set_delegate_enabled", in_turn, ""},
    {"pellion_set_model", in_turn, ""},
    {"pellion_set_model_policy", in_turn, ""},
    {"pellion_set_session_archived", in_turn, ""},
    {"pellion_stage_attachment_chunk", in_turn, ""},
    {"pellion_status", in_turn, ""},
    {"pellion_steer_queued_turn", in_turn, ""},
    {"pellion_submit_turn", in_turn, ""},
    {"pellion_submit_work_order", in_turn, ""},
    {"pellion_system_headroom", in_turn, ""},
    {"pellion_transcript_page", in_turn, ""},
    {"pellion_update_native_skill", in_turn, ""},
    {"pellion_update_queued_turn", in_turn, ""},
    {"pellion_usage", in_turn, ""},
    {"plans_delete", in_turn, "plans"},
    {"plans_get", in_turn, "plans"},
    {"plans_list", long_running, "plans"},
    {"plans_mark_picked_up", in_turn, "plans"},
    {"plans_save", in_turn, "plans"},
    {"poll_provider_oauth_callback", in_turn, ""},
    {"poll_xai_device_authorization", in_turn, ""},
    {"put_artifact_blob_chunk", in_turn, ""},
    {"put_artifact_file_import_chunk", in_turn, ""},
    {"query_memory_records", long_running, "memory"},
    {"queue_ombrel_messages_outbound", in_turn, "sync"},
    {"read_agent_file", in_turn, "machines"},
    {"read_agent_soul", in_turn, "machines"},
    {"read_api_vault", in_turn, ""},
    {"read_api_vault_lock_state", in_turn, ""},
    {"read_api_vault_sync_projection", in_turn, ""},
    {"read_artifact_record", in_turn, "sync"},
    {"read_artifact_snapshot", in_turn, "sync"},
    {"read_artifact_workspace_file", in_turn, ""},
    {"read_background_companion_status", long_running, "background_companion"},
    {"read_continuity_avatar_asset", in_turn, ""},
    {"read_identity_documents", long_running, "memory"},
    {"read_memory_agent_share", long_running, "memory"},
    {"read_memory_conflicts", long_running, "memory"},
    {"read_memory_continuity_events", long_running, "memory"},
    {"read_memory_file", in_turn, "memory"},
    {"read_memory_injection_trace", long_running, "memory"},
    {"read_memory_node_graph", long_running, "memory"},
    {"read_memory_records", long_running, "memory"},
    {"read_native_lanes_snapshot", long_running, "native_lanes"},
    {"read_ombrel_export_status", in_turn, "sync"},
    {"read_ombrel_member_export_selection", in_turn, "sync"},
    {"read_ombrel_messages_conversation", long_running, "messages_page"},
    {"read_ombrel_messages_snapshot", long_running, "sync"},
    {"read_ombrel_pairing_device_state", in_turn, "sync"},
    {"read_ombrel_pairing_session", in_turn, "sync"},
    {"read_ombrel_sync_events", long_running, "sync"},
    {"read_ombrel_sync_readiness", in_turn, "sync"},
    {"read_ombrel_sync_state_summary", in_turn, "sync"},
    {"read_overwatch_observation_prompt", in_turn, ""},
    {"read_overwatch_work_snapshot", in_turn, ""},
    {"read_quarn_conversation", long_running, "quarn"},
    {"read_quarn_memory", long_running, "memory"},
    {"read_quarn_run_progress", long_running, "quarn"},
    {"read_quarn_runtime_snapshot", long_running, "quarn"},
    {"read_scheduler_snapshot", long_running, "quarn"},
    {"read_sensitive_memory_fields", long_running, "memory"},
    {"read_teams_state", long_running, "teams"},
    {"read_voice_runtime_status", long_running, "voice"},
    {"read_workspace_repair_status", in_turn, ""},
    {"reconnect_account", after_lanes, ""},
    {"refresh_ombrel_pairing_session", in_turn, "sync"},
    {"refresh_provider_recovery_state", in_turn, ""},
    {"refresh_quarn_mcp_server", long_running, "quarn"},
    {"regenerate_node_agent_key", in_turn, ""},
    {"remove_user_profile", after_lanes, ""},
    {"reset_ombrel_continuity_stream_baseline", in_turn, "sync"},
    {"resolve_artifact_conflict", in_turn, "sync"},
    {"resolve_dashboard_route", long_running, "machines"},
    {"resolve_quarn_tool_approval", long_running, "quarn"},
    {"restart_app", after_lanes, ""},
    {"restore_memory_profile_fact", long_running, "memory"},
    {"retrieve_memory_bundle", long_running, "memory"},
    {"retry_api_vault_cleanup", in_turn, ""},
    {"retry_ombrel_messages_outbox", in_turn, "sync"},
    {"retry_quarn_run", long_running, "quarn"},
    {"retry_schedule_run", long_running, "quarn"},
    {"reveal_api_vault_entry", in_turn, ""},
    {"reveal_local_path", in_turn, ""},
    {"revoke_node_agent_key", in_turn, ""},
    {"revoke_ombrel_trusted_device", in_turn, "sync"},
    {"run_agent_tool_preview", in_turn, "machines"},
    {"run_memory_cognition", long_running, "memory"},
    {"run_overwatch_observation", in_turn, ""},
    {"run_schedule_now", long_running, "quarn"},
    {"run_status_check", long_running, "machines"},
    {"save_agent", in_turn, "machines"},
    {"save_agent_file", in_turn, "machines"},
    {"save_agent_soul", in_turn, "machines"},
    {"save_agent_tool_policy", in_turn, "machines"},
    {"save_dashboard", in_turn, "machines"},
    {"save_machine", in_turn, "saved_machines"},
    // Asked every second while a screen lists machines: never behind a check of one.
    {"read_saved_machines", long_running, "saved_machines"},
    {"save_memory_file", in_turn, "memory"},
    {"save_project", in_turn, "machines"},
    {"save_provider_setup", in_turn, ""},
    {"save_quarn_mcp_server", long_running, "quarn"},
    {"save_quarn_skill", long_running, "quarn"},
    {"save_teams_state", long_running, "teams"},
    {"scan_local_network", in_turn, ""},
    {"select_api_vault_entry", in_turn, ""},
    {"send_agent_message", long_running, "machines"},
    {"set_agent_memory_access", in_turn, "machines"},
    {"set_memory_agent_share", long_running, "memory"},
    {"set_quarn_tool_permission", long_running, "quarn"},
    {"set_schedule_state", long_running, "quarn"},
    {"sign_in_account", in_turn, ""},
    {"sign_memory_continuity_event", long_running, "memory"},
    {"sign_out_account", after_lanes, ""},
    {"skip_provider_setup", in_turn, ""},
    {"start_fresh_app", after_lanes, ""},
    {"start_xai_device_authorization", in_turn, ""},
    {"suppress_memory_profile_fact", long_running, "memory"},
    {"switch_user_profile", after_lanes, ""},
    {"sync_memory_vault", long_running, "memory"},
    {"synthesize_voice_audio", long_running, "voice"},
    {"tombstone_artifact_and_queue", in_turn, "sync"},
    {"tombstone_artifact_record", in_turn, "sync"},
    {"transcribe_voice_audio", long_running, "voice"},
    {"trigger_ombrel_sync_now", long_running, "continuity_sync"},
    {"unbind_ombrel_pellion_conversation", in_turn, "sync"},
    {"unlock_api_vault", in_turn, ""},
    {"unpair_ombrel_member", in_turn, "sync"},
    {"update_api_vault_entry", in_turn, ""},
    {"update_background_companion_settings", in_turn, "background_companion"},
    {"update_native_lane_settings", in_turn, "native_lanes"},
    {"update_quarn_identity", long_running, "quarn"},
    {"update_quarn_runtime_settings", long_running, "quarn"},
    {"update_schedule", long_running, "quarn"},
    {"update_voice_settings", in_turn, "voice"},
    {"verify_api_vault_entry", in_turn, ""},
    {"verify_quarn_provider", in_turn, "quarn"},
    {"wipe_everything", after_lanes, ""},
    {"write_artifact_record", in_turn, "sync"},
    {"write_artifact_workspace_file", in_turn, ""},
    {"write_memory_record", long_running, "memory"},
    {"write_quarn_document", long_running, "memory"},
    {"write_user_profile_fact", long_running, "memory"},
};

// Checks both directions: each placement must match a row, and the rows may not outnumber the
// placements. Adding, renaming or removing a command, or changing its order or lane, therefore
// needs the same edit in the list above. The sequence of the list does not matter, since rows are
// found by name.
TEST(CommandLanes, EveryCommandKeepsItsOrderAndLane) {
    const auto& table = CommandTable::standard();
    // Collects distinct names for the size check after the loop. Counting the array instead would
    // let a repeated line hide a forgotten command: placements a, b, b against rows a, b, c have
    // equal counts of 3, while the set holds 2 and the check fails.
    std::set<std::string_view> listed;
    for (const auto& placement : placements) {
        listed.insert(placement.name);
        const auto* row = table.find(placement.name);
        // An assertion and not an expectation, because the next lines dereference the row. It ends
        // the test at the first unknown name, so later placements and the size check are not
        // reached until that name is put right. Mismatches of order or lane do not stop the loop
        // and are reported together.
        ASSERT_NE(row, nullptr) << placement.name;
        EXPECT_EQ(row->order, placement.order) << placement.name;
        EXPECT_EQ(row->lane, placement.lane) << placement.name;
    }
    // By now each listed name has been found in the table, so equal sizes mean that no row is left
    // out. The failure gives only the two sizes, not the name of the command that lacks a
    // placement.
    EXPECT_EQ(listed.size(), table.rows().size()) << "a command without a placement here";
}

// A long call runs off the calling thread in its lane's order, so it has one; an
// asynchronous call or an account change has none. Every lane, and a change,
// has a thread of its own, so none waits for another's worker.
TEST(CommandLanes, LongCallsHaveALaneAndEveryLaneAThread) {
    const auto& table = CommandTable::standard();
    for (const auto& row : table.rows()) {
        // Only this direction is checked: a lane does not make a call long-running, since in_turn
        // rows may have one too.
        if (row.order == CommandOrder::long_running) {
            EXPECT_FALSE(row.lane.empty()) << row.name;
        }
        // Taken with the check above, this also rules out a row that is both asynchronous and
        // long_running: it would need a lane for one rule and no lane for the other. A synchronous
        // in_turn row meets neither condition, so its lane is left to the placements.
        if (row.routing == CommandRouting::asynchronous || row.order == CommandOrder::after_lanes) {
            EXPECT_TRUE(row.lane.empty()) << row.name;
        }
        // Only a sync, which ends itself once the account changed, is not waited for.
        EXPECT_EQ(row.account_change_waits, row.name != "trigger_ombrel_sync_now") << row.name;
    }
    // The extra one is the thread for account changes, which belong to no lane. The placements
    // above name 13 different lanes, so with each counted once the expected number is 13 + 1 = 14.
    // A new lane name in the table raises the right-hand side, and the runtime's count has to
    // follow it.
    EXPECT_EQ(CommandRuntime::table_lane_threads(), command_lanes(table).size() + 1);
}

}  // namespace
}  // namespace orvel
