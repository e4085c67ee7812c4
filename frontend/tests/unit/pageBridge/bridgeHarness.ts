import { withDefaults, type BridgeConfig } from "../../../src/shell/bridge/pageBridge/bridgeConfig";
import { browserTransport } from "../../../src/shell/bridge/pageBridge/browserTransport";
import { desktopTransport } from "../../../src/shell/bridge/pageBridge/desktopTransport";
import { pageBridge } from "../../../src/shell/bridge/pageBridge/ipcObject";
import type { FakeTab } from "./fakeBrowserShell";

export const readOnlyCommands = ["read_workspace_snapshot", "read_notes"];
export const stoppedText = "ORVEL OS stopped before it answered: check whether this was done.";

export function configOf(overrides: Partial<BridgeConfig> = {}): BridgeConfig {
  return withDefaults({
    transport: "browser",
    readOnlyCommands,
    lostAnswerText: "The answer of this call is no longer kept.",
    stoppedText,
    proofLabel: "ORVEL OS browser shell proof 1",
    pageDeadlines: {},
    ...overrides,
  });
}

// A page with the bridge, and a way to act as the user does (a trusted click being handled).
function withUsersHand(make: (currentEvent: () => Event | undefined) => ReturnType<typeof pageBridge>) {
  let current: Event | undefined;
  const bridge = make(() => current);
  const asUser = <T,>(act: () => T): T => {
    current = { isTrusted: true, type: "click" } as Event;
    try {
      return act();
    } finally {
      current = undefined;
    }
  };
  return { ipc: bridge.ipc, asUser };
}

export function browserBridge(tab: FakeTab, overrides: Partial<BridgeConfig> = {}) {
  const config = configOf(overrides);
  return withUsersHand((currentEvent) => pageBridge(config, currentEvent, (side) => browserTransport(tab.page, config, side)));
}

export function desktopBridge(posted: string[]) {
  const config = configOf({ transport: "desktop" });
  const post = { postMessage: (message: string) => (posted.push(message), Promise.resolve('{"ok":true,"value":null}')) };
  const fakeDocument = {} as Document;
  return withUsersHand((currentEvent) => pageBridge(config, currentEvent, () => desktopTransport(post, fakeDocument, () => fakeDocument)));
}
