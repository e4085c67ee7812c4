import { invokeCommand, type InvokeFn } from "./commandBridge";
import { isCallCutOff, isInShell } from "./ipc";

export interface BrowserOpenResult {
  ok: true;
  action: string;
  [key: string]: unknown;
}

export function standaloneCodingUrl(sessionId: string): string {
  const query = new URLSearchParams({ "orvel-window": "coding", session: sessionId.trim() });
  return `/?${query.toString()}`;
}

function openBrowserTab(url: string): void {
  window.open(url, "_blank", "noopener,noreferrer");
}

function requiresDesktop(sentence: string): Promise<never> {
  return Promise.reject(new Error(sentence));
}

// Window and system operations: inside the shell they are core commands, in a browser they use
// the browser's equivalent or fail at once without calling the bridge.
export function createSystemCommands(invoke: InvokeFn = invokeCommand) {
  return {
    async openExternalUrl(url: string): Promise<void> {
      const trimmed = url.trim();
      if (!trimmed) return;
      if (isInShell()) await invoke("open_external_url", { url: trimmed });
      else openBrowserTab(trimmed);
    },
    async openPellionSessionWindow(sessionId: string): Promise<unknown> {
      const id = sessionId.trim();
      if (!id) throw new Error("Choose a P.E.L.L.I.O.N. thread before opening a new window.");
      if (isInShell()) return invoke("pellion_open_session_window", { sessionId: id });
      const url = standaloneCodingUrl(id);
      openBrowserTab(url);
      return { ok: true, action: "browser-open", sessionId: id, url } satisfies BrowserOpenResult;
    },
    async openDashboardWindow(url: string, title: string, dashboardId: string): Promise<unknown> {
      if (isInShell()) return invoke("open_dashboard_window", { url, title, dashboardId });
      openBrowserTab(url);
      return { ok: true, action: "browser-open", url, title } satisfies BrowserOpenResult;
    },
    async hideDashboardWebview(): Promise<unknown> {
      if (isInShell()) return invoke("hide_dashboard_webview");
      return { ok: true, action: "browser-preview-hidden" } satisfies BrowserOpenResult;
    },
    openLocalPath(path: string): Promise<unknown> {
      if (!isInShell()) return requiresDesktop("Native folder open requires the installed ORVEL OS app.");
      return invoke("open_local_path", { path });
    },
    restartApp(): Promise<unknown> {
      if (!isInShell()) return requiresDesktop("Restart requires the installed ORVEL OS desktop app.");
      // A restart replaces the process before it answers: its call is cut off, and the page
      // hears of the new run from the shell itself.
      return invoke("restart_app").catch((rejection: unknown) => {
        if (isCallCutOff(rejection)) return null;
        throw rejection;
      });
    },
    startFreshApp(input: Record<string, unknown>): Promise<unknown> {
      if (!isInShell()) return requiresDesktop("Start fresh requires the installed ORVEL OS desktop app.");
      return invoke("start_fresh_app", { input });
    },
    wipeEverything(input: Record<string, unknown>): Promise<unknown> {
      if (!isInShell()) return requiresDesktop("Wipe everything requires the installed ORVEL OS desktop app.");
      return invoke("wipe_everything", { input });
    },
  };
}

export const systemCommands = createSystemCommands();
