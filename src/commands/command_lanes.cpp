#include "commands/command_lanes.h"

#include <array>
#include <string_view>

namespace orvel {

namespace {

struct Lane {
    std::string_view name;
    // A row belongs to the lane when its name holds one of these words, or is listed.
    std::vector<std::string_view> words;
    std::vector<std::string_view> members;
    // Those that may take long: they read or write the whole store, or wait on a
    // network, a child process or another machine.
    std::vector<std::string_view> long_running;
};

const std::vector<Lane>& lanes() {
    static const std::vector<Lane> table{
        {"memory",
         {"memory"},
         {"read_identity_documents", "write_quarn_document", "write_user_profile_fact"},
         // The identity documents read the profile facts among the whole store's records.
         {"read_identity_documents", "sync_memory_vault", "configure_memory_vault", "export_memory_node_backup", "import_memory_node_backup",
          "run_memory_cognition", "discover_runtime_memory", "import_runtime_memory_candidates",
          "read_memory_node_graph", "query_memory_records"}},
        {"sync",
         {"ombrel", "artifact"},
         {},
         // The messages snapshot opens every conversation of a phone's months, so it runs beside
         // the other screens' calls, still in turn with the sync that changes what it reads.
         {"trigger_ombrel_sync_now", "export_ombrel_agent_context_folders", "import_ombrel_sync_payload",
          "configure_ombrel_tailscale_serve", "read_ombrel_messages_snapshot"}},
        // The screen asks for the open conversation's page together with the snapshot: it is read
        // beside it, in one read transaction, so a sync's write shows in it whole or not at all.
        {"messages_page", {}, {}, {"read_ombrel_messages_conversation"}},
        {"machines",
         {"machine", "dashboard"},
         {"save_agent", "save_agent_file", "save_agent_soul", "read_agent_file", "read_agent_soul",
          "save_agent_tool_policy", "run_agent_tool_preview", "run_status_check", "send_agent_message",
          "discover_agent_systems", "save_project", "set_agent_memory_access"},
         {"discover_agent_systems", "discover_machine_dashboards", "run_status_check", "send_agent_message",
          "resolve_dashboard_route"}},
        {"voice",
         {"voice"},
         {},
         {"transcribe_voice_audio", "synthesize_voice_audio", "download_voice_model", "list_elevenlabs_voices",
          "read_voice_runtime_status"}},
        // The screens' wide reads: each opens a store or walks an account's rows, so
        // they run beside the other calls, in turn with the writes of what they read.
        {"quarn",
         {"quarn"},
         {},
         {"read_quarn_runtime_snapshot", "list_quarn_models", "list_quarn_conversations"}},
        {"plans", {"plans_"}, {}, {"plans_list"}},
        {"native_lanes", {"native_lane"}, {}, {"read_native_lanes_snapshot"}},
        {"background_companion", {"background_companion"}, {}, {"read_background_companion_status"}},
        {"updates", {"update_manifest"}, {}, {"check_update_manifest", "install_update_from_manifest"}},
    };
    return table;
}

// Calls that change who is signed in or what the workspace is: whatever was asked
// before them has finished when they run.
constexpr std::array after_every_lane{
    std::string_view("sign_out_account"),   std::string_view("reconnect_account"),
    std::string_view("start_fresh_app"),    std::string_view("wipe_everything"),
    std::string_view("switch_user_profile"), std::string_view("remove_user_profile"),
    std::string_view("add_user_profile"),   std::string_view("restart_app"),
};

bool lists(const std::vector<std::string_view>& names, std::string_view name) {
    for (auto each : names)
        if (each == name) return true;
    return false;
}

}  // namespace

std::vector<CommandRow> with_command_lanes(std::vector<CommandRow> rows) {
    for (auto& row : rows) {
        if (row.routing == CommandRouting::asynchronous) continue;
        bool placed = false;
        // A listed member wins over a word of another lane ("set_agent_memory_access").
        for (const auto& lane : lanes())
            if (lists(lane.members, row.name) || lists(lane.long_running, row.name)) {
                row.lane = lane.name;
                placed = true;
                break;
            }
        for (const auto& lane : lanes()) {
            if (placed) break;
            for (auto word : lane.words)
                if (row.name.find(word) != std::string::npos) {
                    row.lane = lane.name;
                    placed = true;
                    break;
                }
        }
        if (placed) {
            for (const auto& lane : lanes())
                if (lane.name == row.lane && lists(lane.long_running, row.name)) row.order = CommandOrder::long_running;
        }
        for (auto name : after_every_lane)
            if (row.name == name) row.order = CommandOrder::after_lanes;
    }
    return rows;
}

}  // namespace orvel
