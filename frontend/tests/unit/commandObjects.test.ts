import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { InvokeFn } from "../../src/shell/bridge/commandBridge";
import type { ShellIpc } from "../../src/shell/bridge/ipc";
import { createSystemCommands } from "../../src/shell/bridge/systemCommands";
import { createAccountCommands } from "../../src/shell/commands/accountCommands";
import { createAgentsMachinesCommands } from "../../src/shell/commands/agentsMachinesCommands";
import { createArtifactCommands, type ArtifactRecord } from "../../src/shell/commands/artifactCommands";
import { createBackgroundCommands } from "../../src/shell/commands/backgroundCommands";
import { createMaintenanceCommands } from "../../src/shell/commands/maintenanceCommands";
import { createMemoryCommands } from "../../src/shell/commands/memoryCommands";
import { createOmbrelMessagesCommands } from "../../src/shell/commands/ombrelMessagesCommands";
import { createOmbrelSyncCommands } from "../../src/shell/commands/ombrelSyncCommands";
import { createOverwatchCommands } from "../../src/shell/commands/overwatchCommands";
import { createPellionCommands } from "../../src/shell/commands/pellionCommands";
import { createPlanCommands, type Plan } from "../../src/shell/commands/planCommands";
import { createProviderCommands } from "../../src/shell/commands/providerCommands";
import { createQuarnCommands } from "../../src/shell/commands/quarnCommands";
import { createSchedulerCommands } from "../../src/shell/commands/schedulerCommands";
import { createTeamsCommands, type TeamTaskExecutionRequest } from "../../src/shell/commands/teamsCommands";
import { createUserProfileCommands } from "../../src/shell/commands/userProfileCommands";
import { createVaultCommands } from "../../src/shell/commands/vaultCommands";
import { createVoiceCommands } from "../../src/shell/commands/voiceCommands";
import { createWorkspaceCommands } from "../../src/shell/commands/workspaceCommands";
import { stubWindow } from "./fakeWindow";

// Every command the front end sends to the core, by its exact name.
const coreCommands = new Set([
  "accept_artifact_blob_manifest",
  "add_user_profile",
  "apply_window_chrome",
  "begin_artifact_file_import",
  "bind_existing_ombrel_pellion_conversation",
  "bootstrap_workspace",
  "read_saved_machines",
  "cancel_local_network_scan",
  "cancel_provider_oauth",
  "cancel_quarn_run",
  "cancel_schedule_run",
  "cancel_xai_device_authorization",
  "check_update_manifest",
  "claim_api_vault_legacy_entry",
  "clear_ombrel_peer_error",
  "commit_artifact_file_import",
  "complete_provider_oauth",
  "configure_ombrel_tailscale_serve",
  "create_api_vault_entry",
  "create_ombrel_pairing_session",
  "create_quarn_conversation",
  "create_schedule",
  "delete_api_vault_entry",
  "delete_quarn_mcp_server",
  "delete_quarn_skill",
  "delete_schedule",
  "delete_voice_model",
  "disconnect_provider",
  "discover_agent_systems",
  "discover_machine_dashboards",
  "dispatch_team_tasks",
  "download_voice_model",
  "execute_quarn_turn",
  "execute_team_task",
  "export_memory_node_backup",
  "export_ombrel_agent_context_folders",
  "export_quarn_skills",
  "finalize_artifact_blob",
  "finalize_artifact_file_import",
  "finalize_provider_oauth_callback",
  "force_repair_ombrel_pairing",
  "hide_dashboard_webview",
  "import_memory_node_backup",
  "import_ombrel_sync_payload",
  "import_quarn_skills",
  "install_update_from_manifest",
  "list_elevenlabs_voices",
  "list_node_agent_keys",
  "list_ombrel_pellion_conversations",
  "list_quarn_conversations",
  "list_quarn_models",
  "list_user_profiles",
  "list_voice_models",
  "lock_api_vault",
  "mint_node_agent_key",
  "mutate_artifact_record",
  "open_dashboard_window",
  "open_external_url",
  "open_local_path",
  "open_provider_oauth_authorization",
  "pair_ombrel_member",
  "pellion_attachment_preview",
  "pellion_cancel_background_job",
  "pellion_connect_runtime",
  "pellion_create_session",
  "pellion_delete_queued_turn",
  "pellion_delete_session",
  "pellion_discover_projects",
  "pellion_events",
  "pellion_interrupt",
  "pellion_list_background_jobs",
  "pellion_list_queued_turns",
  "pellion_list_sessions",
  "pellion_models",
  "pellion_native_runtime_options",
  "pellion_native_skills",
  "pellion_native_turn",
  "pellion_open_session_window",
  "pellion_prepare_attachments",
  "pellion_rename_session",
  "pellion_runtime_hosts",
  "pellion_send_turn",
  "pellion_set_model",
  "pellion_set_model_policy",
  "pellion_set_session_archived",
  "pellion_stage_attachment_chunk",
  "pellion_status",
  "pellion_steer_queued_turn",
  "pellion_submit_turn",
  "pellion_submit_work_order",
  "pellion_system_headroom",
  "pellion_transcript_page",
  "pellion_update_native_skill",
  "pellion_update_queued_turn",
  "pellion_usage",
  "plans_delete",
  "plans_list",
  "plans_mark_picked_up",
  "plans_save",
  "poll_provider_oauth_callback",
  "poll_xai_device_authorization",
  "put_artifact_blob_chunk",
  "put_artifact_file_import_chunk",
  "query_memory_records",
  "queue_ombrel_messages_outbound",
  "read_agent_file",
  "read_api_vault",
  "read_api_vault_lock_state",
  "read_artifact_record",
  "read_artifact_snapshot",
  "read_artifact_workspace_file",
  "read_background_companion_status",
  "read_continuity_avatar_asset",
  "read_identity_documents",
  "read_memory_node_graph",
  "read_native_lanes_snapshot",
  "read_ombrel_export_status",
  "read_ombrel_member_export_selection",
  "read_ombrel_messages_conversation",
  "read_ombrel_messages_snapshot",
  "read_ombrel_pairing_device_state",
  "read_ombrel_pairing_session",
  "read_ombrel_sync_events",
  "read_ombrel_sync_readiness",
  "read_ombrel_sync_state_summary",
  "read_quarn_conversation",
  "read_quarn_run_progress",
  "read_quarn_runtime_snapshot",
  "read_scheduler_snapshot",
  "read_teams_state",
  "read_voice_runtime_status",
  "read_workspace_repair_status",
  "reconnect_account",
  "refresh_ombrel_pairing_session",
  "refresh_provider_recovery_state",
  "refresh_quarn_mcp_server",
  "regenerate_node_agent_key",
  "remove_user_profile",
  "reset_ombrel_continuity_stream_baseline",
  "resolve_artifact_conflict",
  "resolve_dashboard_route",
  "resolve_quarn_tool_approval",
  "restart_app",
  "restore_memory_profile_fact",
  "retry_api_vault_cleanup",
  "retry_ombrel_messages_outbox",
  "retry_quarn_run",
  "retry_schedule_run",
  "reveal_api_vault_entry",
  "revoke_node_agent_key",
  "revoke_ombrel_trusted_device",
  "run_schedule_now",
  "run_status_check",
  "save_agent",
  "save_agent_file",
  "save_dashboard",
  "save_machine",
  "save_project",
  "save_provider_setup",
  "save_quarn_mcp_server",
  "save_quarn_skill",
  "save_teams_state",
  "scan_local_network",
  "select_api_vault_entry",
  "send_agent_message",
  "set_quarn_tool_permission",
  "set_schedule_state",
  "sign_in_account",
  "sign_out_account",
  "skip_provider_setup",
  "start_fresh_app",
  "start_xai_device_authorization",
  "suppress_memory_profile_fact",
  "switch_user_profile",
  "synthesize_voice_audio",
  "tombstone_artifact_and_queue",
  "transcribe_voice_audio",
  "trigger_ombrel_sync_now",
  "unbind_ombrel_pellion_conversation",
  "unlock_api_vault",
  "unpair_ombrel_member",
  "update_api_vault_entry",
  "update_background_companion_settings",
  "update_native_lane_settings",
  "update_quarn_identity",
  "update_quarn_runtime_settings",
  "update_schedule",
  "update_voice_settings",
  "verify_api_vault_entry",
  "verify_quarn_provider",
  "wipe_everything",
  "write_artifact_record",
  "write_artifact_workspace_file",
  "write_quarn_document",
  "write_user_profile_fact",
]);

interface Sent {
  command: string;
  args: Record<string, unknown> | undefined;
}

function fakeBridge() {
  const sent: Sent[] = [];
  const invoke = (async (command: string, args?: Record<string, unknown>) => {
    sent.push({ command, args });
    return {};
  }) as InvokeFn;
  return { invoke, sent };
}

function buildAll(invoke: InvokeFn) {
  return {
    workspace: createWorkspaceCommands(invoke),
    system: createSystemCommands(invoke),
    account: createAccountCommands(invoke),
    background: createBackgroundCommands(invoke),
    providers: createProviderCommands(invoke),
    quarn: createQuarnCommands(invoke),
    overwatch: createOverwatchCommands(invoke),
    memory: createMemoryCommands(invoke),
    pellion: createPellionCommands(invoke),
    ombrelSync: createOmbrelSyncCommands(invoke),
    ombrelMessages: createOmbrelMessagesCommands(invoke),
    artifacts: createArtifactCommands(invoke),
    vault: createVaultCommands(invoke),
    teams: createTeamsCommands(invoke),
    scheduler: createSchedulerCommands(invoke),
    voice: createVoiceCommands(invoke),
    agentsMachines: createAgentsMachinesCommands(invoke),
    plans: createPlanCommands(invoke),
    userProfiles: createUserProfileCommands(invoke),
    maintenance: createMaintenanceCommands(invoke),
  };
}
type All = ReturnType<typeof buildAll>;

// The keys sent, with the keys of a wrapped document one level down ("input.title").
function sentKeys(args: Record<string, unknown> | undefined): string {
  if (!args) return "";
  const keys: string[] = [];
  for (const [key, value] of Object.entries(args)) {
    if (["input", "request", "mutation"].includes(key) && value && typeof value === "object" && !Array.isArray(value)) {
      for (const inner of Object.keys(value)) keys.push(`${key}.${inner}`);
    } else keys.push(key);
  }
  return keys.sort().join(" ");
}

function expectedKeys(keys: string): string {
  return keys.split(/\s+/).filter(Boolean).sort().join(" ");
}

const binding = { expectedAccountRef: "account.4", expectedAuthorityRevision: 2 };
const target = { requestId: "request.vault.verify.ab12", entryId: "e1", expectedRevision: 3 };
const keyTarget = { requestId: "r", keyId: "k1", expectedRevision: 1 };
const scope = { accountRef: "account.4", authorityRevision: 2, blobId: "b1", artifactId: "a1" };
const manifest = { blobId: "b1", sha256: "00", byteLength: 3, chunkSize: 1048576, chunkHashes: ["00"], fileName: "a.txt", mediaType: "text/plain" };
const mutation = { record: {} as ArtifactRecord, expectedRevision: 1, expectedContentHash: "h" };
const schedule = { title: "t", capability: "quarn", conversationId: null, prompt: null, rrule: "FREQ=DAILY", timeZone: "UTC", enabled: true };
const task: TeamTaskExecutionRequest = {
  teamId: "t", agentId: "a", taskId: "k", taskTitle: "T", runtimeId: "r", runtimeKind: "codex", runtimeLabel: "Codex",
  modelId: "m", roleContract: { roleId: "r", title: "T", mission: "m", allowedActions: [], requiredProof: ["p"] },
  instruction: "i", workingDirectory: "/w", sshHost: "h",
};
const plan: Plan = { id: "p", title: "t", body: "b", status: "ready", createdAt: 1, updatedAt: 2 };
const quarnSettings = {
  model: "m", iterationLimit: 1, runTimeoutSeconds: 1, toolConcurrency: 1, toolBatchLimit: 1, providerTimeoutSeconds: 1,
  toolTimeoutSeconds: 1, contextRecentIterations: 1, mutatingApprovalMode: "ask", allowCustomModel: false,
};
const bindingKeys = "input.expectedAccountRef input.expectedAuthorityRevision";

// One row per command: the call, the command name and the argument keys it must send.
const rows: [string, (c: All) => Promise<unknown>, string][] = [
  ["apply_window_chrome", (c) => c.workspace.applyWindowChrome("#000", "#fff"), "captionColor textColor"],
  ["bootstrap_workspace", (c) => c.workspace.bootstrapWorkspace(), ""],
  ["reset_browser_preview", (c) => c.workspace.resetBrowserPreview(), ""],
  ["sign_in_account", (c) => c.workspace.signInAccount("h", "p"), "input.handle input.password"],
  ["sign_out_account", (c) => c.workspace.signOutAccount(), ""],
  ["read_ombrel_messages_snapshot", (c) => c.workspace.readOmbrelMessagesSnapshot(), ""],
  ["read_workspace_repair_status", (c) => c.workspace.readWorkspaceRepairStatus(), ""],
  ["open_external_url", (c) => c.system.openExternalUrl("https://example.org"), "url"],
  ["pellion_open_session_window", (c) => c.system.openPellionSessionWindow("s"), "sessionId"],
  ["open_dashboard_window", (c) => c.system.openDashboardWindow("https://d", "D", "d1"), "dashboardId title url"],
  ["hide_dashboard_webview", (c) => c.system.hideDashboardWebview(), ""],
  ["open_local_path", (c) => c.system.openLocalPath("/tmp"), "path"],
  ["restart_app", (c) => c.system.restartApp(), ""],
  ["start_fresh_app", (c) => c.system.startFreshApp({ confirm: "RESET", clearQuarn: true, clearMemory: false }), "input.clearMemory input.clearQuarn input.confirm"],
  ["wipe_everything", (c) => c.system.wipeEverything({ confirm: "WIPE" }), "input.confirm"],
  ["reconnect_account", (c) => c.account.reconnectAccount(), ""],
  ["read_background_companion_status", (c) => c.background.readBackgroundCompanionStatus(), ""],
  ["update_background_companion_settings", (c) => c.background.updateBackgroundCompanionSettings({ closeToTray: true, launchAtLogin: false, notificationsEnabled: true }),
    "input.closeToTray input.launchAtLogin input.notificationsEnabled"],
  ["save_provider_setup", (c) => c.providers.saveProviderSetup({ provider: "openai", method: "api_key", apiKey: "k", label: "l" }), "input.apiKey input.label input.method input.provider"],
  ["skip_provider_setup", (c) => c.providers.skipProviderSetup(), ""],
  ["disconnect_provider", (c) => c.providers.disconnectProvider(), ""],
  ["refresh_provider_recovery_state", (c) => c.providers.refreshProviderRecoveryState(), ""],
  ["verify_quarn_provider", (c) => c.providers.verifyQuarnProvider(), ""],
  ["open_provider_oauth_authorization", (c) => c.providers.openProviderOAuthAuthorization(), ""],
  ["poll_provider_oauth_callback", (c) => c.providers.pollProviderOAuthCallback(), ""],
  ["finalize_provider_oauth_callback", (c) => c.providers.finalizeProviderOAuthCallback(), ""],
  ["complete_provider_oauth", (c) => c.providers.completeProviderOAuth("code"), "input.codeOrCallback"],
  ["cancel_provider_oauth", (c) => c.providers.cancelProviderOAuth(), ""],
  ["start_xai_device_authorization", (c) => c.providers.startXaiDeviceAuthorization(), ""],
  ["poll_xai_device_authorization", (c) => c.providers.pollXaiDeviceAuthorization(), ""],
  ["cancel_xai_device_authorization", (c) => c.providers.cancelXaiDeviceAuthorization("a1"), "input.attemptId"],
  ["read_quarn_runtime_snapshot", (c) => c.quarn.readQuarnRuntimeSnapshot(), ""],
  ["list_quarn_models", (c) => c.quarn.listQuarnModels(), ""],
  ["update_quarn_identity", (c) => c.quarn.updateQuarnIdentity({ displayName: "Q", avatarUri: "", voice: "v", personality: "p" }),
    "input.avatarUri input.displayName input.personality input.voice"],
  ["update_quarn_runtime_settings", (c) => c.quarn.updateQuarnRuntimeSettings(quarnSettings),
    "input.allowCustomModel input.contextRecentIterations input.iterationLimit input.model input.mutatingApprovalMode input.providerTimeoutSeconds input.runTimeoutSeconds input.toolBatchLimit input.toolConcurrency input.toolTimeoutSeconds"],
  ["set_quarn_tool_permission", (c) => c.quarn.setQuarnToolPermission({ toolId: "t", enabled: true, approvalMode: "ask" }), "input.approvalMode input.enabled input.toolId"],
  ["save_quarn_mcp_server", (c) => c.quarn.saveQuarnMcpServer({ name: "n", transport: "stdio", command: "c", args: [], env: {}, preserveEnvKeys: [], enabled: true }),
    "input.args input.command input.enabled input.env input.name input.preserveEnvKeys input.transport"],
  ["refresh_quarn_mcp_server", (c) => c.quarn.refreshQuarnMcpServer("s"), "serverId"],
  ["delete_quarn_mcp_server", (c) => c.quarn.deleteQuarnMcpServer("s"), "serverId"],
  ["save_quarn_skill", (c) => c.quarn.saveQuarnSkill({ name: "n", triggerDescription: "t", markdown: "m", toolAllowlist: [], enabled: true }),
    "input.enabled input.markdown input.name input.toolAllowlist input.triggerDescription"],
  ["delete_quarn_skill", (c) => c.quarn.deleteQuarnSkill("k"), "skillId"],
  ["export_quarn_skills", (c) => c.quarn.exportQuarnSkills(), ""],
  ["import_quarn_skills", (c) => c.quarn.importQuarnSkills("{}"), "payload"],
  ["create_quarn_conversation", (c) => c.quarn.createQuarnConversation("t"), "input.title"],
  ["read_quarn_conversation", (c) => c.quarn.readQuarnConversation("c"), "conversationId"],
  ["list_quarn_conversations", (c) => c.quarn.listQuarnConversations("cursor", 200), "cursor limit"],
  ["read_quarn_run_progress", (c) => c.quarn.readQuarnRunProgress("r", "m"), "afterMessageId runId"],
  ["execute_quarn_turn", (c) => c.quarn.executeQuarnTurn({ conversationId: "c", content: "x", requestId: "quarn.request.1", allowMemoryRead: true }),
    "input.allowMemoryRead input.content input.conversationId input.requestId"],
  ["cancel_quarn_run", (c) => c.quarn.cancelQuarnRun("r"), "runId"],
  ["retry_quarn_run", (c) => c.quarn.retryQuarnRun("r"), "runId"],
  ["resolve_quarn_tool_approval", (c) => c.quarn.resolveQuarnToolApproval("a", true), "input.approvalId input.approve"],
  ["read_identity_documents", (c) => c.quarn.readIdentityDocuments(), ""],
  ["write_quarn_document", (c) => c.quarn.writeQuarnDocument("m", 1), "mutation.expectedRevision mutation.markdown"],
  ["write_user_profile_fact", (c) => c.quarn.writeUserProfileFact("k", "v", 0), "mutation.expectedRevision mutation.key mutation.value"],
  ["read_native_lanes_snapshot", (c) => c.overwatch.readNativeLanesSnapshot(), ""],
  ["update_native_lane_settings", (c) => c.overwatch.updateNativeLaneSettings({ lane: "overwatch", providerId: "inherit", modelId: "" }),
    "input.lane input.modelId input.providerId"],
  ["read_memory_node_graph", (c) => c.memory.readMemoryNodeGraph(), ""],
  ["query_memory_records", (c) => c.memory.queryMemoryRecords({ query: "garage", memoryClass: "all", offset: 8, limit: 50 }),
    "request.limit request.memoryClass request.offset request.query"],
  ["suppress_memory_profile_fact", (c) => c.memory.suppressMemoryProfileFact("k"), "request.key request.reason"],
  ["restore_memory_profile_fact", (c) => c.memory.restoreMemoryProfileFact("k"), "request.key request.reason"],
  ["export_memory_node_backup", (c) => c.memory.exportMemoryNodeBackup("/b.json", "0.2.7"), "appVersion path"],
  ["import_memory_node_backup", (c) => c.memory.importMemoryNodeBackup("/b.json"), "path"],
  ["pellion_status", (c) => c.pellion.status(), ""],
  ["pellion_models", (c) => c.pellion.models(), ""],
  ["pellion_usage", (c) => c.pellion.usage(), ""],
  ["pellion_system_headroom", (c) => c.pellion.systemHeadroom(), ""],
  ["pellion_connect_runtime", (c) => c.pellion.connectRuntime("codex"), "runtimeId"],
  ["pellion_runtime_hosts", (c) => c.pellion.runtimeHosts([{ id: "m", label: "M", sshHost: "h" }], true), "force machines"],
  ["pellion_set_model", (c) => c.pellion.setModel("m", "s"), "modelId sessionId"],
  ["pellion_set_model_policy", (c) => c.pellion.setModelPolicy("s", "fixed"), "policy sessionId"],
  ["pellion_native_runtime_options", (c) => c.pellion.nativeRuntimeOptions(), ""],
  ["pellion_native_skills", (c) => c.pellion.nativeSkills(), ""],
  ["pellion_update_native_skill", (c) => c.pellion.updateNativeSkill("k", "m", "h"), "baseHash markdown skillId"],
  ["pellion_native_turn", (c) => c.pellion.nativeTurn({ conversationId: "c", messages: [{ role: "user", content: "x" }], runtimeId: "provider", modelId: "m" }),
    "conversationId messages modelId runtimeId"],
  ["pellion_list_sessions", (c) => c.pellion.listSessions(), ""],
  ["pellion_create_session", (c) => c.pellion.createSession({ projectPath: "/p", sourceHost: "h", localPath: "/l", title: "t" }), "localPath projectPath sourceHost title"],
  ["pellion_rename_session", (c) => c.pellion.renameSession("s", "t"), "sessionId title"],
  ["pellion_set_session_archived", (c) => c.pellion.setSessionArchived("s", true), "archived sessionId"],
  ["pellion_delete_session", (c) => c.pellion.deleteSession("s"), "sessionId"],
  ["pellion_discover_projects", (c) => c.pellion.discoverProjects("h"), "sourceHost"],
  ["pellion_events", (c) => c.pellion.events("s", 4), "afterSeq sessionId"],
  ["pellion_transcript_page", (c) => c.pellion.transcriptPage("s", 9), "beforeSeq sessionId"],
  ["pellion_send_turn", (c) => c.pellion.sendTurn("s", "x"), "attachments sessionId text"],
  ["pellion_submit_turn", (c) => c.pellion.submitTurn("s", "x", [], "queue", "r"), "attachments disposition requestId sessionId text"],
  ["pellion_submit_work_order", (c) => c.pellion.submitWorkOrder("s", "i", "r"), "attachments instruction mode requestId sessionId"],
  ["pellion_interrupt", (c) => c.pellion.interrupt("s"), "sessionId"],
  ["pellion_list_queued_turns", (c) => c.pellion.listQueuedTurns("s"), "sessionId"],
  ["pellion_update_queued_turn", (c) => c.pellion.updateQueuedTurn("s", "r", "x"), "requestId sessionId text"],
  ["pellion_delete_queued_turn", (c) => c.pellion.deleteQueuedTurn("s", "r"), "requestId sessionId"],
  ["pellion_steer_queued_turn", (c) => c.pellion.steerQueuedTurn("s", "r"), "requestId sessionId"],
  ["pellion_list_background_jobs", (c) => c.pellion.listBackgroundJobs("s"), "sessionId"],
  ["pellion_cancel_background_job", (c) => c.pellion.cancelBackgroundJob("s", "j"), "jobId sessionId"],
  ["pellion_prepare_attachments", (c) => c.pellion.prepareAttachments(["/a"]), "paths"],
  ["pellion_attachment_preview", (c) => c.pellion.attachmentPreview("/a.png"), "path"],
  ["pellion_stage_attachment_chunk", (c) => c.pellion.stageAttachmentChunk({ uploadId: "u", name: "a", mediaType: "text/plain", offset: 0, bytes: [1], done: true }),
    "bytes done mediaType name offset uploadId"],
  ["create_ombrel_pairing_session", (c) => c.ombrelSync.createOmbrelPairingSession(), ""],
  ["read_ombrel_pairing_session", (c) => c.ombrelSync.readOmbrelPairingSession(), ""],
  ["refresh_ombrel_pairing_session", (c) => c.ombrelSync.refreshOmbrelPairingSession(), ""],
  ["read_ombrel_pairing_device_state", (c) => c.ombrelSync.readOmbrelPairingDeviceState(), ""],
  ["pair_ombrel_member", (c) => c.ombrelSync.pairOmbrelMember("m"), "memberId"],
  ["read_ombrel_member_export_selection", (c) => c.ombrelSync.readOmbrelMemberExportSelection(), ""],
  ["unpair_ombrel_member", (c) => c.ombrelSync.unpairOmbrelMember("m"), "memberId"],
  ["configure_ombrel_tailscale_serve", (c) => c.ombrelSync.configureOmbrelTailscaleServe(), ""],
  ["clear_ombrel_peer_error", (c) => c.ombrelSync.clearOmbrelPeerError(), ""],
  ["read_ombrel_sync_state_summary", (c) => c.ombrelSync.readOmbrelSyncStateSummary(), ""],
  ["read_ombrel_sync_events", (c) => c.ombrelSync.readOmbrelSyncEvents(), ""],
  ["read_ombrel_sync_readiness", (c) => c.ombrelSync.readOmbrelSyncReadiness(), ""],
  ["trigger_ombrel_sync_now", (c) => c.ombrelSync.triggerOmbrelSyncNow(), ""],
  ["import_ombrel_sync_payload", (c) => c.ombrelSync.importOmbrelSyncPayload({}), "payload"],
  ["reset_ombrel_continuity_stream_baseline", (c) => c.ombrelSync.resetOmbrelContinuityStreamBaseline("st", "RESET"), "input.confirm input.streamId"],
  ["revoke_ombrel_trusted_device", (c) => c.ombrelSync.revokeOmbrelTrustedDevice("d"), "deviceId"],
  ["force_repair_ombrel_pairing", (c) => c.ombrelSync.forceRepairOmbrelPairing("d", "RESET"), "input.confirm input.deviceId"],
  ["export_ombrel_agent_context_folders", (c) => c.ombrelSync.exportOmbrelAgentContextFolders(), ""],
  ["read_ombrel_export_status", (c) => c.ombrelSync.readOmbrelExportStatus(), ""],
  ["read_ombrel_messages_snapshot", (c) => c.ombrelMessages.readOmbrelMessagesSnapshot(), ""],
  ["read_ombrel_messages_conversation", (c) => c.ombrelMessages.readOmbrelMessagesConversation("c"), "conversationId"],
  ["queue_ombrel_messages_outbound", (c) => c.ombrelMessages.queueOmbrelMessagesOutbound({ conversationId: "c", streamId: "s", text: "x", idempotencyKey: "k", format: "plain" }),
    "input.conversationId input.format input.idempotencyKey input.streamId input.text"],
  ["retry_ombrel_messages_outbox", (c) => c.ombrelMessages.retryOmbrelMessagesOutbox("e"), "eventId"],
  ["read_continuity_avatar_asset", (c) => c.ombrelMessages.readContinuityAvatarAsset("avatar.0123456789ab"), "reference"],
  ["list_ombrel_pellion_conversations", (c) => c.ombrelMessages.listOmbrelPellionConversations(), ""],
  ["bind_existing_ombrel_pellion_conversation", (c) => c.ombrelMessages.bindExistingOmbrelPellionConversation("c", "s"), "conversationId sessionId"],
  ["unbind_ombrel_pellion_conversation", (c) => c.ombrelMessages.unbindOmbrelPellionConversation("c", "s"), "conversationId sessionId"],
  ["read_artifact_snapshot", (c) => c.artifacts.readArtifactSnapshot(), ""],
  ["read_artifact_snapshot", (c) => c.artifacts.readArtifactSnapshot({ offset: 50, limit: 50 }), "page"],
  ["read_artifact_record", (c) => c.artifacts.readArtifactRecord("a"), "artifactId"],
  ["write_artifact_record", (c) => c.artifacts.writeArtifactRecord({ record: {} }), "request.record"],
  ["mutate_artifact_record", (c) => c.artifacts.mutateArtifactRecord(mutation), "request.expectedContentHash request.expectedRevision request.record"],
  ["resolve_artifact_conflict", (c) => c.artifacts.resolveArtifactConflict("x", "keepCurrent"), "input.conflictId input.resolution"],
  ["tombstone_artifact_and_queue", (c) => c.artifacts.tombstoneArtifactAndQueue("a", 2), "artifactId expectedRevision"],
  ["begin_artifact_file_import", (c) => c.artifacts.beginArtifactFileImport(manifest, "a1"), "artifactId manifest"],
  ["put_artifact_file_import_chunk", (c) => c.artifacts.putArtifactFileImportChunk(scope, 0, [1, 2]), "bytes index scope"],
  ["commit_artifact_file_import", (c) => c.artifacts.commitArtifactFileImport(scope, mutation), "request.expectedContentHash request.expectedRevision request.record scope"],
  ["finalize_artifact_file_import", (c) => c.artifacts.finalizeArtifactFileImport(scope), "scope"],
  ["accept_artifact_blob_manifest", (c) => c.artifacts.acceptArtifactBlobManifest(manifest), "manifest"],
  ["put_artifact_blob_chunk", (c) => c.artifacts.putArtifactBlobChunk("b1", 0, [1]), "blobId bytes index"],
  ["finalize_artifact_blob", (c) => c.artifacts.finalizeArtifactBlob("b1"), "blobId"],
  ["read_artifact_workspace_file", (c) => c.artifacts.readArtifactWorkspaceFile("notes/a.txt"), "relativePath"],
  ["write_artifact_workspace_file", (c) => c.artifacts.writeArtifactWorkspaceFile("notes/a.txt", [104, 105], null), "bytes expectedHash relativePath"],
  ["read_api_vault_lock_state", (c) => c.vault.readApiVaultLockState(binding), bindingKeys],
  ["unlock_api_vault", (c) => c.vault.unlockApiVault(binding), bindingKeys],
  ["lock_api_vault", (c) => c.vault.lockApiVault(binding), bindingKeys],
  ["reveal_api_vault_entry", (c) => c.vault.revealApiVaultEntry(binding, "e1"), `${bindingKeys} input.entryId`],
  ["read_api_vault", (c) => c.vault.readApiVault(binding), bindingKeys],
  ["create_api_vault_entry", (c) => c.vault.createApiVaultEntry(binding, { requestId: "r", provider: null, friendlyLabel: "f", secret: "s", priority: 10, isDefault: false, syncPolicy: "desktop-only" }),
    `${bindingKeys} input.friendlyLabel input.isDefault input.priority input.provider input.requestId input.secret input.syncPolicy`],
  ["update_api_vault_entry", (c) => c.vault.updateApiVaultEntry(binding, { ...target, friendlyLabel: "f", priority: 1, isDefault: true, syncPolicy: "desktop-only" }),
    `${bindingKeys} input.entryId input.expectedRevision input.friendlyLabel input.isDefault input.priority input.requestId input.syncPolicy`],
  ["verify_api_vault_entry", (c) => c.vault.verifyApiVaultEntry(binding, target), `${bindingKeys} input.entryId input.expectedRevision input.requestId`],
  ["select_api_vault_entry", (c) => c.vault.selectApiVaultEntry(binding, target), `${bindingKeys} input.entryId input.expectedRevision input.requestId`],
  ["delete_api_vault_entry", (c) => c.vault.deleteApiVaultEntry(binding, target), `${bindingKeys} input.entryId input.expectedRevision input.requestId`],
  ["retry_api_vault_cleanup", (c) => c.vault.retryApiVaultCleanup(binding, "r", "e1"), `${bindingKeys} input.entryId input.requestId`],
  ["claim_api_vault_legacy_entry", (c) => c.vault.claimApiVaultLegacyEntry(binding, { requestId: "r", quarantineId: "q", userConfirmed: true, friendlyLabel: "Imported X", priority: 20, isDefault: true, syncPolicy: "desktop-only" }),
    `${bindingKeys} input.friendlyLabel input.isDefault input.priority input.quarantineId input.requestId input.syncPolicy input.userConfirmed`],
  ["list_node_agent_keys", (c) => c.vault.listNodeAgentKeys(binding, "r"), `${bindingKeys} input.requestId`],
  ["mint_node_agent_key", (c) => c.vault.mintNodeAgentKey(binding, "r", "a", "l", ["node:read"]), `${bindingKeys} input.agentId input.label input.requestId input.scopes`],
  ["regenerate_node_agent_key", (c) => c.vault.regenerateNodeAgentKey(binding, keyTarget), `${bindingKeys} input.expectedRevision input.keyId input.requestId`],
  ["revoke_node_agent_key", (c) => c.vault.revokeNodeAgentKey(binding, keyTarget), `${bindingKeys} input.expectedRevision input.keyId input.requestId`],
  ["read_teams_state", (c) => c.teams.readTeamsState(), ""],
  ["save_teams_state", (c) => c.teams.saveTeamsState({ schemaVersion: 1, teams: [] }), "state"],
  ["dispatch_team_tasks", (c) => c.teams.dispatchTeamTasks([task]), "requests"],
  ["execute_team_task", (c) => c.teams.executeTeamTask(task), `request.${Object.keys(task).join(" request.")}`],
  ["read_scheduler_snapshot", (c) => c.scheduler.readSchedulerSnapshot(), ""],
  ["create_schedule", (c) => c.scheduler.createSchedule(schedule), "input.capability input.conversationId input.enabled input.prompt input.rrule input.timeZone input.title"],
  ["update_schedule", (c) => c.scheduler.updateSchedule({ ...schedule, scheduleId: "s" }),
    "input.capability input.conversationId input.enabled input.prompt input.rrule input.scheduleId input.timeZone input.title"],
  ["set_schedule_state", (c) => c.scheduler.setScheduleState("s", false), "input.enabled input.scheduleId"],
  ["delete_schedule", (c) => c.scheduler.deleteSchedule("s"), "scheduleId"],
  ["run_schedule_now", (c) => c.scheduler.runScheduleNow("s", "k"), "input.idempotencyKey input.scheduleId"],
  ["cancel_schedule_run", (c) => c.scheduler.cancelScheduleRun("r"), "input.runId"],
  ["retry_schedule_run", (c) => c.scheduler.retryScheduleRun("r"), "input.runId"],
  ["read_voice_runtime_status", (c) => c.voice.readVoiceRuntimeStatus(), ""],
  ["update_voice_settings", (c) => c.voice.updateVoiceSettings({ voiceId: "v", ttsProvider: "systemLocal" }), "input.ttsProvider input.voiceId"],
  ["list_elevenlabs_voices", (c) => c.voice.listElevenlabsVoices(), ""],
  ["list_voice_models", (c) => c.voice.listVoiceModels(), ""],
  ["download_voice_model", (c) => c.voice.downloadVoiceModel("m"), "input.modelId"],
  ["delete_voice_model", (c) => c.voice.deleteVoiceModel("m"), "input.modelId"],
  ["synthesize_voice_audio", (c) => c.voice.synthesizeVoiceAudio("x", "finalReply"), "input.contentKind input.text"],
  ["transcribe_voice_audio", (c) => c.voice.transcribeVoiceAudio([1, 2], "audio/webm", true), "input.audioBytes input.localOnly input.mimeType"],
  ["save_agent", (c) => c.agentsMachines.saveAgent({ name: "n", runtime: "r", hostId: "h", role: "x", risk: "low" }), "input.hostId input.name input.risk input.role input.runtime"],
  ["read_agent_file", (c) => c.agentsMachines.readAgentFile("a", "SOUL.md"), "agentId path"],
  ["save_agent_file", (c) => c.agentsMachines.saveAgentFile("a", "SOUL.md", "x"), "agentId content path"],
  ["send_agent_message", (c) => c.agentsMachines.sendAgentMessage("a", "hi", false), "agentId allowSudo message"],
  ["read_saved_machines", (c) => c.agentsMachines.readSavedMachines("r1"), "since"],
  ["save_machine", (c) => c.agentsMachines.saveMachine({ name: "n", role: "r", os: "linux", connectionMode: "ssh", sshHost: "h", tags: [] }), "input.connectionMode input.name input.os input.role input.sshHost input.tags"],
  ["run_status_check", (c) => c.agentsMachines.runStatusCheck("m"), "machineId"],
  ["discover_agent_systems", (c) => c.agentsMachines.discoverAgentSystems("m"), "machineId"],
  ["discover_machine_dashboards", (c) => c.agentsMachines.discoverMachineDashboards("m"), "machineId"],
  ["save_dashboard", (c) => c.agentsMachines.saveDashboard({ name: "n", url: "https://d" }), "input.name input.url"],
  ["resolve_dashboard_route", (c) => c.agentsMachines.resolveDashboardRoute("d", false, true), "dashboardId forceSessionTunnel grantTailscaleOperator"],
  ["save_project", (c) => c.agentsMachines.saveProject({ name: "n", sourcePath: "/p" }), "input.name input.sourcePath"],
  ["scan_local_network", (c) => c.agentsMachines.scanLocalNetwork("network-scan-1"), "scanId"],
  ["cancel_local_network_scan", (c) => c.agentsMachines.cancelLocalNetworkScan("network-scan-1"), "scanId"],
  ["plans_list", (c) => c.plans.listPlans(), ""],
  ["plans_save", (c) => c.plans.savePlan(plan), "plan"],
  ["plans_delete", (c) => c.plans.deletePlan("p"), "planId"],
  ["plans_mark_picked_up", (c) => c.plans.markPlanPickedUp("p", "s"), "codingSessionId planId"],
  ["list_user_profiles", (c) => c.userProfiles.listUserProfiles(), ""],
  ["add_user_profile", (c) => c.userProfiles.addUserProfile(), ""],
  ["switch_user_profile", (c) => c.userProfiles.switchUserProfile("p"), "profileId"],
  ["remove_user_profile", (c) => c.userProfiles.removeUserProfile("p", "REMOVE"), "input.confirm input.profileId"],
  ["check_update_manifest", (c) => c.maintenance.checkUpdateManifest("https://u"), "url"],
  ["install_update_from_manifest", (c) => c.maintenance.installUpdateFromManifest("https://u"), "url"],
  ["start_fresh_app", (c) => c.maintenance.startFreshApp({ confirm: "RESET", clearQuarn: false, clearMemory: true }), "input.clearMemory input.clearQuarn input.confirm"],
  ["wipe_everything", (c) => c.maintenance.wipeEverything({ confirm: "WIPE" }), "input.confirm"],
];

// Commands the front end sends that only the browser preview answers.
const previewCommands = new Set(["reset_browser_preview"]);

let bridge: ReturnType<typeof fakeBridge>;
let commands: All;

beforeEach(() => {
  // The window and system wrappers call the bridge only inside the shell.
  const ipc: ShellIpc = { invoke: async () => ({}), registerCallback: () => 1, unregisterCallback: () => undefined };
  stubWindow(ipc);
  bridge = fakeBridge();
  commands = buildAll(bridge.invoke);
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("command objects", () => {
  it.each(rows)("%s is sent with its argument keys", async (command, call, keys) => {
    await call(commands);
    expect(bridge.sent).toHaveLength(1);
    expect(bridge.sent[0].command).toBe(command);
    expect(sentKeys(bridge.sent[0].args)).toBe(expectedKeys(keys));
  });

  it("name only commands the core knows and cover every one of them", () => {
    const named = rows.map(([command]) => command);
    expect(named.filter((command) => !coreCommands.has(command) && !previewCommands.has(command))).toEqual([]);
    expect([...coreCommands].filter((command) => !named.includes(command))).toEqual([]);
  });

  it("have a table row for every method of every command object", async () => {
    const called = new Set<string>();
    const watched = Object.fromEntries(
      Object.entries(commands).map(([area, object]) => [
        area,
        new Proxy(object, { get: (target, name) => (called.add(`${area}.${String(name)}`), Reflect.get(target, name)) }),
      ]),
    ) as All;
    for (const [, call] of rows) await call(watched);
    const methods = Object.entries(commands).flatMap(([area, object]) => Object.keys(object).map((name) => `${area}.${name}`));
    expect(methods.filter((method) => !called.has(method))).toEqual([]);
  });

  it("leave optional arguments out instead of sending them empty", async () => {
    const cases: [(c: All) => Promise<unknown>, string, Record<string, unknown> | undefined][] = [
      [(c) => c.pellion.status(), "pellion_status", undefined],
      [(c) => c.pellion.status("s"), "pellion_status", { sessionId: "s" }],
      [(c) => c.pellion.setModel("m"), "pellion_set_model", { modelId: "m" }],
      [(c) => c.pellion.transcriptPage("s", 0), "pellion_transcript_page", { sessionId: "s" }],
      [(c) => c.pellion.runtimeHosts([]), "pellion_runtime_hosts", { machines: [] }],
      [(c) => c.agentsMachines.readSavedMachines(), "read_saved_machines", {}],
      [(c) => c.agentsMachines.readSavedMachines(null), "read_saved_machines", {}],
      [(c) => c.pellion.createSession({ projectPath: "/p" }), "pellion_create_session", { projectPath: "/p" }],
      [(c) => c.pellion.nativeTurn({ conversationId: "c", messages: [], runtimeId: "codex" }), "pellion_native_turn", { conversationId: "c", messages: [], runtimeId: "codex" }],
      [(c) => c.pellion.stageAttachmentChunk({ uploadId: "u", name: "a", offset: 0, bytes: [], done: false }), "pellion_stage_attachment_chunk",
        { uploadId: "u", name: "a", offset: 0, bytes: [], done: false }],
      [(c) => c.ombrelMessages.readOmbrelMessagesConversation("c"), "read_ombrel_messages_conversation", { conversationId: "c" }],
      [(c) => c.ombrelMessages.readOmbrelMessagesConversation("c", { limit: 100 }), "read_ombrel_messages_conversation", { conversationId: "c", limit: 100 }],
      [(c) => c.ombrelMessages.readOmbrelMessagesConversation("c", { before: "m", limit: 50 }), "read_ombrel_messages_conversation", { conversationId: "c", before: "m", limit: 50 }],
    ];
    for (const [call, command, args] of cases) {
      bridge.sent.length = 0;
      await call(commands);
      expect(bridge.sent).toEqual([{ command, args }]);
    }
  });

  it("send a workspace file as byte values with the hash it was read at", async () => {
    await commands.artifacts.writeArtifactWorkspaceFile(" notes/a.txt ", [0, 255], null);
    await commands.artifacts.writeArtifactWorkspaceFile("notes/a.txt", [], "e3b0c442");
    expect(bridge.sent.map((sent) => sent.args)).toEqual([
      // The path goes as typed: the core trims it and echoes it back unchanged.
      { relativePath: " notes/a.txt ", bytes: [0, 255], expectedHash: null },
      { relativePath: "notes/a.txt", bytes: [], expectedHash: "e3b0c442" },
    ]);
  });

  it("send fixed values and typed confirmations exactly", async () => {
    await commands.memory.suppressMemoryProfileFact("city");
    await commands.memory.restoreMemoryProfileFact("city");
    await commands.pellion.submitWorkOrder("s", "do it", "r1");
    await commands.userProfiles.removeUserProfile("p1", "remove");
    expect(bridge.sent.map((sent) => sent.args)).toEqual([
      { request: { key: "city", reason: "user_suppressed" } },
      { request: { key: "city", reason: "user_restored" } },
      { sessionId: "s", instruction: "do it", attachments: [], mode: "velmix", requestId: "r1" },
      // The core, not the front end, judges the typed text.
      { input: { profileId: "p1", confirm: "remove" } },
    ]);
  });
});
