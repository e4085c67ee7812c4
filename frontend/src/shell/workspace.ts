import { shellIpc } from "./bridge/ipc";

// The workspace picture the core answers; the shell keeps one copy and replaces it whole.
export interface WorkspaceAccount {
  signedIn: boolean;
  accountId?: number | null;
  status?: string;
  email?: string;
  displayName?: string;
  authorityRevision?: number;
  [key: string]: unknown;
}

export interface WorkspaceProvider {
  configured?: boolean;
  provider?: string;
  method?: string;
  status?: string;
  assistantAvailable?: boolean;
  oauthError?: string | null;
  credentialRef?: string | null;
  oauthAuthUrl?: string | null;
  oauthRedirectUri?: string | null;
  oauthScopes?: string[] | null;
  updatedAt?: string;
  // While a login replacing a connection is pending: the connection that still serves ORVEL Core.
  keptRoute?: { provider: string; method: string } | null;
  [key: string]: unknown;
}

export interface WorkspaceRecord {
  id: string;
  name: string;
  status: string;
  updatedAt?: string;
  [key: string]: unknown;
}

export interface WorkspaceReceipt {
  id: string;
  action: string;
  result: string;
  timestamp: string;
  target: string;
  proof: string;
  receiptKind?: string;
}

export interface WorkspaceSnapshot {
  rootPath: string;
  folders: unknown[];
  account: WorkspaceAccount;
  provider: WorkspaceProvider;
  machines: WorkspaceRecord[];
  agents: WorkspaceRecord[];
  projects: WorkspaceRecord[];
  receipts: WorkspaceReceipt[];
  ombrelSync?: unknown;
  // The system of the computer running the core ("Debian GNU/Linux 12 (bookworm)").
  thisComputerOs?: string;
  [key: string]: unknown;
}

// A result replaces the shell's copy only when it is a workspace picture at all.
export function isWorkspaceSnapshot(value: unknown): value is WorkspaceSnapshot {
  if (!value || typeof value !== "object") return false;
  const account = (value as { account?: unknown }).account;
  return typeof account === "object" && account !== null;
}

export function accountReference(snapshot: WorkspaceSnapshot | null | undefined): string | null {
  const account = snapshot?.account;
  if (!account?.signedIn) return null;
  const id = account.accountId;
  return typeof id === "number" && id > 0 ? `account.${id}` : null;
}

// The account the page shows now; what the user does is made under it, or not at all.
let shownAccount: string | null = null;
const shownAccountListeners = new Set<() => void>();
export function setShownAccount(reference: string | null): void {
  shellIpc()?.showAccount?.(reference);
  if (shownAccount === reference) return;
  shownAccount = reference;
  // Set as the shell renders: those who follow it hear once that render is done.
  queueMicrotask(() => {
    for (const listener of shownAccountListeners) listener();
  });
}
export function subscribeShownAccount(listener: () => void): () => void {
  shownAccountListeners.add(listener);
  return () => {
    shownAccountListeners.delete(listener);
  };
}
export function shownAccountReference(): string | null {
  return shownAccount;
}

export function greetingFor(date: Date): string {
  const hour = date.getHours();
  if (hour < 12) return "Good morning";
  if (hour < 18) return "Good afternoon";
  return "Good evening";
}

export function operatorName(account: WorkspaceAccount | undefined): string {
  const firstWord = (account?.displayName ?? "").trim().split(/\s+/)[0];
  if (firstWord) return firstWord;
  const local = (account?.email ?? "").split("@")[0].trim();
  return local || "Operator";
}

