import { afterEach, describe, expect, it, vi } from "vitest";
import { errorText, invokeCommand, previewOnlyCommands } from "../../src/shell/bridge/commandBridge";
import { createSystemCommands } from "../../src/shell/bridge/systemCommands";
import type { ShellIpc } from "../../src/shell/bridge/ipc";
import { stubWindow } from "./fakeWindow";

function fakeIpc(answer: (command: string, args: Record<string, unknown>) => Promise<unknown>) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const ipc: ShellIpc = {
    invoke: (command, args) => {
      calls.push({ command, args });
      return answer(command, args);
    },
    registerCallback: () => 1,
    unregisterCallback: () => undefined,
  };
  return { ipc, calls };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("command bridge inside the shell", () => {
  it("sends an empty object when no arguments are given and returns the result unchanged", async () => {
    const snapshot = { rootPath: "/w", account: { signedIn: false } };
    const { ipc, calls } = fakeIpc(async () => snapshot);
    stubWindow(ipc);
    await expect(invokeCommand("bootstrap_workspace")).resolves.toBe(snapshot);
    expect(calls).toEqual([{ command: "bootstrap_workspace", args: {} }]);
  });

  it("passes the core's error string through as the rejection value itself", async () => {
    const text = "account_authority_changed: retry under the current account";
    const { ipc } = fakeIpc(() => Promise.reject(text));
    stubWindow(ipc);
    const rejection = await invokeCommand("bootstrap_workspace").catch((error) => error);
    expect(rejection).toBe(text);
    expect(errorText(rejection)).toBe(text);
  });

  it("lets the preview backend answer only the four preview-only commands", async () => {
    const { ipc } = fakeIpc((command) => Promise.reject(`unknown command ${command}`));
    stubWindow(ipc);
    expect([...previewOnlyCommands].sort()).toEqual([
      "export_agent_context_folders",
      "import_ombrel_sync_state_payload",
      "read_agent_context_export_status",
      "read_ombrel_sync_contract",
    ]);
    const status = await invokeCommand<{ root: string }>("export_agent_context_folders");
    expect(status.root).toBe("ORVEL_OS/exports/ombrel-context");
    await expect(invokeCommand("read_teams_state")).rejects.toBe("unknown command read_teams_state");
  });
});

describe("command bridge outside the shell", () => {
  it("answers from the preview backend after 200 ms", async () => {
    vi.useFakeTimers();
    stubWindow();
    let settled = false;
    const call = invokeCommand("check_update_manifest").then((value) => {
      settled = true;
      return value;
    });
    await vi.advanceTimersByTimeAsync(199);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(call).resolves.toMatchObject({ product: "ORVEL OS", version: "0.2.7" });
  });

  it("rejects an unknown command with an error carrying the display text", async () => {
    stubWindow();
    const rejection = await invokeCommand("read_teams_state").catch((error) => error);
    expect(rejection).toBeInstanceOf(Error);
    expect(errorText(rejection)).toBe("Unsupported mock command: read_teams_state");
  });
});

describe("window and system wrappers", () => {
  it("fail at once in a browser without calling the bridge", async () => {
    stubWindow();
    const invoke = vi.fn();
    const commands = createSystemCommands(invoke as never);
    const cases: [() => Promise<unknown>, string][] = [
      [() => commands.restartApp(), "Restart requires the installed ORVEL OS desktop app."],
      [() => commands.startFreshApp({ confirm: "RESET" }), "Start fresh requires the installed ORVEL OS desktop app."],
      [() => commands.wipeEverything({ confirm: "WIPE" }), "Wipe everything requires the installed ORVEL OS desktop app."],
      [() => commands.openLocalPath("/tmp"), "Native folder open requires the installed ORVEL OS app."],
      [() => commands.openPellionSessionWindow("  "), "Choose a P.E.L.L.I.O.N. thread before opening a new window."],
    ];
    for (const [call, sentence] of cases) await expect(call()).rejects.toThrow(sentence);
    expect(invoke).not.toHaveBeenCalled();
  });

  it("call the core inside the shell with the documented keys", async () => {
    const { ipc } = fakeIpc(async () => ({ ok: true }));
    stubWindow(ipc);
    const invoke = vi.fn(async () => ({ ok: true }));
    const commands = createSystemCommands(invoke as never);
    await commands.openExternalUrl("  https://example.org/a  ");
    await commands.openExternalUrl("   ");
    await commands.openPellionSessionWindow(" ses-1 ");
    await commands.wipeEverything({ confirm: "WIPE" });
    expect(invoke.mock.calls).toEqual([
      ["open_external_url", { url: "https://example.org/a" }],
      ["pellion_open_session_window", { sessionId: "ses-1" }],
      ["wipe_everything", { input: { confirm: "WIPE" } }],
    ]);
  });
});
