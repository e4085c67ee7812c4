import { isInShell, type UsersActionTicket } from "./ipc";
import { previewInvoke } from "../../preview/previewBackend";

export type CommandArgs = Record<string, unknown>;
// text: the shell may answer a success with its value's JSON text unread, {text} (a string) or
// {blob}, to be read off the page's thread.
export interface InvokeOptions {
  text?: boolean;
  // Asked as an action kept while the app was away is about to go: words for why it is not made
  // now, or nothing to make it.
  notSentBecause?: () => string | undefined;
  // Told true while the action waits in this page for the app, not yet sent, and false once it goes.
  onHeld?: (held: boolean) => void;
  // The user's action this command makes, taken as they acted (takeUsersAction).
  action?: UsersActionTicket;
}
export type InvokeFn = <T = unknown>(command: string, args?: CommandArgs, options?: InvokeOptions) => Promise<T>;

// Commands the core does not have; inside the shell the preview backend answers them when the core refuses.
export const previewOnlyCommands: ReadonlySet<string> = new Set([
  "read_ombrel_sync_contract",
  "import_ombrel_sync_state_payload",
  "export_agent_context_folders",
  "read_agent_context_export_status",
]);

let shellCallModule: Promise<typeof import("./shellCall")> | undefined;

function loadShellCall() {
  if (!shellCallModule) {
    shellCallModule = import("./shellCall");
    // A failed load must not stick: the next call tries again.
    shellCallModule.catch(() => {
      shellCallModule = undefined;
    });
  }
  return shellCallModule;
}

// The one function through which every view calls the core. A rejection carries the core's
// error string itself, unchanged.
export const invokeCommand: InvokeFn = async <T,>(command: string, args?: CommandArgs, options?: InvokeOptions): Promise<T> => {
  const sent = args ?? {};
  if (!isInShell()) return previewInvoke<T>(command, sent);
  const shellCall = await loadShellCall();
  try {
    return await shellCall.invoke<T>(command, sent, options ? { ...options } : undefined);
  } catch (rejection) {
    if (previewOnlyCommands.has(command)) return previewInvoke<T>(command, sent);
    throw rejection;
  }
};

// The one rule that turns a rejection into display text.
export function errorText(rejection: unknown): string {
  if (rejection instanceof Error) return rejection.message;
  if (rejection && typeof rejection === "object" && typeof (rejection as { message?: unknown }).message === "string") {
    return (rejection as { message: string }).message;
  }
  return String(rejection);
}
