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
const tellShownAccountListeners = () => {
  for (const listener of shownAccountListeners) listener();
};
// The account a tab of this address last found signed in, as it read the workspace: the tabs share
// it, so one that cannot read the workspace (its token refused) learns another account is signed in.
const signedInKey = "orvel.signedInAccount";
let signedInHere: string | null = null;
function readSignedIn(): string | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage.getItem(signedInKey);
  } catch {
    return null;
  }
}
export function setShownAccount(reference: string | null): void {
  shellIpc()?.showAccount?.(reference);
  if (shownAccount === reference) return;
  shownAccount = reference;
  // Only an account found signed in is told: a page still reading its workspace shows none yet.
  if (reference) {
    signedInHere = reference;
    try {
      localStorage.setItem(signedInKey, reference);
    } catch {}
  }
  // Set as the shell renders: those who follow it hear once that render is done.
  queueMicrotask(tellShownAccountListeners);
}
export function subscribeShownAccount(listener: () => void): () => void {
  if (shownAccountListeners.size === 0 && typeof window !== "undefined") window.addEventListener("storage", onSignedInElsewhere);
  shownAccountListeners.add(listener);
  return () => {
    shownAccountListeners.delete(listener);
    if (shownAccountListeners.size === 0 && typeof window !== "undefined") window.removeEventListener("storage", onSignedInElsewhere);
  };
}
function onSignedInElsewhere(event: StorageEvent) {
  if (event.key === signedInKey || event.key === null) tellShownAccountListeners();
}
// Whether another tab of this address found another account signed in since this page read its
// workspace: then what this page shows is that other account's no longer, and it shows none of it.
export function otherAccountSignedIn(): boolean {
  if (!shownAccount || shownAccount !== signedInHere) return false;
  const latest = readSignedIn();
  return latest !== null && latest !== shownAccount;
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

