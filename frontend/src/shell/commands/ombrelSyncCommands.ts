import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { LooseRecord } from "./commandTypes";


export interface OmbrelPairingSession {
  sessionId: string;
  contract?: string;
  contractVersion?: string | number;
  status: string;
  setupCode?: string;
  pairingUrl?: string;
  deviceId?: string;
  deviceName?: string;
  serverUrl?: string;
  localhostUrl?: string;
  emulatorUrl?: string;
  lanUrls?: string[];
  allUrls?: string[];
  syncRoutes?: unknown;
  qrPayload?: unknown;
  qrPayloadText?: string;
  expiresAt?: string;
  expiresAtEpochMs?: number;
  createdAt?: string;
  updatedAt?: string;
}

export interface OmbrelServerTransport {
  kind: string;
  priority?: number;
  baseUrl?: string;
  tlsRequired?: boolean;
  phoneReady?: boolean;
  repair?: unknown;
}

export interface OmbrelServer {
  port?: number;
  bindHost?: string;
  serverUrl?: string;
  localhostUrl?: string;
  emulatorUrl?: string;
  lanUrls?: string[];
  allUrls?: string[];
  transports?: OmbrelServerTransport[];
}

export interface OmbrelPairedDevice {
  id: string;
  label?: string;
  platform?: string;
  status?: string;
  pairedAt?: string;
  lastSeenAt?: string;
}

export interface OmbrelPairingState {
  session: OmbrelPairingSession | null;
  server: OmbrelServer;
  pairingStatus: string;
  pairedDevices: OmbrelPairedDevice[];
  updatedAt?: string;
}

export interface OmbrelTailscaleServeResult {
  outcome: string;
  changed: boolean;
  ready: boolean;
  message: string;
  diagnostics: string[];
  server: OmbrelServer;
}

// The sync state comes at the top or under `state`, with `openGaps` and `advertisedStreamIds` beside it.
export type OmbrelSyncSummary = LooseRecord & {
  state?: LooseRecord;
  openGaps?: { streamId: string; deviceId: string; status: string; missingFrom: number; missingThrough: number; requestedAt: string }[];
  advertisedStreamIds?: string[];
};

export interface OmbrelSyncNowResult {
  paired: boolean;
  attempted: boolean;
  peerAcknowledged: boolean;
  message: string;
  completedAt?: string;
  summary: OmbrelSyncSummary;
}

export interface OmbrelExportReceipt {
  id: string;
  exportRoot: string;
  fileCount: number;
  agentCount: number;
  memoryEventCount: number;
  redactionPolicy: string;
  manifest: LooseRecord;
  createdAt: string;
}

export interface OmbrelExportStatus {
  exportRoot: string;
  exists: boolean;
  fileCount: number;
  latestReceipt: OmbrelExportReceipt | null;
  redactionPolicy: string;
  updatedAt: string;
}

export interface OmbrelPairingDeviceState {
  pairingStatus: string;
  pairedDevices: OmbrelPairedDevice[];
  activePairingSession: OmbrelPairingSession | null;
  pairingServer: OmbrelServer;
  updatedAt: string;
}

export interface OmbrelSyncEvents {
  cursors: { ownerAccountRef: string; domainId: string; cursor: string | null; itemCount: number; metadata: unknown; updatedAt: string }[];
  events: { id: string; occurredAt: string; eventType: string; title: string; bodyMd: string; metadata: unknown }[];
  updatedAt: string;
}

export interface OmbrelSyncReadinessReport {
  contractId: string;
  companionRoute: string;
  commandSurface: string[];
  networkServiceEnabled: boolean;
  pairingServer: OmbrelServer;
  activePairingSession: OmbrelPairingSession | null;
  redactionPolicy: string;
  workspaceRoot: string;
  exportRoot: string;
  status: string;
  updatedAt: string;
}

export interface OmbrelSyncImportResult {
  state: LooseRecord;
  summary: OmbrelSyncSummary;
  redactionPolicy: string;
}

// Unscoped (nothing stored): every member is exported.
export interface OmbrelMemberExportSelection {
  scoped: boolean;
  includedMemberIds: string[];
  updatedAt: string | null;
}

// The raw pairing and sync commands; destructive ones carry the confirmation exactly as typed.
export function createOmbrelSyncCommands(invoke: InvokeFn = invokeCommand) {
  return {
    createOmbrelPairingSession: () => invoke<OmbrelPairingSession>("create_ombrel_pairing_session"),
    readOmbrelPairingSession: () => invoke<OmbrelPairingState>("read_ombrel_pairing_session"),
    refreshOmbrelPairingSession: () => invoke<OmbrelPairingSession>("refresh_ombrel_pairing_session"),
    readOmbrelPairingDeviceState: () => invoke<OmbrelPairingDeviceState>("read_ombrel_pairing_device_state"),
    pairOmbrelMember: (memberId: string) => invoke<OmbrelMemberExportSelection>("pair_ombrel_member", { memberId }),
    unpairOmbrelMember: (memberId: string) => invoke<OmbrelMemberExportSelection>("unpair_ombrel_member", { memberId }),
    readOmbrelMemberExportSelection: () =>
      invoke<OmbrelMemberExportSelection>("read_ombrel_member_export_selection"),
    configureOmbrelTailscaleServe: () => invoke<OmbrelTailscaleServeResult>("configure_ombrel_tailscale_serve"),
    clearOmbrelPeerError: () => invoke("clear_ombrel_peer_error"),
    readOmbrelSyncStateSummary: () => invoke<OmbrelSyncSummary>("read_ombrel_sync_state_summary"),
    readOmbrelSyncEvents: () => invoke<OmbrelSyncEvents>("read_ombrel_sync_events"),
    readOmbrelSyncReadiness: () => invoke<OmbrelSyncReadinessReport>("read_ombrel_sync_readiness"),
    triggerOmbrelSyncNow: () => invoke<OmbrelSyncNowResult>("trigger_ombrel_sync_now"),
    importOmbrelSyncPayload: (payload: LooseRecord) =>
      invoke<OmbrelSyncImportResult>("import_ombrel_sync_payload", { payload }),
    resetOmbrelContinuityStreamBaseline: (streamId: string, confirm: string) =>
      invoke<LooseRecord>("reset_ombrel_continuity_stream_baseline", { input: { streamId, confirm } }),
    revokeOmbrelTrustedDevice: (deviceId: string) => invoke<LooseRecord>("revoke_ombrel_trusted_device", { deviceId }),
    forceRepairOmbrelPairing: (deviceId: string, confirm: string) =>
      invoke<LooseRecord & { receiptId?: string }>("force_repair_ombrel_pairing", { input: { deviceId, confirm } }),
    exportOmbrelAgentContextFolders: () => invoke<OmbrelExportStatus>("export_ombrel_agent_context_folders"),
    readOmbrelExportStatus: () => invoke<OmbrelExportStatus>("read_ombrel_export_status"),
  };
}

export const ombrelSyncCommands = createOmbrelSyncCommands();
