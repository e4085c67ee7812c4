/*
 * Holds the table of commands a page can call and the rules that place each call. Rows are written
 * with short builders that fix a name, a routing, an ordered parameter list and a body; calls
 * chained on a row then adjust its lane and account handling. Constructing a table first derives
 * the store and lane of rows that open a store, then indexes the rows by name and name length, and
 * find() answers from that index. The index holds addresses of the table's own rows, so they must
 * stay put once it is built. The shared table is built on its first use.
 */
#include "commands/command_table.h"

#include <algorithm>
#include <typeindex>

#include "commands/pellion/pellion_query_commands.h"
#include "commands/pellion/pellion_session_commands.h"

#include "agents/agent_command_inputs.h"
#include "agents/dashboard_input.h"
#include "background/background_companion.h"
#include "commands/account/account_commands.h"
#include "commands/account/sign_in_command.h"
#include "commands/account/user_profile_commands.h"
#include "commands/agents/agent_commands.h"
#include "commands/agents/agent_discovery_commands.h"
#include "commands/agents/dashboard_commands.h"
#include "commands/agents/machine_commands.h"
#include "commands/agents/project_commands.h"
#include "commands/application/application_commands.h"
#include "commands/artifacts/artifact_blob_commands.h"
#include "commands/artifacts/artifact_commands.h"
#include "commands/artifacts/artifact_continuity_commands.h"
#include "commands/background/background_commands.h"
#include "commands/background/desktop_commands.h"
#include "commands/command_input_records.h"
#include "commands/command_lanes.h"
#include "commands/maintenance/start_fresh_command.h"
#include "commands/maintenance/update_commands.h"
#include "commands/maintenance/wipe_everything_command.h"
#include "commands/memory/memory_backup_commands.h"
#include "commands/memory/memory_commands.h"
#include "commands/memory/memory_vault_commands.h"
#include "commands/native_lanes/native_lane_commands.h"
#include "commands/ombrel/ombrel_continuity_commands.h"
#include "commands/ombrel/ombrel_messages_commands.h"
#include "commands/ombrel/ombrel_pellion_binding_commands.h"
#include "commands/ombrel/ombrel_sync_commands.h"
#include "commands/ombrel/ombrel_trust_commands.h"
#include "commands/overwatch/overwatch_commands.h"
#include "commands/overwatch/overwatch_observation_command.h"
#include "commands/pellion/pellion_queue_commands.h"
#include "commands/pellion/pellion_turn_commands.h"
#include "commands/plans/plan_commands.h"
#include "commands/providers/provider_commands.h"
#include "commands/providers/provider_oauth_cancel_command.h"
#include "commands/providers/provider_oauth_commands.h"
#include "commands/providers/xai_device_commands.h"
#include "commands/quarn/quarn_commands.h"
#include "commands/scheduler/scheduler_commands.h"
#include "commands/teams/teams_commands.h"
#include "commands/vault/api_vault_commands.h"
#include "commands/voice/voice_commands.h"
#include "maintenance/start_fresh_reset.h"
#include "maintenance/wipe_everything.h"
#include "ombrel/messages/outbound_message_input.h"
#include "ombrel/pairing/trust_revocation.h"
#include "pellion/pellion_runtime.h"
#include "plans/plan_record.h"
#include "quarn/commands/quarn_command_inputs.h"
#include "quarn/quarn_command_state.h"
#include "scheduler/scheduler_worker_state.h"
#include "snapshot/agentic_runtime_preview.h"
#include "vault/vault_command_inputs.h"
#include "voice/synthesize_voice_audio.h"
#include "voice/transcribe_voice_audio.h"
#include "voice/update_voice_settings.h"
#include "voice/voice_runtime_state.h"

namespace orvel {

// Gives a command's result as text from one of three members, tried in a fixed order: ready text
// first, then the ordered or the plain JSON value. A value that cannot be serialised comes back as
// a failed Result and not as an exception, so the caller has one path for errors.
Result<std::string> CommandValue::encode() const {
    // Ready text wins over both JSON values and goes out unchanged and unparsed. Whoever sets it
    // has to supply finished JSON text if it is to reach CommandResponder::resolve, which expects
    // exactly that: a plain word would need its quotes already.
    if (text_) return *text_;
    // dump() is strict about text by default and throws when a string is not valid UTF-8, for
    // example file content with a lone 0xFF byte. CommandResponder::reject replaces such bytes so
    // that an error still gets through; here the result is refused as a whole and not altered.
    try {
        // The flag alone picks the value; the other one is not looked at, even if it holds
        // something. dump() without an indent writes everything on one line.
        return is_ordered_ ? ordered_.dump() : value_.dump();
    } catch (const nlohmann::json::exception& error) {
        // Only the JSON library's own exceptions become a failed Result, with the library's
        // message as its text. Anything else, such as std::bad_alloc, passes through to the
        // caller.
        return fail(error.what());
    }
}

namespace {

namespace lane = command_lane;

// Argument kinds as the rows below spell them.
Kind t() { return kind::text(); }
// An optional argument that was not given arrives as JSON null, not as an empty string. A body has
// to test for null first, because reading a std::string out of a null value throws.
Kind t_opt() { return kind::optional(kind::text()); }
// Required: a missing flag is a refusal, not false. Use b_opt() where the page may leave it out.
Kind b() { return kind::boolean(); }
// Not given is null and differs from false, so the body chooses the default. allowSudo and
// forceSessionTunnel, for example, can each arrive as true, false or null.
Kind b_opt() { return kind::optional(kind::boolean()); }
// For counts and positions that start at zero, such as a chunk's index or offset.
Kind u64() { return kind::u64(); }
Kind u64_opt() { return kind::optional(kind::u64()); }
// Signed, and used for the expectedRevision arguments and fields. Changing one to u64() would
// change which numbers are accepted before the body sees them.
Kind i64() { return kind::i64(); }
// A required list, which may still be empty. The rows that wrap it in kind::optional() let a body
// tell "not given" (null) from "given as an empty list", two cases that are easily mixed up when a
// list of scopes or capabilities is saved.
Kind texts() { return kind::list(kind::text()); }
// The decoded value is a JSON binary value, so a body reads it with get_binary() and not as an
// array of numbers.
Kind bytes() { return kind::bytes(); }
// rec() has three overloads chosen by the type of what it is given. A record_spec() result comes
// here: its fields are checked from the declared list, and the body reads the decoded JSON object
// through DecodedParameters::value().
Kind rec(std::shared_ptr<const RecordSpec> spec) { return kind::record(std::move(spec)); }
// A record_reader() result comes here. Besides the JSON value, the decoded parameter then carries
// a typed record, which the body fetches with DecodedParameters::record<T>(). That call casts a
// void pointer without a check, so T has to be the very type the reader produces.
Kind rec(std::shared_ptr<const RecordReader> reader) { return kind::read_by(std::move(reader)); }
// A record its owning subsystem declares field by field when it lands.
Kind rec(std::string name) { return kind::record(opaque_record(std::move(name))); }
// The element kind applies to each entry, so list_of(rec("TeamTaskExecutionRequest")) is a list of
// records. The list itself is required; wrap it in opt() when it may be missing.
Kind list_of(Kind element) { return kind::list(std::move(element)); }
// Wraps a whole kind, not the members inside it. With opt(rec(artifact_snapshot_page)) the page
// may be missing altogether, while a page that is given is still checked field by field.
Kind opt(Kind inner) { return kind::optional(std::move(inner)); }
// The vault reads its inputs itself, so their refusals name the record as the vault words it.
Kind vault_input() { return kind::json(); }
// Likewise the continuity ledger's records: read by its one reader, in its own words.
Kind ledger_record() { return kind::json(); }

// Read by their owners' field tables on the core reader; the bodies take the typed records.
const auto update_background_companion_settings_input = record_reader(
    "UpdateBackgroundCompanionSettingsInput", &UpdateBackgroundCompanionSettingsInput_deserialize_value);
// Each reader below ties a record name to the function that decodes it. Replacing the function
// with one that yields another type still compiles here, but the bodies that call record<T>() have
// to change with it, since nothing compares the two types.
const auto account_input = record_reader("AccountInput", &AccountInput_deserialize_value);
const auto agent_input = record_reader("AgentInput", &AgentInput_deserialize_value);
// Its command, save_machine, is in the saved_machines lane, while the saves of agents, projects
// and dashboards are in the machines lane. Keep it with read_saved_machines: sharing a lane is
// what puts a list asked for after a save behind that save.
const auto machine_input = record_reader("MachineInput", &MachineInput_deserialize_value);
const auto project_input = record_reader("ProjectInput", &ProjectInput_deserialize_value);
const auto dashboard_input = record_reader("DashboardInput", &DashboardInput_deserialize_value);
// Used by update_voice_settings, which runs in the voice lane like the other voice rows, so a
// settings change takes its turn with synthesis and transcription and does not land in the middle
// of one.
const auto update_voice_settings_input =
    record_reader("UpdateVoiceSettingsInput", &UpdateVoiceSettingsInput_deserialize_value);
const auto voice_synthesis_input = record_reader("VoiceSynthesisInput", &VoiceSynthesisInput_deserialize_value);
const auto voice_audio_input = record_reader("VoiceAudioInput", &VoiceAudioInput_deserialize_value);
const auto xai_cancel_input =
    record_reader("XaiDeviceAuthorizationCancelInput", &XaiDeviceAuthorizationCancelInput_deserialize_value);
// Its row works in the sync lane together with the pairing session, trust and member commands, so
// a forced repair and an ordinary pairing call follow one another and do not overlap.
const auto force_repair_ombrel_pairing_input =
    record_reader("ForceRepairOmbrelPairingInput", &ForceRepairOmbrelPairingInput_deserialize_value);
const auto reset_ombrel_baseline_input = record_reader("ResetOmbrelContinuityStreamBaselineInput",
                                                       &ResetOmbrelContinuityStreamBaselineInput_deserialize_value);
// Used by set_schedule_state. That row takes scheduler_store(), so it names no lane of its own and
// is still placed in the Quarn lane when the table is constructed.
const auto schedule_state_input = record_reader("ScheduleStateInput", &ScheduleStateInput_deserialize_value);
const auto remove_user_profile_input =
    record_reader("RemoveUserProfileInput", &RemoveUserProfileInput_deserialize_value);
// Used by plans_save. The plan commands take no shared state that opens a store, so their lane
// cannot be derived and each row names lane::plans itself. A new plan command without that call
// would not run in turn with the others.
const auto plan_record = record_reader("Plan", &Plan_deserialize_value);
const auto start_fresh_app_input = record_reader("StartFreshAppInput", &StartFreshAppInput_deserialize_value);
// wipe_everything and start_fresh_app run after every lane but do not say .for_no_account(). By
// the rule stated above the rows, a wipe asked for while the page showed another account is
// therefore not made. Adding the call to either row would drop that protection of the data.
const auto wipe_everything_input = record_reader("WipeEverythingInput", &WipeEverythingInput_deserialize_value);
// Its command, write_quarn_document, takes memory_store() and not quarn_store(). Despite the name
// it therefore runs in the memory lane, in turn with the other calls on the memory records.
const auto quarn_document_mutation = record_reader("QuarnDocumentMutation", &quarn::decode_quarn_document_mutation);
const auto ombrel_outbound_message_input =
    record_reader("OmbrelOutboundMessageInput", &OmbrelOutboundMessageInput_deserialize_value);
// Records whose fields are settled here.
const auto oauth_complete_input = record_spec("OAuthCompleteInput", {field("codeOrCallback", t())});
// All three fields are required and approvalMode accepts exactly the three listed words. A mode
// added elsewhere has to be added here too, or the call is refused during decoding and the body
// never sees it.
const auto quarn_tool_permission_update = record_spec(
    "QuarnToolPermissionUpdate", {field("toolId", t()), field("enabled", b()),
                                  field("approvalMode", kind::variant("ApprovalMode", {"allow", "ask", "deny"}))});
// Shared by cancel_schedule_run and retry_schedule_run, so a field added for one of them is
// demanded from the other as well unless it is optional.
const auto schedule_run_input = record_spec("ScheduleRunInput", {field("runId", t())});
// The idempotency key is required and not optional: a page that repeats the call has to send a key
// each time, and a call without one is refused before the body runs.
const auto run_schedule_now_input =
    record_spec("RunScheduleNowInput", {field("scheduleId", t()), field("idempotencyKey", t())});
// Kept apart from the download input below although both have the same single field, so that each
// command has its own record name and either one can gain a field without touching the other.
const auto delete_voice_model_input = record_spec("DeleteVoiceModelInput", {field("modelId", t())});
const auto download_voice_model_input = record_spec("DownloadVoiceModelInput", {field("modelId", t())});
// The profile fact inputs name every member they take: anything else is refused.
const auto user_profile_fact_mutation = record_spec(
    "UserProfileFactMutation", {field("key", t()), field("value", t()), field("expectedRevision", i64())}, true);
// Each member is optional, so a request that names no filter is accepted and the body has to cope
// with null for all seven. The offset and limits are unsigned, so a negative page position is
// refused during decoding.
const auto memory_query_request = record_spec(
    "MemoryQueryRequest", {field("query", t_opt()), field("memoryClass", t_opt()), field("profileFactsOnly", b_opt()),
                           field("order", t_opt()), field("offset", u64_opt()), field("limit", u64_opt()),
                           field("sectionLimit", u64_opt())});
// There are two levels at which something can be missing. read_artifact_snapshot takes the page as
// optional, so the whole value may be null, and a page that is present may still lack its offset
// or its limit. The body has to handle each of these cases.
const auto artifact_snapshot_page =
    record_spec("ArtifactSnapshotPage", {field("offset", u64_opt()), field("limit", u64_opt())});
// The last argument is true, as for the profile fact mutation above, so a member not listed here
// is refused and not ignored. Both the suppress and the restore command use this record: a field
// added for one opens it for the other too.
const auto node_fact_governance_request =
    record_spec("NodeFactGovernanceRequest", {field("key", t()), field("reason", t()), field("agentId", t_opt()),
                                              field("conversationId", t_opt())},
                true);
// Declared here so their array forms are read by the one reader before the
// owners' bodies, which read the decoded object, see them.
const auto create_schedule_input = record_spec(
    "CreateScheduleInput", {field("title", t()), field("capability", t()), field("conversationId", t_opt()),
                            field("prompt", t_opt()), field("rrule", t()), field("timeZone", t()),
                            field("enabled", b())});
// The same fields as for creation, plus the id of the schedule. It is no partial update: title,
// capability, rrule, timeZone and enabled have to be sent again even when just one of them
// changes. Only conversationId and prompt may be left out, and they then reach the body as absent.
const auto update_schedule_input = record_spec(
    "UpdateScheduleInput", {field("scheduleId", t()), field("title", t()), field("capability", t()),
                            field("conversationId", t_opt()), field("prompt", t_opt()), field("rrule", t()),
                            field("timeZone", t()), field("enabled", b())});
// The vault's own reader, so the dispatcher refuses in the words the body would.
const auto list_node_agent_keys_input =
    record_reader("ListNodeAgentKeysCommandInput", &decode_list_node_agent_keys_input);
// One machine of the optional list that pellion_runtime_hosts takes. The list may be missing, but
// a machine in it needs all three texts; one entry without its sshHost refuses the whole call.
const auto runtime_host_request =
    record_spec("RuntimeHostRequest", {field("id", t()), field("label", t()), field("sshHost", t())});
// All four numbers are required, and fractions are allowed, so a page can send positions such as
// 12.5 without rounding. No range is declared here: a negative or zero size passes this record and
// is for the body to deal with.
const auto dashboard_webview_bounds =
    record_spec("DashboardWebviewBounds", {field("x", kind::f64()), field("y", kind::f64()),
                                           field("width", kind::f64()), field("height", kind::f64())});
// Shared state parameters, by the key each command names them with.
// The states that open a store: a row that takes one runs where the store's calls run.
ParameterSpec quarn_store() { return state<QuarnCommandState>("state", "QuarnCommandState"); }
// Taking this parameter does more than hand over the state: its type alone puts a synchronous row
// in the memory lane as a long call. sign_memory_continuity_event spells the state out with the
// key memoryState and is placed the same way, because the key plays no part in it.
ParameterSpec memory_store() { return state<MemoryCommandState>("state", "MemoryCommandState"); }
// The scheduler's state counts as an opening of the Quarn store, so rows with this parameter share
// the Quarn lane. run_schedule_now and save_quarn_skill, for example, never run at the same time.
ParameterSpec scheduler_store() { return state<SchedulerWorkerState>("state", "SchedulerWorkerState"); }
// This state is not among those that open a store, so it places nothing. That is why the voice
// rows say .in_lane(lane::voice) themselves, and .takes_long() where they need it.
ParameterSpec voice_state() { return state<VoiceRuntimeState>("state", "VoiceRuntimeState"); }
// The key is runtime and not state, which shows up in the error when the object was never
// registered: "state not managed for field `runtime` on command ...". The lookup itself goes by
// type, so changing the key changes the error text and not the object found.
ParameterSpec built_pellion_runtime() { return state<PellionRuntime>("runtime", "PellionRuntime"); }

// The three builders differ in the routing value alone. The fields not given here keep their
// defaults until a call chained on the row, or the table's constructor, sets them. This routing is
// one that placement by store acts on.
CommandRow sync(std::string name, Parameters parameters, CommandBody body) {
    return CommandRow{std::move(name), CommandRouting::synchronous, std::move(parameters), std::move(body)};
}
// An asynchronous row is left where it is even when it opens a store: placement notes the store
// but sets neither lane nor order. pellion_native_turn, which takes the Quarn state, is such a
// row.
CommandRow async(std::string name, Parameters parameters, CommandBody body) {
    return CommandRow{std::move(name), CommandRouting::asynchronous, std::move(parameters), std::move(body)};
}
// Rows answered inside the dispatcher. Placement exempts only the asynchronous routing, so a row
// made here that takes a store's state would be given that store's lane just like a synchronous
// one.
CommandRow inside(std::string name, Parameters parameters, CommandBody body) {
    return CommandRow{std::move(name), CommandRouting::in_dispatcher, std::move(parameters), std::move(body)};
}
// Rows of the commands that only read (or, as a poll, settle what a read finds): made twice
// alike they do what they do once.
CommandRow reading(CommandRow row) {
    // A mark on the row and nothing more: routing, lane and order stay as they were, so a read
    // still waits its turn in its lane. What the mark feeds in this table is read_only_names().
    row.only_reads = true;
    return row;
}
// Choose this form over sync() only when repeating the call is harmless. Marking a command that
// changes something would put it in the list of read-only names, where it would pass for a call
// that can be made twice.
CommandRow sync_read(std::string name, Parameters parameters, CommandBody body) {
    return reading(sync(std::move(name), std::move(parameters), std::move(body)));
}
// The row is built first and marked afterwards, so the routing stays asynchronous and placement by
// store still leaves it alone.
CommandRow async_read(std::string name, Parameters parameters, CommandBody body) {
    return reading(async(std::move(name), std::move(parameters), std::move(body)));
}
// As with the two forms above, calls chained on the result, such as .in_lane(), come after the
// mark and do not remove it.
CommandRow inside_read(std::string name, Parameters parameters, CommandBody body) {
    return reading(inside(std::move(name), std::move(parameters), std::move(body)));
}

// Fits a function without arguments to the signature that command bodies share. Both parameters
// stay unnamed because its row declares no parameters and there is nothing to read from either.
Result<CommandValue> get_agentic_runtime_preview_command(const CommandContext&, DecodedParameters&) {
    // TRY hands a failure straight back as the command's own failure; otherwise the unwrapped
    // preview becomes the CommandValue that encode() later turns into text.
    return CommandValue(TRY(get_agentic_runtime_preview()));
}

// A row's lane is the resource it works on. A call that opens a store (it takes
// `quarn_store()`, `scheduler_store()` or `memory_store()`, or its row says
// `.opens(...)`) runs beside the other calls, in turn with the store's other calls:
// the table places it from that alone. Any other row runs as it reads: in turn on
// the calling thread unless it says `.takes_long()`. A row that writes works on the
// signed-in account's data unless it says `.for_no_account()`: made by the user while
// the page showed another account, it is not made.
std::vector<CommandRow> standard_rows() {
    // The order inside each parameter list is a contract with the body, which reads decoded
    // parameters by index. pellion_connect_runtime has the runtime at 0 and the shell at 1,
    // pellion_rename_session the other way round; swapping them in a row makes an unchecked cast
    // or a null shell. The order also decides which error is answered: create_schedule with no
    // registered scheduler state and a bad input reports the state, because it stands first. A new
    // lane name also raises table_lane_threads(), which counts the lanes of this table.
    return {
        // Application, account and providers.
        sync("apply_window_chrome", {app(), arg("captionColor", t()), arg("textColor", t())},
             apply_window_chrome_command).for_no_account(),
        sync("bootstrap_workspace", {}, bootstrap_workspace_command).for_no_account(),
        sync("cancel_provider_oauth", {app()}, cancel_provider_oauth_command),
        sync("cancel_xai_device_authorization", {app(), arg("input", rec(xai_cancel_input))},
             cancel_xai_device_authorization_command),
        sync("complete_provider_oauth", {arg("input", rec(oauth_complete_input))}, complete_provider_oauth_command),
        sync("disconnect_provider", {app()}, disconnect_provider_command),
        sync_read("get_agentic_runtime_preview", {}, get_agentic_runtime_preview_command),
        sync("open_external_url", {app(), arg("url", t())}, open_external_url_command).for_no_account(),
        sync("open_local_path", {arg("path", t())}, open_local_path_command).for_no_account(),
        sync("open_provider_oauth_authorization", {app()}, open_provider_oauth_authorization_command),
        sync_read("poll_provider_oauth_callback", {}, poll_provider_oauth_callback_command),
        sync_read("poll_xai_device_authorization", {}, poll_xai_device_authorization_command),
        sync_read("read_background_companion_status",
                  {app(), state<BackgroundCompanionState>("state", "BackgroundCompanionState")},
                  read_background_companion_status_command).in_lane(lane::background_companion).takes_long(),
        sync_read("read_workspace_repair_status", {state<WorkspaceRepairStatus>("state", "WorkspaceRepairStatus")},
                  read_workspace_repair_status_command).for_the_repair_screen(),
        sync("reconnect_account", account_change_states(), reconnect_account_command).after_every_lane(),
        sync("refresh_provider_recovery_state", {}, refresh_provider_recovery_state_command),
        sync("reveal_local_path", {arg("path", t())}, reveal_local_path_command).for_no_account(),
        sync("save_provider_setup", {arg("input", rec("ProviderInput"))}, save_provider_setup_command),
        sync("skip_provider_setup", {}, skip_provider_setup_command),
        sync("start_xai_device_authorization", {app()}, start_xai_device_authorization_command),
        sync("verify_quarn_provider", {}, verify_quarn_provider_command).in_lane(lane::quarn),
        inside("finalize_provider_oauth_callback", {}, finalize_provider_oauth_callback_command),
        inside("restart_app", {app()}, restart_app_command).after_every_lane().for_no_account(),
        inside("sign_out_account", account_change_states(), sign_out_account_command).after_every_lane(),
        inside("update_background_companion_settings",
               {app(), state<BackgroundCompanionState>("state", "BackgroundCompanionState"),
                arg("input", rec(update_background_companion_settings_input))},
               update_background_companion_settings_command)
            .in_lane(lane::background_companion)
            .for_no_account(),
        async("sign_in_account",
              [] {
                  // The list is built in a lambda that runs on the spot, because a brace list
                  // cannot splice in the parameters another function returns. The input takes
                  // index 0, so the account states start at 1 here, while in reconnect_account and
                  // sign_out_account they start at 0.
                  Parameters parameters{arg("input", rec(account_input))};
                  // Appending keeps the states in the order account_change_states() gives them,
                  // merely shifted by one. Because they follow the input, a malformed input is
                  // refused before any state is looked up.
                  for (auto& state : account_change_states()) parameters.push_back(std::move(state));
                  return parameters;
              }(),
              sign_in_account_command).for_no_account(),

        // Quarn.
        sync("cancel_quarn_run", {quarn_store(), arg("runId", t())}, cancel_quarn_run_command),
        sync("create_quarn_conversation", {quarn_store(), arg("input", rec("QuarnCreateConversationInput"))},
             create_quarn_conversation_command),
        sync("delete_quarn_mcp_server", {quarn_store(), arg("serverId", t())}, delete_quarn_mcp_server_command),
        sync("delete_quarn_skill", {quarn_store(), arg("skillId", t())}, delete_quarn_skill_command),
        sync("execute_quarn_turn", {quarn_store(), app(), arg("input", rec("QuarnTurnInput"))},
             execute_quarn_turn_command),
        sync("export_quarn_skills", {quarn_store()}, export_quarn_skills_command),
        sync("import_quarn_skills", {quarn_store(), arg("payload", t())}, import_quarn_skills_command),
        sync_read("list_quarn_conversations", {quarn_store(), arg("cursor", t_opt()), arg("limit", u64_opt())},
                  list_quarn_conversations_command),
        sync_read("list_quarn_models", {quarn_store()}, list_quarn_models_command),
        // The identity documents read the profile facts among the whole store's records.
        sync_read("read_identity_documents", {memory_store()}, read_identity_documents_command),
        sync_read("read_quarn_conversation", {quarn_store(), arg("conversationId", t())},
                  read_quarn_conversation_command),
        sync_read("read_quarn_memory", {quarn_store(), arg("input", rec("CanonicalMemoryReadInput"))},
                  read_quarn_memory_command).in_lane(lane::memory),
        sync_read("read_quarn_run_progress", {quarn_store(), arg("runId", t()), arg("afterMessageId", t_opt())},
                  read_quarn_run_progress_command),
        sync_read("read_quarn_runtime_snapshot", {quarn_store()}, read_quarn_runtime_snapshot_command),
        sync("refresh_quarn_mcp_server", {quarn_store(), arg("serverId", t())}, refresh_quarn_mcp_server_command),
        sync("resolve_quarn_tool_approval",
             {quarn_store(), app(), arg("input", rec("QuarnToolApprovalDecisionInput"))},
             resolve_quarn_tool_approval_command),
        sync("retry_quarn_run", {quarn_store(), app(), arg("runId", t())}, retry_quarn_run_command),
        sync("save_quarn_mcp_server", {quarn_store(), arg("input", rec("QuarnMcpServerInput"))},
             save_quarn_mcp_server_command),
        sync("save_quarn_skill", {quarn_store(), arg("input", rec("QuarnSkillInput"))}, save_quarn_skill_command),
        sync("set_quarn_tool_permission", {quarn_store(), arg("input", rec(quarn_tool_permission_update))},
             set_quarn_tool_permission_command),
        sync("update_quarn_identity", {quarn_store(), arg("input", rec("QuarnIdentityUpdate"))},
             update_quarn_identity_command),
        sync("update_quarn_runtime_settings",
             {quarn_store(), arg("input", rec("QuarnRuntimeSettingsCommandInput"))},
             update_quarn_runtime_settings_command),
        sync("write_quarn_document", {memory_store(), arg("mutation", rec(quarn_document_mutation))},
             write_quarn_document_command),
        sync("write_user_profile_fact", {memory_store(), arg("mutation", rec(user_profile_fact_mutation))},
             write_user_profile_fact_command),

        // API vault, node agent keys and teams.
        sync("claim_api_vault_legacy_entry", {arg("input", vault_input())}, claim_api_vault_legacy_entry_command),
        sync("create_api_vault_entry", {arg("input", vault_input())}, create_api_vault_entry_command),
        sync("delete_api_vault_entry", {arg("input", vault_input())}, delete_api_vault_entry_command),
        sync("dispatch_team_tasks", {app(), arg("requests", list_of(rec("TeamTaskExecutionRequest")))},
             dispatch_team_tasks_command).opens(lane::teams),
        sync_read("list_node_agent_keys", {arg("input", rec(list_node_agent_keys_input))},
                  list_node_agent_keys_command),
        sync("lock_api_vault", {arg("input", vault_input())}, lock_api_vault_command),
        sync("mint_node_agent_key", {arg("input", rec("MintNodeAgentKeyCommandInput"))}, mint_node_agent_key_command),
        sync_read("read_api_vault", {arg("input", vault_input())}, read_api_vault_command),
        sync_read("read_api_vault_lock_state", {arg("input", vault_input())}, read_api_vault_lock_state_command),
        sync_read("read_api_vault_sync_projection", {arg("input", rec("VaultAuthorityIntent"))},
                  read_api_vault_sync_projection_command),
        sync_read("read_teams_state", {}, read_teams_state_command).opens(lane::teams),
        sync("regenerate_node_agent_key", {arg("input", rec("MutateNodeAgentKeyCommandInput"))},
             regenerate_node_agent_key_command),
        sync("retry_api_vault_cleanup", {arg("input", vault_input())}, retry_api_vault_cleanup_command),
        sync("reveal_api_vault_entry", {arg("input", vault_input())}, reveal_api_vault_entry_command),
        sync("revoke_node_agent_key", {arg("input", rec("MutateNodeAgentKeyCommandInput"))},
             revoke_node_agent_key_command),
        sync("save_teams_state", {arg("state", rec("TeamsState"))}, save_teams_state_command).opens(lane::teams),
        sync("select_api_vault_entry", {arg("input", vault_input())}, select_api_vault_entry_command),
        sync("unlock_api_vault", {arg("input", vault_input())}, unlock_api_vault_command),
        sync("update_api_vault_entry", {arg("input", vault_input())}, update_api_vault_entry_command),
        async("verify_api_vault_entry", {arg("input", vault_input())}, verify_api_vault_entry_command),
        async("execute_team_task", {arg("request", rec("TeamTaskExecutionRequest"))}, execute_team_task_command),

        // Memory.
        sync("build_memory_context_package", {arg("input", rec("MemoryContextRequest"))},
             build_memory_context_package_command).in_lane(lane::memory),
        sync("configure_memory_vault", {arg("input", rec("MemoryVaultInput"))}, configure_memory_vault_command)
            .in_lane(lane::memory).takes_long(),
        sync("discover_runtime_memory", {memory_store()}, discover_runtime_memory_command),
        sync("enqueue_memory_cognition", {memory_store(), arg("request", rec("CognitionJobRequest"))},
             enqueue_memory_cognition_command),
        sync("export_memory_node_backup", {memory_store(), arg("path", t()), arg("appVersion", t())},
             export_memory_node_backup_command),
        sync("import_memory_node_backup", {memory_store(), arg("path", t())}, import_memory_node_backup_command),
        sync("import_runtime_memory_candidates",
             {memory_store(), arg("request", rec(runtime_memory_import_request_reader()))},
             import_runtime_memory_candidates_command),
        sync_read("query_memory_records", {memory_store(), arg("request", rec(memory_query_request))},
                  query_memory_records_command),
        sync_read("read_memory_agent_share", {memory_store()}, read_memory_agent_share_command),
        sync_read("read_memory_conflicts", {memory_store()}, read_memory_conflicts_command),
        sync_read("read_memory_continuity_events", {memory_store()}, read_memory_continuity_events_command),
        sync_read("read_memory_file", {arg("path", t())}, read_memory_file_command).in_lane(lane::memory),
        sync_read("read_memory_injection_trace", {memory_store()}, read_memory_injection_trace_command),
        sync_read("read_memory_node_graph", {memory_store()}, read_memory_node_graph_command),
        sync_read("read_memory_records", {memory_store(), arg("includeTombstones", b_opt())},
                  read_memory_records_command),
        sync_read("read_sensitive_memory_fields", {memory_store(), arg("memoryId", t())},
                  read_sensitive_memory_fields_command),
        sync("restore_memory_profile_fact", {memory_store(), arg("request", rec(node_fact_governance_request))},
             restore_memory_profile_fact_command),
        sync_read("retrieve_memory_bundle", {memory_store(), arg("request", rec("MemoryRetrievalRequest"))},
                  retrieve_memory_bundle_command),
        sync("run_memory_cognition", {memory_store(), arg("limit", u64_opt())}, run_memory_cognition_command),
        sync("save_memory_file", {arg("input", rec("MemoryFileSaveInput"))}, save_memory_file_command)
            .in_lane(lane::memory),
        sync("set_memory_agent_share", {memory_store(), arg("request", rec("MemoryPolicyMutationRequest"))},
             set_memory_agent_share_command),
        sync("sign_memory_continuity_event",
             {state<MemoryCommandState>("memoryState", "MemoryCommandState"), arg("eventId", t()),
              arg("context", kind::json())},
             sign_memory_continuity_event_command),
        sync("suppress_memory_profile_fact", {memory_store(), arg("request", rec(node_fact_governance_request))},
             suppress_memory_profile_fact_command),
        sync("sync_memory_vault", {}, sync_memory_vault_command).in_lane(lane::memory).takes_long(),
        sync("write_memory_record", {memory_store(), arg("mutation", rec("MemoryRecordMutation"))},
             write_memory_record_command),

        // Plans, user profiles and maintenance.
        sync("add_user_profile", {}, add_user_profile_command).after_every_lane().for_no_account(),
        sync("check_update_manifest", {arg("url", t())}, check_update_manifest_command)
            .in_lane(lane::updates).takes_long().for_no_account(),
        sync("install_update_from_manifest", {arg("url", t())}, install_update_from_manifest_command)
            .in_lane(lane::updates).takes_long().for_no_account(),
        sync("plans_delete", {arg("planId", t())}, plans_delete_command).in_lane(lane::plans),
        sync_read("plans_get", {arg("planId", t())}, plans_get_command).in_lane(lane::plans),
        sync_read("plans_list", {}, plans_list_command).in_lane(lane::plans).takes_long(),
        sync("plans_mark_picked_up", {arg("planId", t()), arg("codingSessionId", t())}, plans_mark_picked_up_command)
            .in_lane(lane::plans),
        sync("plans_save", {arg("plan", rec(plan_record))}, plans_save_command).in_lane(lane::plans),
        sync("remove_user_profile", {arg("input", rec(remove_user_profile_input))}, remove_user_profile_command)
            .after_every_lane().for_no_account(),
        sync("start_fresh_app", {arg("input", rec(start_fresh_app_input))}, start_fresh_app_command).after_every_lane(),
        sync("switch_user_profile", {arg("profileId", t())}, switch_user_profile_command)
            .after_every_lane()
            .for_no_account(),
        sync("wipe_everything", {arg("input", rec(wipe_everything_input))}, wipe_everything_command).after_every_lane(),
        inside_read("list_user_profiles", {}, list_user_profiles_command),

        // Ombrel.
        sync("bind_existing_ombrel_pellion_conversation",
             {built_pellion_runtime(), arg("conversationId", t()), arg("sessionId", t())},
             bind_existing_ombrel_pellion_conversation_command).in_lane(lane::sync),
        sync("clear_ombrel_peer_error", {}, clear_ombrel_peer_error_command).in_lane(lane::sync),
        sync("configure_ombrel_tailscale_serve", {}, configure_ombrel_tailscale_serve_command)
            .in_lane(lane::sync).takes_long(),
        // Shares its wrapper with refresh_ombrel_pairing_session.
        sync("create_ombrel_pairing_session", {}, create_ombrel_pairing_session_command).in_lane(lane::sync),
        sync("export_ombrel_agent_context_folders", {}, export_ombrel_agent_context_folders_command)
            .in_lane(lane::continuity_sync).takes_long(),
        sync("force_repair_ombrel_pairing", {arg("input", rec(force_repair_ombrel_pairing_input))},
             force_repair_ombrel_pairing_command).in_lane(lane::sync),
        sync("import_ombrel_sync_payload", {arg("payload", ledger_record())}, import_ombrel_sync_payload_command)
            .in_lane(lane::sync).takes_long(),
        sync_read("list_ombrel_pellion_conversations", {}, list_ombrel_pellion_conversations_command)
            .in_lane(lane::sync),
        sync("mutate_artifact_record", {arg("request", rec("ArtifactWriteRequest"))}, mutate_artifact_record_command)
            .in_lane(lane::sync),
        sync("pair_ombrel_member", {arg("memberId", t())}, pair_ombrel_member_command).in_lane(lane::sync),
        sync("queue_ombrel_messages_outbound", {arg("input", rec(ombrel_outbound_message_input))},
             queue_ombrel_messages_outbound_command).in_lane(lane::sync),
        sync_read("read_continuity_avatar_asset", {arg("reference", t())}, read_continuity_avatar_asset_command),
        sync_read("read_ombrel_export_status", {}, read_ombrel_export_status_command).in_lane(lane::sync),
        // The screen asks for the open conversation's page together with the snapshot: it is read
        // beside it, in one read transaction, so a sync's write shows in it whole or not at all.
        sync_read("read_ombrel_messages_conversation",
                  {arg("conversationId", t()), arg("before", t_opt()), arg("limit", u64_opt())},
                  read_ombrel_messages_conversation_command).in_lane(lane::messages_page).takes_long(),
        // The messages snapshot opens every conversation of a phone's months, so it runs beside
        // the other screens' calls, still in turn with the writes that change what it reads.
        sync_read("read_ombrel_messages_snapshot", {}, read_ombrel_messages_snapshot_command)
            .in_lane(lane::sync).takes_long(),
        sync_read("read_ombrel_pairing_device_state", {}, read_ombrel_pairing_device_state_command).in_lane(lane::sync),
        sync_read("read_ombrel_pairing_session", {}, read_ombrel_pairing_session_command).in_lane(lane::sync),
        sync_read("read_ombrel_sync_events", {}, read_ombrel_sync_events_command).opens(lane::sync),
        sync_read("read_ombrel_sync_readiness", {}, read_ombrel_sync_readiness_command).in_lane(lane::sync),
        sync_read("read_ombrel_sync_state_summary", {}, read_ombrel_sync_state_summary_command).in_lane(lane::sync),
        sync("refresh_ombrel_pairing_session", {}, create_ombrel_pairing_session_command).in_lane(lane::sync),
        sync("resolve_artifact_conflict", {arg("input", rec("ArtifactConflictResolutionInput"))},
             resolve_artifact_conflict_command).in_lane(lane::sync),
        sync("retry_ombrel_messages_outbox", {arg("eventId", t())}, retry_ombrel_messages_outbox_command)
            .in_lane(lane::sync),
        sync("revoke_ombrel_trusted_device", {arg("deviceId", t())}, revoke_ombrel_trusted_device_command)
            .in_lane(lane::sync),
        sync("tombstone_artifact_and_queue", {arg("artifactId", t()), arg("expectedRevision", i64())},
             tombstone_artifact_and_queue_command).in_lane(lane::sync),
        sync("tombstone_artifact_record", {arg("artifactId", t()), arg("expectedRevision", i64())},
             tombstone_artifact_record_command).in_lane(lane::sync),
        // Its export yields the transition lock between batches and ends once the account changed.
        sync("trigger_ombrel_sync_now", {}, trigger_ombrel_sync_now_command)
            .in_lane(lane::continuity_sync)
            .takes_long()
            .ends_on_account_change(),
        sync("unbind_ombrel_pellion_conversation", {arg("conversationId", t()), arg("sessionId", t())},
             unbind_ombrel_pellion_conversation_command).in_lane(lane::sync),
        sync("unpair_ombrel_member", {arg("memberId", t())}, unpair_ombrel_member_command).in_lane(lane::sync),
        sync("write_artifact_record", {arg("request", rec("ArtifactWriteRequest"))}, write_artifact_record_command)
            .in_lane(lane::sync),
        inside_read("read_ombrel_member_export_selection", {}, read_ombrel_member_export_selection_command)
            .in_lane(lane::sync),
        inside("reset_ombrel_continuity_stream_baseline", {arg("input", rec(reset_ombrel_baseline_input))},
               reset_ombrel_continuity_stream_baseline_command).in_lane(lane::sync),

        // Artifacts and scheduler.
        async("accept_artifact_blob_manifest", {arg("manifest", rec("BlobManifest"))},
              accept_artifact_blob_manifest_command),
        async("begin_artifact_file_import", {arg("manifest", rec("BlobManifest")), arg("artifactId", t())},
              begin_artifact_file_import_command),
        sync("cancel_schedule_run", {app(), scheduler_store(), arg("input", rec(schedule_run_input))},
             cancel_schedule_run_command),
        async("commit_artifact_file_import",
              {arg("scope", rec("ArtifactImportAuthorityContract")), arg("request", rec("ArtifactWriteRequest"))},
              commit_artifact_file_import_command),
        sync("create_schedule", {app(), scheduler_store(), arg("input", rec(create_schedule_input))},
             create_schedule_command),
        sync("delete_schedule", {scheduler_store(), arg("scheduleId", t())}, delete_schedule_command),
        async("finalize_artifact_blob", {arg("blobId", t())}, finalize_artifact_blob_command),
        async("finalize_artifact_file_import", {arg("scope", rec("ArtifactImportAuthorityContract"))},
              finalize_artifact_file_import_command),
        async("put_artifact_blob_chunk", {arg("blobId", t()), arg("index", u64()), arg("bytes", bytes())},
              put_artifact_blob_chunk_command),
        async("put_artifact_file_import_chunk",
              {arg("scope", rec("ArtifactImportAuthorityContract")), arg("index", u64()), arg("bytes", bytes())},
              put_artifact_file_import_chunk_command),
        sync_read("read_artifact_record", {arg("artifactId", t())}, read_artifact_record_command).in_lane(lane::sync),
        sync_read("read_artifact_snapshot", {arg("page", opt(rec(artifact_snapshot_page)))},
                  read_artifact_snapshot_command).in_lane(lane::sync),
        async_read("read_artifact_workspace_file", {arg("relativePath", t())}, read_artifact_workspace_file_command),
        sync_read("read_scheduler_snapshot", {scheduler_store()}, read_scheduler_snapshot_command),
        sync("retry_schedule_run", {scheduler_store(), arg("input", rec(schedule_run_input))}, retry_schedule_run_command),
        sync("run_schedule_now", {scheduler_store(), arg("input", rec(run_schedule_now_input))}, run_schedule_now_command),
        sync("set_schedule_state", {scheduler_store(), arg("input", rec(schedule_state_input))}, set_schedule_state_command),
        sync("update_schedule", {app(), scheduler_store(), arg("input", rec(update_schedule_input))},
             update_schedule_command),
        async("write_artifact_workspace_file",
              {arg("relativePath", t()), arg("bytes", bytes()), arg("expectedHash", t_opt())},
              write_artifact_workspace_file_command),

        // Pellion.
        sync_read("pellion_attachment_preview", {arg("path", t())}, pellion_attachment_preview_command),
        sync("pellion_cancel_background_job", {built_pellion_runtime(), arg("sessionId", t()), arg("jobId", t())},
             pellion_cancel_background_job_command),
        sync("pellion_connect_runtime", {built_pellion_runtime(), app(), arg("runtimeId", t())},
             pellion_connect_runtime_command),
        sync("pellion_create_session",
             {built_pellion_runtime(), arg("projectPath", t()), arg("sourceHost", t_opt()), arg("localPath", t_opt()),
              arg("title", t_opt())},
             pellion_create_session_command),
        sync("pellion_delete_queued_turn", {built_pellion_runtime(), arg("sessionId", t()), arg("requestId", t())},
             pellion_delete_queued_turn_command),
        sync("pellion_delete_session", {built_pellion_runtime(), arg("sessionId", t())}, pellion_delete_session_command),
        sync("pellion_discover_projects", {arg("sourceHost", t())}, pellion_discover_projects_command),
        sync("pellion_interrupt", {built_pellion_runtime(), arg("sessionId", t())}, pellion_interrupt_command),
        sync_read("pellion_list_background_jobs", {built_pellion_runtime(), arg("sessionId", t())},
                  pellion_list_background_jobs_command),
        sync_read("pellion_models", {}, pellion_models_command),
        sync_read("pellion_native_skills", {built_pellion_runtime()}, pellion_native_skills_command),
        sync("pellion_prepare_attachments", {arg("paths", texts())}, pellion_prepare_attachments_command),
        sync("pellion_rename_session", {app(), built_pellion_runtime(), arg("sessionId", t()), arg("title", t())},
             pellion_rename_session_command),
        sync("pellion_send_turn",
             {app(), built_pellion_runtime(), arg("sessionId", t()), arg("text", t()),
              arg("attachments", opt(list_of(rec("PellionAttachment"))))},
             pellion_send_turn_command),
        sync("pellion_set_delegate_enabled", {built_pellion_runtime(), arg("enabled", b())},
             pellion_set_delegate_enabled_command),
        sync("pellion_set_model", {built_pellion_runtime(), arg("modelId", t()), arg("sessionId", t_opt())},
             pellion_set_model_command),
        sync("pellion_set_model_policy", {built_pellion_runtime(), arg("sessionId", t()), arg("policy", t())},
             pellion_set_model_policy_command),
        sync("pellion_set_session_archived", {built_pellion_runtime(), arg("sessionId", t()), arg("archived", b())},
             pellion_set_session_archived_command),
        sync("pellion_stage_attachment_chunk",
             {built_pellion_runtime(), arg("uploadId", t()), arg("name", t()), arg("mediaType", t_opt()),
              arg("offset", u64()), arg("bytes", bytes()), arg("done", b())},
             pellion_stage_attachment_chunk_command),
        sync("pellion_steer_queued_turn", {built_pellion_runtime(), arg("sessionId", t()), arg("requestId", t())},
             pellion_steer_queued_turn_command),
        sync("pellion_submit_turn",
             {app(), built_pellion_runtime(), arg("sessionId", t()), arg("text", t()),
              arg("attachments", opt(list_of(rec("PellionAttachment")))), arg("disposition", t()),
              arg("requestId", t())},
             pellion_submit_turn_command),
        sync("pellion_submit_work_order",
             {built_pellion_runtime(), arg("sessionId", t()), arg("instruction", t()),
              arg("attachments", list_of(rec("PellionAttachment"))), arg("mode", t()), arg("requestId", t())},
             pellion_submit_work_order_command),
        sync_read("pellion_system_headroom", {built_pellion_runtime()}, pellion_system_headroom_command),
        sync("pellion_update_native_skill",
             {built_pellion_runtime(), arg("skillId", t()), arg("markdown", t()), arg("baseHash", t())},
             pellion_update_native_skill_command),
        sync("pellion_update_queued_turn",
             {built_pellion_runtime(), arg("sessionId", t()), arg("requestId", t()), arg("text", t())},
             pellion_update_queued_turn_command),
        async_read("pellion_events", {built_pellion_runtime(), arg("sessionId", t()), arg("afterSeq", u64())},
                   pellion_events_command),
        async_read("pellion_list_queued_turns", {built_pellion_runtime(), arg("sessionId", t())},
                   pellion_list_queued_turns_command),
        async_read("pellion_list_sessions", {built_pellion_runtime()}, pellion_list_sessions_command),
        async_read("pellion_list_work_orders", {built_pellion_runtime(), arg("sessionId", t())},
                   pellion_list_work_orders_command),
        async_read("pellion_native_runtime_options",
                   {state<QuarnCommandState>("quarn", "QuarnCommandState"), built_pellion_runtime()},
                   pellion_native_runtime_options_command),
        async_read("pellion_runtime_hosts",
                   {built_pellion_runtime(), arg("machines", opt(list_of(rec(runtime_host_request)))),
                    arg("force", b_opt()), app(), arg("surveyId", t_opt())},
                   pellion_runtime_hosts_command),
        async_read("pellion_status", {built_pellion_runtime(), arg("sessionId", t_opt())}, pellion_status_command),
        async_read("pellion_transcript_page",
                   {built_pellion_runtime(), arg("sessionId", t()), arg("beforeSeq", u64_opt())},
                   pellion_transcript_page_command),
        async_read("pellion_usage", {built_pellion_runtime()}, pellion_usage_command),
        async("pellion_native_turn",
              {state<QuarnCommandState>("quarn", "QuarnCommandState"), built_pellion_runtime(), app(),
               arg("conversationId", t()), arg("messages", list_of(rec("PellionNativeMessage"))),
               arg("runtimeId", t_opt()), arg("modelId", t_opt()), arg("turnId", t_opt()),
               arg("accountRef", t_opt())},
              pellion_native_turn_command),
        async_read("pellion_native_turn_answer",
                   {built_pellion_runtime(), arg("conversationId", t()), arg("turnId", t())},
                   pellion_native_turn_answer_command),
        async("pellion_native_turn_stop", {built_pellion_runtime(), arg("conversationId", t()), arg("turnId", t())},
              pellion_native_turn_stop_command),
        async("pellion_open_session_window", {app(), built_pellion_runtime(), arg("sessionId", t())},
              pellion_open_session_window_command),

        // Overwatch, native lanes and voice.
        sync("append_overwatch_work_event", {arg("request", rec("AppendWorkEventRequest"))},
             append_overwatch_work_event_command),
        sync("delete_voice_model", {voice_state(), arg("input", rec(delete_voice_model_input))},
             delete_voice_model_command).in_lane(lane::voice).for_no_account(),
        sync("download_voice_model", {app(), voice_state(), arg("input", rec(download_voice_model_input))},
             download_voice_model_command).in_lane(lane::voice).takes_long().for_no_account(),
        sync_read("list_elevenlabs_voices", {voice_state()}, list_elevenlabs_voices_command)
            .in_lane(lane::voice).takes_long(),
        sync_read("list_voice_models", {voice_state()}, list_voice_models_command).in_lane(lane::voice),
        sync_read("read_native_lanes_snapshot", {}, read_native_lanes_snapshot_command)
            .in_lane(lane::native_lanes).takes_long(),
        sync_read("read_overwatch_observation_prompt", {arg("workId", t())}, read_overwatch_observation_prompt_command),
        sync_read("read_overwatch_work_snapshot", {arg("workId", t())}, read_overwatch_work_snapshot_command),
        sync_read("read_voice_runtime_status", {voice_state()}, read_voice_runtime_status_command)
            .in_lane(lane::voice).takes_long(),
        sync("run_overwatch_observation", {arg("workId", t())}, run_overwatch_observation_command),
        sync("synthesize_voice_audio", {voice_state(), arg("input", rec(voice_synthesis_input))},
             synthesize_voice_audio_command).in_lane(lane::voice).takes_long(),
        sync("transcribe_voice_audio", {voice_state(), arg("input", rec(voice_audio_input))},
             transcribe_voice_audio_command).in_lane(lane::voice).takes_long(),
        sync("update_native_lane_settings", {arg("input", rec("NativeLaneSettingsUpdate"))},
             update_native_lane_settings_command).in_lane(lane::native_lanes),
        sync("update_voice_settings", {voice_state(), arg("input", rec(update_voice_settings_input))},
             update_voice_settings_command).in_lane(lane::voice),

        // Agents, machines, dashboards and projects.
        sync("discover_agent_systems", {arg("machineId", t())}, discover_agent_systems_command)
            .in_lane(lane::machines).takes_long(),
        sync("discover_machine_dashboards", {arg("machineId", t())}, discover_machine_dashboards_command)
            .in_lane(lane::machines).takes_long(),
        sync("hide_dashboard_webview", {app()}, hide_dashboard_webview_command)
            .in_lane(lane::machines)
            .for_no_account(),
        sync_read("read_agent_file", {arg("agentId", t()), arg("path", t())}, read_agent_file_command)
            .in_lane(lane::machines),
        sync_read("read_agent_soul", {arg("agentId", t())}, read_agent_soul_command).in_lane(lane::machines),
        sync("resolve_dashboard_route",
             {arg("dashboardId", t()), arg("forceSessionTunnel", b_opt()), arg("grantTailscaleOperator", b_opt())},
             resolve_dashboard_route_command).in_lane(lane::machines).takes_long(),
        sync("run_agent_tool_preview", {arg("seatId", t()), arg("capabilityId", t())}, run_agent_tool_preview_command)
            .in_lane(lane::machines),
        sync("run_status_check", {arg("machineId", t())}, run_status_check_command)
            .in_lane(lane::machines).takes_long(),
        sync("save_agent", {arg("input", rec(agent_input))}, save_agent_command).in_lane(lane::machines),
        sync("save_agent_file", {arg("agentId", t()), arg("path", t()), arg("content", t())},
             save_agent_file_command).in_lane(lane::machines),
        sync("save_agent_soul", {arg("agentId", t()), arg("content", t())}, save_agent_soul_command)
            .in_lane(lane::machines),
        sync("save_agent_tool_policy",
             {arg("seatId", t()), arg("approvalMode", t()), arg("allowedCapabilityIds", kind::optional(texts()))},
             save_agent_tool_policy_command).in_lane(lane::machines),
        sync("save_dashboard", {arg("input", rec(dashboard_input))}, save_dashboard_command).in_lane(lane::machines),
        // The saved machines' list and its saves, in a lane of their own: the list, asked every
        // second while a screen lists them, never waits behind a check of a machine that does
        // not answer, and always comes after a save asked before it.
        sync("save_machine", {arg("input", rec(machine_input))}, save_machine_command).in_lane(lane::saved_machines),
        sync_read("read_saved_machines", {arg("since", t_opt())}, read_saved_machines_command)
            .opens(lane::saved_machines),
        sync("save_project", {arg("input", rec(project_input))}, save_project_command).in_lane(lane::machines),
        sync("send_agent_message", {arg("agentId", t()), arg("message", t()), arg("allowSudo", b_opt())},
             send_agent_message_command).in_lane(lane::machines).takes_long(),
        // The agent's row, not the memory store, is what it changes.
        sync("set_agent_memory_access",
             {arg("agentId", t()), arg("accessMode", t()), arg("scopes", kind::optional(texts()))},
             set_agent_memory_access_command).in_lane(lane::machines),
        async("open_dashboard_window", {app(), arg("url", t()), arg("title", t()), arg("dashboardId", t_opt())},
              open_dashboard_window_command).for_no_account(),
        async("mount_dashboard_webview",
              {app(), arg("url", t()), arg("title", t()), arg("dashboardId", t_opt()),
               arg("bounds", rec(dashboard_webview_bounds))},
              mount_dashboard_webview_command).for_no_account(),

        // Local network scan.
        sync("cancel_local_network_scan", {arg("scanId", t())}, cancel_local_network_scan_command)
            .for_no_account(),
        async("scan_local_network", {app(), arg("scanId", t())}, scan_local_network_command).for_no_account(),
    };
}

}  // namespace

namespace {

// The store a shared state opens for the call that takes it, none for the others.
// Every opening of the Quarn store proves it row by row (the scheduler's state opens
// it for a Quarn prompt's schedule and run); the memory store's reads walk the
// account's records.
std::string_view store_opened_by(const ParameterSpec& parameter) {
    // The state's type decides, not its key, so a Quarn state named quarn counts like one named
    // state. A parameter without a state type compares unequal to each type here and falls through
    // without a separate test. Both types lead to one lane, because two lanes would let a
    // scheduler call and a Quarn call use the same store at once.
    if (parameter.state_type == std::type_index(typeid(QuarnCommandState)) ||
        parameter.state_type == std::type_index(typeid(SchedulerWorkerState)))
        return lane::quarn;
    // A new shared state that opens a store needs a case in this function. Without one its rows
    // count as opening nothing, and synchronous rows without .takes_long() would do the store's
    // work on the calling thread.
    if (parameter.state_type == std::type_index(typeid(MemoryCommandState))) return lane::memory;
    // The empty view means that no store is opened, and the caller tests for it with empty().
    // Voice, Pellion and background companion states end here, as do arguments and the shell.
    return {};
}

// The one rule of where a call runs. A synchronous call that opens a store does
// work that grows with what the user keeps, so it never runs on the calling thread
// every screen's calls come through: it runs in its lane's order, the store's own
// unless its row names another.
void place_by_the_store_it_opens(CommandRow& row) {
    // The first parameter that opens a store wins, and a store the row already names is kept,
    // because row.store has to be empty for the assignment. For create_schedule the shell at 0
    // gives nothing and the scheduler state at 1 gives the Quarn store; the input after it cannot
    // change that.
    for (const auto& parameter : row.parameters)
        if (const auto store = store_opened_by(parameter); row.store.empty() && !store.empty()) row.store = store;
    // Three kinds of row keep their place: those that open no store, the asynchronous ones, and
    // those that wait for all lanes. The last must keep that order, since turning them into
    // ordinary long calls would let an account change run beside calls still using the account's
    // data. The store found above stays recorded on the row in either case.
    if (row.store.empty() || row.routing == CommandRouting::asynchronous || row.order == CommandOrder::after_lanes)
        return;
    // Set even when the row never said .takes_long(): opening a store is reason enough to leave
    // the calling thread. An order the row had until now, other than waiting for all lanes, is
    // overwritten.
    row.order = CommandOrder::long_running;
    // A lane named by the row is kept. read_quarn_memory takes the Quarn state, so its store is
    // Quarn, but its row names the memory lane and it runs there; save_quarn_skill names none and
    // gets the Quarn lane.
    if (row.lane.empty()) row.lane = row.store;
}

}  // namespace

// Placement runs here and not in the row builders, because only now are the calls chained on each
// row complete. Every table goes through it, including one made by with_body() from rows already
// placed. That is harmless, since a second pass finds store and lane filled in and sets the same
// order again.
CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
    // The rows are changed in place, through a reference. Iterating over copies would compile as
    // well and lose each lane that placement works out.
    for (auto& row : rows_) place_by_the_store_it_opens(row);
    // This has to follow the move into rows_, since the index stores addresses of the elements
    // there. Addresses into the vector that was passed in by a copying caller would belong to
    // other rows.
    index();
}

// Builds both lookup aids from rows_: the map from name to row, and a 64-bit mask of the name
// lengths in use. It has to run again whenever rows_ is copied, grows or is reordered, because the
// stored pointers would otherwise lead to old places.
void CommandTable::index() {
    // Clearing first makes the function repeatable: entries left from an earlier run would point
    // at rows that may have moved.
    by_name_.clear();
    // The mask is only ever added to below, so without this reset it would keep lengths that no
    // row has any more. find() would still answer correctly then, but compare text needlessly.
    known_lengths_ = 0;
    // The loop variable has to be a reference: the address taken below must be that of the element
    // in rows_, not of a copy that ends with each turn of the loop.
    for (const auto& row : rows_) {
        // emplace() leaves an existing entry alone, so if two rows had the same name the first
        // would answer and the second would never be found, without any error. Check that a name
        // is unused before adding a row.
        by_name_.emplace(row.name, &row);
        // Bit n stands for a name of n characters: plans_get sets bit 9, and
        // bind_existing_ombrel_pellion_conversation sets bit 41, which is why the shifted one has
        // to be 64 bits wide. Shifting by 64 or more is undefined, hence the test. Names of that
        // length are turned away by find(), so a command's name has to stay shorter.
        if (row.name.size() < 64) known_lengths_ |= std::uint64_t{1} << row.name.size();
    }
}

// The one shared table. The returned reference, and row pointers obtained through it, stay valid
// until the program's static objects are destroyed.
const CommandTable& CommandTable::standard() {
    // A local static is built once, on the first call, even when several threads arrive together.
    // The rows copy the readers and specs defined at the top of this file, so that first call must
    // not come from the initialiser of a global object in another source file, which might run
    // before them and find empty pointers.
    static const CommandTable table(standard_rows());
    return table;
}

// Returns the row with this name, or null when there is none, so callers have to test the result.
// The pointer leads into this table and ends with it, which matters for a short-lived table from
// with_body(). The length test also keeps the shift below 64 and so has to come first. A
// one-letter name fails at once, because bit 1 is not set in the standard table.
const CommandRow* CommandTable::find(std::string_view name) const {
    // A length no command has is unmatched without comparing text.
    if (name.size() >= 64 || !(known_lengths_ & (std::uint64_t{1} << name.size()))) return nullptr;
    // A matching length proves nothing yet: plans_got has nine characters like plans_get and
    // passes the mask, and only this lookup turns it away.
    auto found = by_name_.find(name);
    return found == by_name_.end() ? nullptr : found->second;
}

// Lists the rows built with one of the _read forms, in table order. The names are copied, so the
// list may outlive the table. It depends on the mark alone; a command that happens to change
// nothing but was built with sync() is not in it.
std::vector<std::string> CommandTable::read_only_names() const {
    std::vector<std::string> names;
    for (const auto& row : rows_)
        if (row.only_reads) names.push_back(row.name);
    return names;
}

// Lists the commands that count as writing the signed-in account's data, in table order. The
// decision is left to the row, so this list and any other use of works_on_account_data() agree.
// plans_save belongs in it, while apply_window_chrome does not because its row says
// .for_no_account().
std::vector<std::string> CommandTable::account_data_write_names() const {
    std::vector<std::string> names;
    for (const auto& row : rows_)
        if (row.works_on_account_data()) names.push_back(row.name);
    return names;
}

// Makes a second table in which one command has another body while its parameters, lane and order
// stay the same, so it is decoded and placed exactly as before. This table is not changed. A name
// that matches no row gives a plain copy and no error.
CommandTable CommandTable::with_body(std::string_view name, CommandBody body) const {
    // A full copy, since the rows of this table are const here and may be in use through pointers
    // that find() gave out.
    auto rows = rows_;
    // The loop does not stop at the first match, so the body is copied into the row and not moved;
    // after a move, a second match would receive an empty body.
    for (auto& row : rows)
        if (row.name == name) row.body = body;
    // Going through the constructor builds a new index over the new rows. Copying this table's
    // index instead would make the new table's find() return rows of this one, still with the old
    // body.
    return CommandTable(std::move(rows));
}

}  // namespace orvel
