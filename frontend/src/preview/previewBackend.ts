import { indexNotes, slugify, previewNoteHash } from "./noteIndex";
import {
  folderStatusFor,
  freshPreviewState,
  isoNow,
  mergeStoredState,
  mockStateKey,
  normalisePreviewSyncState,
  oauthCallbackKey,
  previewMemoryContentsKey,
  signedOutAccount,
  unconfiguredProvider,
  type PreviewState,
} from "./previewState";
import { quarnPreviewCommands } from "./previewQuarn";
import { messagesPreviewCommands } from "./previewMessages";
import { oauthCatalogueEntry, oauthProviderKey, previewSettings } from "./previewSettings";

// The in-page stand-in for the core used outside the desktop shell.

export const previewDelayMs = 200;
const receiptLimit = 30;
const toolReceiptLimit = 50;
const relayBase = "/orvel-dev-api/";
const accountRelayBase = "/vaskerune-api";
const previewDeviceId = "orvel.desktop.browser-preview";
const memoryMutationRefusal = "Canonical memory mutations require the authenticated desktop runtime.";

type Args = Record<string, any>;
type Handler = (args: Args) => unknown | Promise<unknown>;

interface AgentKey {
  keyId: string;
  agentId: string;
  label: string;
  status: "active" | "revoked";
  revision: number;
  createdAt: string;
  updatedAt: string;
}

// Values that live only as long as the page.
const memory = {
  sessionToken: null as string | null,
  agentKeys: [] as AgentKey[],
  agentKeyReceipts: [] as Record<string, unknown>[],
  cancelledScans: new Set<string>(),
};

let idCounter = 0;
function newId(prefix: string): string {
  idCounter += 1;
  return `${prefix}-${Date.now()}-${idCounter}`;
}

function storage(): Storage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function failure(message: string): Error {
  return new Error(message);
}

function loadState(): PreviewState {
  try {
    const text = storage()?.getItem(mockStateKey);
    if (text) return mergeStoredState(JSON.parse(text));
  } catch {
    // An unreadable stored state starts the preview afresh.
  }
  return freshPreviewState();
}

function saveState(state: PreviewState): void {
  state.updatedAt = isoNow();
  try {
    storage()?.setItem(mockStateKey, JSON.stringify(state));
  } catch {
    // Storage errors are ignored; the answer still carries the new state.
  }
  relay("preview-state", { state }).catch(() => undefined);
}

async function relay(name: string, body: unknown, method = "POST"): Promise<any> {
  if (typeof fetch !== "function") throw failure("relay unavailable");
  const response = await fetch(`${relayBase}${name}`, {
    method,
    headers: { "content-type": "application/json" },
    body: method === "GET" || method === "DELETE" ? undefined : JSON.stringify(body),
    cache: "no-store",
  });
  let reply: any = null;
  try {
    reply = await response.json();
  } catch {
    reply = null;
  }
  if (!response.ok || reply?.ok === false) throw failure(typeof reply?.error === "string" ? reply.error : `relay ${name} failed with ${response.status}`);
  return reply;
}

function accountFailureText(reply: any, status: number): string {
  for (const field of [reply?.error, reply?.message]) {
    if (typeof field === "string" && field) return field;
    if (field && typeof field === "object") {
      const text = field.message ?? field.detail ?? field.code;
      if (typeof text === "string" && text) return text;
    }
  }
  return `Vaskerune request failed with ${status}`;
}

async function accountRelay(path: string, body: unknown, token?: string, requireSession = false): Promise<any> {
  const response = await fetch(`${accountRelayBase}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: JSON.stringify(body ?? {}),
  });
  let reply: any = null;
  try {
    reply = await response.json();
  } catch {
    reply = null;
  }
  if (!response.ok) throw failure(accountFailureText(reply, response.status));
  // A reply without a session (a page instead of the account service) is a failed sign-in, not a signed-in account.
  if (requireSession && (typeof reply?.access_token !== "string" || !reply.access_token || !reply.account)) throw failure(accountFailureText(reply, response.status));
  return reply;
}

function addReceipt(state: PreviewState, action: string, target: string, result: string, proof: string[]): void {
  const receipt = { id: newId("receipt"), timestamp: isoNow(), action, target, result, proof: ["mode=browser-preview", ...proof].join("\n"), receiptKind: "preview" };
  state.receipts = [receipt, ...(state.receipts ?? [])].slice(0, receiptLimit);
}

function accountRef(state: PreviewState): string {
  return `account.${state.account?.accountId ?? 1}`;
}

function sendableMachine(machine: any) {
  return { id: machine.id, name: machine.name, os: machine.os, sshHost: machine.sshHost, status: machine.status, sudoAccess: machine.sudoAccess, tags: machine.tags };
}

function findMachine(state: PreviewState, machineId: unknown): any {
  const machine = (state.machines ?? []).find((candidate: any) => candidate.id === machineId);
  if (!machine) throw failure(`Unknown machine id: ${String(machineId)}`);
  return machine;
}

function machineStatusFor(machine: any): string {
  if (machine.local) return "local";
  return machine.sshHost ? "configured" : "needs host";
}

function authorizationUrl(endpoint: string, key: string, clientId: string, redirectUri: string, scopes: string[]): string {
  const url = new URL(endpoint);
  url.searchParams.set("response_type", "code");
  url.searchParams.set("client_id", clientId);
  url.searchParams.set("redirect_uri", redirectUri);
  if (scopes.length) url.searchParams.set("scope", scopes.join(" "));
  url.searchParams.set("state", "orvel-preview-state");
  url.searchParams.set("code_challenge", "orvel-preview-code-challenge");
  url.searchParams.set("code_challenge_method", "S256");
  if (key === "openai") {
    url.searchParams.set("id_token_add_organizations", "true");
    url.searchParams.set("codex_cli_simplified_flow", "true");
    url.searchParams.set("originator", "ombrel-summit");
    url.searchParams.set("prompt", "login");
    url.searchParams.set("max_age", "0");
  }
  if (key === "grok") {
    url.searchParams.set("nonce", "orvel-preview-nonce");
    url.searchParams.set("plan", "generic");
    url.searchParams.set("referrer", "orvel-os");
  }
  return url.toString();
}

function memoryContents(): Record<string, string> {
  try {
    const parsed = JSON.parse(storage()?.getItem(previewMemoryContentsKey) ?? "{}");
    const kept: Record<string, string> = {};
    for (const [path, value] of Object.entries(parsed ?? {})) if (typeof value === "string") kept[path] = value;
    return kept;
  } catch {
    return {};
  }
}

function saveMemoryContents(contents: Record<string, string>): void {
  try {
    storage()?.setItem(previewMemoryContentsKey, JSON.stringify(contents));
  } catch {
    // Storage errors are ignored.
  }
}

function keyView(key: AgentKey) {
  return { ...key };
}

function requireKey(args: Args): AgentKey {
  const input = args.input ?? args;
  const key = memory.agentKeys.find((candidate) => candidate.keyId === input.keyId);
  if (!key || input.expectedRevision !== key.revision) throw failure("Agent key changed; refresh and retry.");
  return key;
}

function recordKeyReceipt(action: string, keyId: string | null): void {
  memory.agentKeyReceipts = [{ id: newId("receipt"), action, keyId, timestamp: isoNow() }, ...memory.agentKeyReceipts].slice(0, 20);
}

function revealedKey(): string {
  const uuid = typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}${Math.random()}`;
  return `orvel_node_preview_${uuid.replace(/-/g, "")}`;
}

function renderUserDocument(facts: any[]): string {
  const lines = facts.map((fact) => `- ${fact.key}: ${fact.value}`);
  return ["# User.md", "", "## Identity", "", ...lines, ""].join("\n");
}

function identityDocuments(state: PreviewState) {
  const docs = state.identityDocuments;
  return {
    quarn: docs.quarn,
    user: { ...docs.user, markdown: renderUserDocument(docs.user.facts ?? []) },
  };
}

function clearProvider(state: PreviewState): void {
  state.provider = unconfiguredProvider();
}

function withState(mutate: (state: PreviewState, args: Args) => unknown): Handler {
  return async (args) => {
    const state = loadState();
    const result = await mutate(state, args);
    saveState(state);
    return result === undefined ? state : result;
  };
}

function reading(read: (state: PreviewState, args: Args) => unknown): Handler {
  return (args) => read(loadState(), args);
}

const commands: Record<string, Handler> = {
  async bootstrap_workspace() {
    try {
      const reply = await relay("preview-state", undefined, "GET");
      if (reply?.state && typeof reply.state === "object") {
        const adopted = mergeStoredState(reply.state);
        try {
          storage()?.setItem(mockStateKey, JSON.stringify(adopted));
        } catch {
          // Storage errors are ignored.
        }
        return adopted;
      }
    } catch {
      // Without the relay the local copy is the state.
    }
    const state = loadState();
    state.ombrelSync = normalisePreviewSyncState(state.ombrelSync, state.rootPath);
    return state;
  },
  // The saved machines, their text standing for their revision: none sent when unchanged.
  read_saved_machines: reading((state, args) => {
    const machines = state.machines ?? [];
    const revision = JSON.stringify(machines);
    return { revision, machines: args?.since === revision ? null : machines };
  }),
  async reset_browser_preview() {
    memory.sessionToken = null;
    memory.agentKeys = [];
    memory.agentKeyReceipts = [];
    try {
      storage()?.removeItem(mockStateKey);
      storage()?.removeItem(oauthCallbackKey);
    } catch {
      // Storage errors are ignored.
    }
    relay("preview-state", undefined, "DELETE").catch(() => undefined);
    return freshPreviewState();
  },
  list_user_profiles: reading((state) => [
    { id: "default", accountRef: `account.${state.account?.accountId ?? 1}`, label: state.account?.email || "Browser preview", claimed: true, isActive: true, lastActiveAt: isoNow() },
  ]),
  add_user_profile: () => Promise.reject(failure("Users require the installed ORVEL OS desktop app.")),
  switch_user_profile: () => Promise.reject(failure("Users require the installed ORVEL OS desktop app.")),
  remove_user_profile: () => Promise.reject(failure("Users require the installed ORVEL OS desktop app.")),
  read_api_vault: reading((state) => ({
    accountRef: accountRef(state),
    deviceId: previewDeviceId,
    providerKeys: [],
    metadataSync: true,
    secretSync: false,
    note: "Browser preview keeps Agent Key state in memory only. Native mode uses the OS credential store.",
  })),
  list_node_agent_keys() {
    recordKeyReceipt("agent-key.list", null);
    return { keys: memory.agentKeys.map(keyView), receipts: [...memory.agentKeyReceipts] };
  },
  mint_node_agent_key(args) {
    const input = args.input ?? args;
    const agentId = String(input.agentId ?? "").trim();
    if (memory.agentKeys.some((key) => key.agentId === agentId && key.status === "active")) throw failure("This preview already has a key for that agent.");
    const at = isoNow();
    const key: AgentKey = { keyId: newId("agent-key"), agentId, label: String(input.label ?? agentId), status: "active", revision: 1, createdAt: at, updatedAt: at };
    memory.agentKeys.push(key);
    recordKeyReceipt("agent-key.mint", key.keyId);
    return { key: keyView(key), revealedKey: revealedKey() };
  },
  revoke_node_agent_key(args) {
    const key = requireKey(args);
    key.revision += 1;
    key.status = "revoked";
    key.updatedAt = isoNow();
    recordKeyReceipt("agent-key.revoke", key.keyId);
    return { key: keyView(key) };
  },
  regenerate_node_agent_key(args) {
    const key = requireKey(args);
    key.revision += 1;
    key.updatedAt = isoNow();
    recordKeyReceipt("agent-key.regenerate", key.keyId);
    return { key: keyView(key), revealedKey: revealedKey() };
  },
  get_agentic_runtime_preview: reading((state) => ({
    agentSeats: state.agentSeats,
    toolCapabilities: state.toolCapabilities,
    toolExecutionReceipts: state.toolExecutionReceipts,
    productivity: state.productivity,
    ombrelSync: normalisePreviewSyncState(state.ombrelSync, state.rootPath),
  })),
  read_ombrel_sync_contract: withState((state) => (state.ombrelSync = normalisePreviewSyncState(state.ombrelSync, state.rootPath))),
  read_ombrel_sync_state_summary: withState((state) => (state.ombrelSync = normalisePreviewSyncState(state.ombrelSync, state.rootPath))),
  import_ombrel_sync_state_payload: withState((state, args) => {
    const source = String(args.input?.source ?? args.source ?? "").trim() || "browser preview import";
    const sync = normalisePreviewSyncState(state.ombrelSync, state.rootPath);
    const at = isoNow();
    state.ombrelSync = { ...sync, syncMode: "imported", syncSource: source, readiness: "sync_recent", status: `Ombrel sync state imported from ${source}.`, lastImportedAt: at, updatedAt: at };
    addReceipt(state, "Import Ombrel Sync Payload", "ombrel", "imported", [`source=${source}`]);
    return state.ombrelSync;
  }),
  export_agent_context_folders: withState((state) => {
    const sync = normalisePreviewSyncState(state.ombrelSync, state.rootPath);
    const names = (sync.agentContexts ?? []).map((context: any) => String(context.agent ?? context.name ?? "agent"));
    sync.folderStatus = folderStatusFor(state.rootPath, names, isoNow());
    state.ombrelSync = sync;
    addReceipt(state, "Export Agent Context Folders", sync.folderStatus.root, "staged", [`folders=${names.length}`, "files_written=0"]);
    return sync.folderStatus;
  }),
  read_agent_context_export_status: reading((state) => normalisePreviewSyncState(state.ombrelSync, state.rootPath).folderStatus),
  save_agent_tool_policy: withState((state, args) => {
    const input = args.input ?? args;
    const seat = (state.agentSeats ?? []).find((candidate: any) => candidate.id === input.seatId || candidate.id === input.agentId);
    if (!seat) throw failure("Agent seat was not found.");
    seat.policy = { ...seat.policy, approvalMode: input.approvalMode ?? seat.policy.approvalMode, allowedCapabilityIds: Array.isArray(input.allowedCapabilityIds) ? input.allowedCapabilityIds : seat.policy.allowedCapabilityIds };
    seat.status = "ready";
    addReceipt(state, "Update Agent Tool Policy", seat.name, "saved", [`seat=${seat.id}`, `approval=${seat.policy.approvalMode}`]);
  }),
  run_agent_tool_preview: withState((state, args) => {
    const input = args.input ?? args;
    const capability = (state.toolCapabilities ?? []).find((candidate: any) => candidate.id === input.capabilityId);
    if (!capability || !capability.enabled) throw failure("Selected tool capability is disabled.");
    const seat = (state.agentSeats ?? []).find((candidate: any) => candidate.id === input.seatId || candidate.id === input.agentId);
    if (!seat || !(seat.policy?.allowedCapabilityIds ?? []).includes(capability.id)) throw failure("This agent seat is not allowed to use the selected capability.");
    const receipt = { id: newId("tool-receipt"), action: `Preview Tool: ${capability.name}`, seatId: seat.id, capabilityId: capability.id, result: "simulated", timestamp: isoNow() };
    state.toolExecutionReceipts = [receipt, ...(state.toolExecutionReceipts ?? [])].slice(0, toolReceiptLimit);
    return receipt;
  }),
  check_update_manifest: () => ({
    product: "ORVEL OS",
    version: "0.2.7",
    channel: "Preview",
    releaseUrl: previewSettings.releasePageUrl,
    platforms: { "linux-x64": { fileName: "ORVEL-OS-0.2.7-Setup.run", size: 0, url: previewSettings.updateDownloadUrl } },
  }),
  install_update_from_manifest: () => ({ status: "browser preview current" }),
  save_machine: withState(async (state, args) => {
    const input = args.input ?? args;
    const sshHost = String(input.sshHost ?? "").trim().replace(/^ssh\s+/i, "");
    const name = String(input.name ?? "").trim();
    const machines: any[] = state.machines ?? [];
    const existing =
      machines.find((machine) => input.id && machine.id === input.id) ??
      machines.find((machine) => sshHost && machine.sshHost === sshHost) ??
      machines.find((machine) => name && String(machine.name).toLowerCase() === name.toLowerCase());
    const machine = { ...(existing ?? { id: newId("machine") }), ...input, name: name || existing?.name || sshHost, sshHost, updatedAt: isoNow() };
    delete machine.password;
    machine.status = machineStatusFor(machine);
    if (typeof input.password === "string" && input.password) {
      await relay("machine-secret", { machineId: machine.id, password: input.password }).catch(() => undefined);
      machine.sudoCredential = `mock-vault:${machine.name}`;
    }
    state.machines = existing ? machines.map((candidate) => (candidate === existing ? machine : candidate)) : [...machines, machine];
  }),
  sign_in_account: withState(async (state, args) => {
    const input = args.input ?? args;
    const reply = await accountRelay("/api/v1/auth/login", { email: input.handle, password: input.password, device_name: "ORVEL OS Browser Preview" }, undefined, true);
    memory.sessionToken = reply?.access_token ?? null;
    const account = reply?.account ?? {};
    state.account = {
      ...state.account,
      status: "active",
      signedIn: true,
      accountId: Number(account.id) || 1,
      email: account.email ?? input.handle,
      displayName: account.username ?? "",
      authorityRevision: Number(state.account?.authorityRevision ?? 0) + 1,
      updatedAt: isoNow(),
      message: "",
    };
  }),
  sign_out_account: withState(async (state) => {
    if (memory.sessionToken) await accountRelay("/api/v1/auth/logout", {}, memory.sessionToken).catch(() => undefined);
    memory.sessionToken = null;
    state.account = signedOutAccount(Number(state.account?.authorityRevision ?? 0) + 1);
    clearProvider(state);
  }),
  reconnect_account: withState((state) => {
    memory.sessionToken = null;
    state.account = signedOutAccount(Number(state.account?.authorityRevision ?? 0) + 1);
    if (state.provider?.status === "oauth_pending") clearProvider(state);
    addReceipt(state, "Reconnect Vaskerune Account", "account", "sign_in_required", []);
  }),
  refresh_provider_recovery_state: withState((state) => {
    const provider = state.provider;
    if (provider?.status === "oauth_pending" && typeof provider.oauthExpiresAtEpochMs === "number" && provider.oauthExpiresAtEpochMs <= Date.now()) {
      state.provider = { ...provider, status: "oauth_error", oauthError: "Provider login expired. Start a new login to continue.", oauthListenerReady: false };
    }
  }),
  save_provider_setup: withState((state, args) => {
    const input = args.input ?? args;
    const provider = String(input.provider ?? "").trim();
    if (input.method !== "oauth") {
      const hasKey = typeof input.apiKey === "string" && input.apiKey.trim() !== "";
      state.provider = {
        ...unconfiguredProvider(),
        provider,
        method: "api_key",
        configured: hasKey,
        assistantAvailable: hasKey,
        credentialRef: hasKey ? `mock-provider:${provider.toLowerCase()}` : "",
        status: hasKey ? "configured" : "not_configured",
      };
      return;
    }
    const entry = oauthCatalogueEntry(provider);
    const authUrl = String(input.oauthAuthUrl || entry?.authUrl || "").trim();
    const tokenUrl = String(input.oauthTokenUrl || entry?.tokenUrl || "").trim();
    const clientId = String(input.oauthClientId || entry?.clientId || "").trim();
    const redirectUri = String(input.oauthRedirectUri || entry?.redirectUri || "").trim();
    if (!authUrl || !tokenUrl || !clientId || !redirectUri) throw failure("OAuth setup requires authorization URL, token URL, client ID, and redirect URI.");
    const scopes = String(input.oauthScopes ?? entry?.scopes ?? "").split(/[\s,]+/).filter(Boolean);
    let builtUrl: string;
    try {
      builtUrl = authorizationUrl(authUrl, oauthProviderKey(provider), clientId, redirectUri, scopes);
    } catch {
      throw failure("OAuth authorization URL is not a valid URL.");
    }
    state.provider = {
      ...unconfiguredProvider(),
      provider,
      method: "oauth",
      configured: true,
      status: "oauth_pending",
      oauthAuthUrl: builtUrl,
      oauthRedirectUri: redirectUri,
      oauthScopes: scopes,
      oauthListenerReady: true,
      oauthExpiresAtEpochMs: Date.now() + 600_000,
    };
  }),
  start_xai_device_authorization: reading((state) => {
    if (state.provider?.status !== "oauth_pending" || oauthProviderKey(String(state.provider?.provider ?? "")) !== "grok")
      throw failure("Start an xAI browser login before switching to device-code authorization.");
    return {
      state,
      device: {
        attemptId: "xai-device-preview",
        userCode: "ORVL-PRVW",
        verificationUri: `${previewSettings.xaiSignInHost}/device`,
        verificationUriComplete: `${previewSettings.xaiSignInHost}/device?user_code=ORVL-PRVW`,
        intervalSeconds: 5,
        expiresInSeconds: 600,
      },
    };
  }),
  poll_xai_device_authorization: reading((state) => ({
    state,
    phase: "pending",
    message: "Waiting for xAI approval. Complete sign-in on the verification page.",
    retryAfterSeconds: 5,
  })),
  cancel_xai_device_authorization: withState((state) => clearProvider(state)),
  cancel_provider_oauth: withState((state) => clearProvider(state)),
  disconnect_provider: withState((state) => {
    clearProvider(state);
    addReceipt(state, "Disconnect ORVEL Core Provider", "provider", "disconnected", []);
  }),
  skip_provider_setup: withState((state) => {
    state.provider = { ...unconfiguredProvider(), status: "skipped" };
  }),
  complete_provider_oauth: withState((state, args) => {
    const value = String(args.input?.codeOrCallback ?? "").trim();
    if (!value) throw failure("Paste an OAuth callback URL or authorization code.");
    state.provider = { ...state.provider, configured: true, status: "oauth_connected", assistantAvailable: true, oauthError: null, oauthListenerReady: false };
  }),
  finalize_provider_oauth_callback: reading((state) => state),
  configure_memory_vault: withState((state, args) => {
    const input = args.input ?? args;
    const rootPath = String(input.rootPath ?? "").trim();
    if (!rootPath) throw failure("Choose an Obsidian vault path.");
    let machineId: string | null = null;
    if (input.machineId) {
      const machine = (state.machines ?? []).find((candidate: any) => candidate.id === input.machineId);
      if (!machine) throw failure("Choose a paired machine for this vault connector.");
      if (!machine.sshHost) throw failure("Attached-machine vaults require a machine with an SSH target.");
      machineId = machine.id;
    }
    state.memoryVault = { ...state.memoryVault, rootPath, machineId, connector: machineId ? "attached_machine" : "local_folder", manifestPath: `${rootPath}/context-manifest.json` };
  }),
  sync_memory_vault: withState(async (state) => {
    const vault = state.memoryVault;
    let files: { relativePath: string; text: string }[];
    if (vault.machineId) {
      const machine = findMachine(state, vault.machineId);
      const reply = await relay("sync-memory-vault", { machine: sendableMachine(machine), rootPath: vault.rootPath });
      files = (reply?.notes ?? []).map((note: any) => ({ relativePath: String(note.relativePath ?? note.path), text: String(note.content ?? "") }));
    } else {
      const prefix = `${vault.rootPath}/`;
      files = Object.entries(memoryContents())
        .filter(([path]) => path.startsWith(prefix))
        .map(([path, text]) => ({ relativePath: path.slice(prefix.length), text }));
      if (files.length === 0) files = [{ relativePath: "ORVEL OS Context Index.md", text: "# ORVEL OS Context Index\n\nStart here: [[Quarn]] keeps the operator's context. #orvel\n" }];
    }
    const notes = indexNotes(files);
    state.memoryNotes = notes;
    state.memoryLinks = notes.flatMap((note) => note.links.map((link) => ({ from: note.id, to: link })));
    state.memoryVault = { ...vault, noteCount: notes.length, linkCount: state.memoryLinks.length, lastSyncedAt: isoNow(), status: "ready" };
    addReceipt(state, "Sync Memory Vault", vault.rootPath, "indexed", [`notes=${notes.length}`]);
  }),
  read_memory_records: () => [],
  read_memory_conflicts: () => [],
  read_memory_continuity_events: () => [],
  read_memory_agent_share: () => null,
  write_memory_record: () => Promise.reject(failure(memoryMutationRefusal)),
  set_memory_agent_share: () => Promise.reject(failure(memoryMutationRefusal)),
  retrieve_memory_bundle: () => Promise.reject(failure(memoryMutationRefusal)),
  enqueue_memory_cognition: () => Promise.reject(failure(memoryMutationRefusal)),
  run_memory_cognition: () => Promise.reject(failure(memoryMutationRefusal)),
  read_sensitive_memory_fields: () => Promise.reject(failure(memoryMutationRefusal)),
  read_memory_file: reading(async (state, args) => {
    const path = String(args.input?.path ?? args.path ?? "");
    if (state.memoryVault.machineId) {
      const machine = findMachine(state, state.memoryVault.machineId);
      return relay("read-memory-file", { machine: sendableMachine(machine), path, notes: state.memoryNotes });
    }
    const fullPath = `${state.memoryVault.rootPath}/${path}`;
    const content = memoryContents()[fullPath] ?? "";
    return { path, content, hash: previewNoteHash(content) };
  }),
  save_memory_file: withState(async (state, args) => {
    const input = args.input ?? args;
    const path = String(input.path ?? "");
    const content = String(input.content ?? "");
    if (state.memoryVault.machineId) {
      const machine = findMachine(state, state.memoryVault.machineId);
      return relay("save-memory-file", { machine: sendableMachine(machine), input, notes: state.memoryNotes });
    }
    const fullPath = `${state.memoryVault.rootPath}/${path}`;
    const contents = memoryContents();
    const note = (state.memoryNotes ?? []).find((candidate: any) => candidate.relativePath === path);
    const currentHash = note?.hash ?? previewNoteHash(contents[fullPath] ?? "");
    if (input.previousHash !== undefined && input.previousHash !== currentHash) throw failure("Memory file changed after it was loaded. Sync the vault before saving.");
    contents[fullPath] = content;
    saveMemoryContents(contents);
    const hash = previewNoteHash(content);
    if (note) note.hash = hash;
    return { path, hash };
  }),
  discover_agent_systems: reading((state, args) => discovery(state, args, "discover-agents")),
  discover_machine_dashboards: reading((state, args) => discovery(state, args, "discover-agents")),
  scan_local_network: async (args) => {
    const scanId = String(args.input?.scanId ?? args.scanId ?? newId("scan"));
    const total = 253;
    for (let scanned = 0; scanned < total; scanned = Math.min(total, scanned + 64)) {
      if (memory.cancelledScans.has(scanId)) break;
      await wait(120);
    }
    if (memory.cancelledScans.has(scanId)) return { scanId, status: "cancelled", scannedHosts: 0, totalHosts: total, candidates: [] };
    return {
      scanId,
      status: "completed",
      scannedHosts: total,
      totalHosts: total,
      candidates: [
        { address: "192.168.1.20", hostname: "studio-linux", sshOpen: true },
        { address: "192.168.1.31", hostname: "build-box", sshOpen: true },
        { address: "192.168.1.44", hostname: "nas", sshOpen: false },
      ],
    };
  },
  cancel_local_network_scan(args) {
    const scanId = String(args.input?.scanId ?? args.scanId ?? "");
    memory.cancelledScans.add(scanId);
    return { scanId, status: "cancelled" };
  },
  save_dashboard: withState((state, args) => {
    const input = args.input ?? args;
    const id = input.id || `dashboard-${slugify(`${input.host ?? ""} ${input.runtime ?? ""} ${input.url ?? ""}`)}`;
    const dashboards: any[] = (state.dashboards ?? []).filter((dashboard: any) => dashboard.id !== id);
    dashboards.push({ ...input, id, updatedAt: isoNow() });
    state.dashboards = dashboards.sort((a, b) => String(a.name ?? "").localeCompare(String(b.name ?? "")) || String(a.url ?? "").localeCompare(String(b.url ?? "")));
    return state;
  }),
  resolve_dashboard_route: reading(async (state, args) => {
    const input = args.input ?? args;
    const dashboard = (state.dashboards ?? []).find((candidate: any) => candidate.id === input.dashboardId) ?? input.dashboard ?? {};
    if (!dashboard.routeMode || dashboard.routeMode === "direct") throw failure("This dashboard route cannot be repaired.");
    const machine = findMachine(state, dashboard.machineId);
    if (!machine.sshHost) throw failure("Attached-machine dashboards require a machine with an SSH target.");
    return relay("resolve-dashboard-route", {
      machine: sendableMachine(machine),
      dashboard,
      forceSessionTunnel: Boolean(input.forceSessionTunnel),
      grantTailscaleOperator: Boolean(input.grantTailscaleOperator),
    });
  }),
  save_agent: withState((state, args) => upsert(state, "agents", args.input ?? args)),
  save_project: withState((state, args) => {
    const input = args.input ?? args;
    const existing = (state.projects ?? []).find((project: any) => project.id === input.id);
    upsert(state, "projects", { ...input, ownerAccountRef: "account.1", revision: Number(existing?.revision ?? 0) + 1, deviceId: previewDeviceId });
  }),
  read_identity_documents: reading((state) => identityDocuments(state)),
  write_quarn_document: withState((state, args) => {
    const input = args.input ?? args;
    state.identityDocuments.quarn = { ...state.identityDocuments.quarn, markdown: String(input.markdown ?? ""), revision: Number(input.expectedRevision ?? 0) + 1 };
    return identityDocuments(state);
  }),
  write_user_profile_fact: withState((state, args) => {
    const input = args.input ?? args;
    const user = state.identityDocuments.user;
    const fact = { key: String(input.key ?? ""), value: String(input.value ?? ""), confidence: 1, source: "user" };
    user.facts = [fact, ...(user.facts ?? []).filter((existing: any) => existing.key !== fact.key)];
    user.revision = Number(user.revision ?? 0) + 1;
    return identityDocuments(state);
  }),
  run_status_check: withState(async (state, args) => {
    const machineId = args.input?.machineId ?? args.machineId;
    const machine = findMachine(state, machineId);
    let result: string;
    const proof = ["mode=browser-preview"];
    try {
      const reply = await relay("status-check", { machine: sendableMachine(machine) });
      result = String(reply?.result ?? "online");
      machine.status = reply?.status ?? "online";
      if (reply?.proof) proof.push(String(reply.proof));
    } catch (error) {
      result = "status relay unavailable";
      proof.push(`reason=${error instanceof Error ? error.message : "relay offline"}`);
      machine.status = machineStatusFor(machine);
    }
    addReceipt(state, "Machine Status Check", machine.name, result, proof.slice(1));
  }),
  read_agent_soul: reading((_state, args) => ({ agentId: args.agentId ?? args.input?.agentId, markdown: "# Soul\n\nThis agent's soul file lives on its machine.\n" })),
  read_agent_file: reading(async (state, args) => agentFileRelay(state, args, "read-agent-file")),
  save_agent_file: reading(async (state, args) => agentFileRelay(state, args, "save-agent-file")),
  save_agent_soul: withState((state, args) => {
    addReceipt(state, "Save Agent Soul", String(args.input?.agentId ?? args.agentId ?? "agent"), "saved", []);
  }),
  send_agent_message: withState((state, args) => {
    addReceipt(state, "Send Agent Message", String(args.input?.agentId ?? args.agentId ?? "agent"), "queued", []);
  }),
};

function upsert(state: PreviewState, list: string, record: any): void {
  const id = record.id || newId(list.slice(0, -1));
  const next = { ...record, id, updatedAt: isoNow() };
  const items: any[] = state[list] ?? [];
  state[list] = items.some((item) => item.id === id) ? items.map((item) => (item.id === id ? next : item)) : [...items, next];
}

async function discovery(state: PreviewState, args: Args, relayName: string) {
  const machine = findMachine(state, args.input?.machineId ?? args.machineId);
  try {
    return await relay(relayName, { machine: sendableMachine(machine) });
  } catch (error) {
    return {
      result: "discovery relay unavailable",
      items: [],
      proof: ["mode=browser-preview", `machine=${machine.name}`, `reason=${error instanceof Error ? error.message : "relay offline"}`].join("\n"),
    };
  }
}

async function agentFileRelay(state: PreviewState, args: Args, relayName: string) {
  const input = args.input ?? args;
  const agent = (state.agents ?? []).find((candidate: any) => candidate.id === input.agentId);
  const machine = agent ? (state.machines ?? []).find((candidate: any) => candidate.id === agent.machineId) : null;
  if (!machine?.sshHost) throw failure("Agent files require an agent on an SSH-backed machine.");
  return relay(relayName, { machine: sendableMachine(machine), path: input.path, content: input.content });
}

for (const [name, handler] of Object.entries(messagesPreviewCommands)) commands[name] = handler;
for (const [name, entry] of Object.entries(quarnPreviewCommands)) commands[name] = entry.writes ? withState(entry.run) : reading(entry.run);

// The one entry point: waits the fixed delay, then answers or rejects with an error whose message is the display text.
export async function previewInvoke<T = unknown>(command: string, args: Args = {}): Promise<T> {
  await wait(previewDelayMs);
  const handler = Object.prototype.hasOwnProperty.call(commands, command) ? commands[command] : undefined;
  if (!handler) throw failure(`Unsupported mock command: ${command}`);
  return (await handler(args ?? {})) as T;
}
