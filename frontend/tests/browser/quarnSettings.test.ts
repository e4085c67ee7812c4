import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, pageQuiet, screenshotPath, signedInShellAnswer, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

function quarnSnapshot(overrides: Record<string, unknown> = {}) {
  return {
    identity: { id: "quarn", displayName: "Quarn", avatarUri: null, voice: null, personality: "Careful." },
    provider: { configured: true, assistantAvailable: true, status: "verified", provider: "OpenAI", method: "api_key" },
    settings: {
      model: "gpt-preview-x", iterationLimit: 200, runTimeoutSeconds: 7230, toolConcurrency: 8, toolBatchLimit: 64, providerTimeoutSeconds: 300,
      toolTimeoutSeconds: 120, contextRecentIterations: 24, mutatingApprovalMode: "ask", maxContextMessages: 80, noProgressRepeatLimit: 3,
      invalidToolRetryLimit: 2, malformedArgsRetryLimit: 2, contextToolOutputChars: 12000, updatedAt: "2026-12-16T10:00:00Z",
    },
    toolRegistry: [
      { toolId: "workspace.read_file", displayName: "Read file", description: "Reads a workspace file.", source: "builtin", enabled: true, requiresApproval: false },
      { toolId: "shell.run", displayName: "Shell", description: "Runs a command.", source: "builtin", enabled: true, requiresApproval: true },
    ],
    toolPermissions: [
      { toolId: "workspace.read_file", enabled: true, approvalMode: "allow" },
      { toolId: "shell.run", enabled: false, approvalMode: "ask" },
    ],
    mcpServers: [
      { serverId: "mcp-1", name: "Files", transport: "stdio", command: "node", args: ["server.js", "--root"], envKeys: ["API_TOKEN"], url: "", enabled: true, status: "ready", tools: [{ toolId: "mcp.files.list", displayName: "list" }], lastError: null },
    ],
    skills: [],
    conversations: [],
    ...overrides,
  };
}

const models = [
  { modelId: "gpt-5.1", label: "GPT-5.1", source: "static", isDefault: true, executionReady: true },
  { modelId: "gpt-5.1-mini", label: "GPT-5.1 mini", source: "network", isDefault: false, executionReady: true },
];

type Handler = (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;

function core(overrides: Record<string, Handler> = {}) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args);
    const shellAnswer = signedInShellAnswer(command);
    if (shellAnswer) return shellAnswer;
    switch (command) {
      case "read_quarn_runtime_snapshot":
        return { value: quarnSnapshot() };
      case "list_quarn_models":
        return { value: models };
      case "read_native_lanes_snapshot":
        return { error: "Unable to read native lane settings: database is locked" };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

async function openSettings(ipc: ReturnType<typeof core>, storage: Record<string, string> = {}) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, storage: { orvel_last_view: "Settings", ...storage } });
  await opened.page.goto("/");
  // Quarn's settings sit in the providers sheet.
  await opened.page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
  return opened;
}

const quarn = (page: Page) => page.locator("#quarn-settings");

describe("Quarn settings", () => {
  it("shows loading, data and error states in both themes", async () => {
    for (const [theme, storage] of [["orvel-dark", {}], ["orvel-light", { orvel_theme: "orvel-light" }]] as const) {
      let release: () => void = () => undefined;
      const held = new Promise<void>((done) => (release = done));
      const { context, page, errors } = await openSettings(core({ read_quarn_runtime_snapshot: async () => (await held, { value: quarnSnapshot() }) }), storage);
      await quarn(page).getByText("Loading Quarn's settings…").waitFor();
      await quarn(page).screenshot({ path: screenshotPath(`quarn-settings-loading-${theme}.jpg`), animations: "disabled" });
      release();
      await quarn(page).getByText("Provider ready").waitFor();
      // An uncatalogued saved model opens with the custom box on.
      await expect(quarn(page).getByLabel("Advanced: custom model ID").isChecked()).resolves.toBe(true);
      await expect(quarn(page).locator("select").first().inputValue()).resolves.toBe("");
      await expect(quarn(page).locator("select option").first().textContent()).resolves.toBe("Custom model active");
      await expect(quarn(page).locator("input[name=runTimeoutSeconds]").inputValue()).resolves.toBe("121");
      await quarn(page).getByText("High limits can create long, expensive runs.", { exact: false }).waitFor();
      await quarn(page).getByText("Unable to read native lane settings: database is locked").waitFor();
      await quarn(page).getByText("1 tools ready", { exact: false }).waitFor();
      await page.screenshot({ path: screenshotPath(`quarn-settings-${theme}.jpg`), animations: "disabled", fullPage: true });
      expect(errors).toEqual([]);
      await context.close();
    }

    const failing = await openSettings(core({ read_quarn_runtime_snapshot: () => ({ error: "Quarn store is unavailable." }), list_quarn_models: () => ({ error: "no models" }) }));
    await quarn(failing.page).getByText("Quarn store is unavailable.").waitFor();
    await quarn(failing.page).getByText("Loading Quarn's settings…").waitFor();
    await quarn(failing.page).screenshot({ path: screenshotPath("quarn-settings-error-orvel-dark.jpg"), animations: "disabled" });
    await failing.context.close();

    const empty = await openSettings(
      core({
        read_quarn_runtime_snapshot: () => ({ value: quarnSnapshot({ provider: { configured: false, assistantAvailable: false, status: "not_configured" }, mcpServers: [], toolPermissions: [] }) }),
        list_quarn_models: () => ({ error: "Verify a provider first." }),
      }),
    );
    for (const text of ["Provider setup needed", "Verify your provider to load available models", "Verify a provider first.", "No MCP servers configured.", "No skills created yet."]) {
      await quarn(empty.page).getByText(text).first().waitFor();
    }
    await quarn(empty.page).screenshot({ path: screenshotPath("quarn-settings-empty-orvel-dark.jpg"), animations: "disabled" });
    await empty.context.close();

    // A verified Settings provider that Quarn cannot call: the panel says why Quarn has no models,
    // not that the provider is unverified, nor that Pellion runs on it.
    const anthropic = { configured: true, provider: "Anthropic", method: "api_key", status: "verified", assistantAvailable: true, oauthError: null };
    const pellionOnly = await openSettings(
      core({
        bootstrap_workspace: () => ({ value: signedInSnapshot({ provider: anthropic }) }),
        refresh_provider_recovery_state: () => ({ value: signedInSnapshot({ provider: anthropic }) }),
        read_quarn_runtime_snapshot: () => ({ value: quarnSnapshot({ provider: { configured: false, assistantAvailable: false, status: "needs_setup" } }) }),
        list_quarn_models: () => ({ value: [] }),
      }),
    );
    await quarn(pellionOnly.page).getByText("Quarn runs only on OpenAI, OpenRouter, or Grok / xAI").waitFor();
    await quarn(pellionOnly.page).getByText("Connect one of these, or add a verified key in Vault, and the picker loads its models.").waitFor();
    expect(await quarn(pellionOnly.page).getByText("verified for Pellion", { exact: false }).count()).toBe(0);
    expect(await quarn(pellionOnly.page).getByText("Verify your provider to load available models").count()).toBe(0);
    await pellionOnly.context.close();
  });

  it("saves limits in seconds, refuses malformed env lines and keeps stored variables", async () => {
    let settingsInput: Record<string, unknown> | null = null;
    const saved: Record<string, unknown>[] = [];
    const { context, page, shell } = await openSettings(
      core({
        update_quarn_runtime_settings: (args) => {
          settingsInput = (args as { input: Record<string, unknown> }).input;
          return { value: { ...quarnSnapshot().settings, ...settingsInput } };
        },
        save_quarn_mcp_server: (args) => {
          saved.push((args as { input: Record<string, unknown> }).input);
          return { value: {} };
        },
      }),
    );
    await quarn(page).getByText("Provider ready").waitFor();
    await quarn(page).getByRole("button", { name: "Save limits" }).click();
    await quarn(page).getByText("Quarn runtime limits were saved for future runs.").waitFor();
    expect(settingsInput).toMatchObject({ runTimeoutSeconds: 7260, allowCustomModel: true, maxContextMessages: 80 });
    expect(settingsInput).not.toHaveProperty("updatedAt");

    // The form refuses values outside the bounds.
    await quarn(page).locator("input[name=iterationLimit]").fill("1001");
    await quarn(page).getByRole("button", { name: "Save limits" }).click();
    // The browser refuses the form on the click itself: a save would be asked before the page is quiet.
    await pageQuiet(page, shell);
    expect(shell.calls.filter((call) => call.command === "update_quarn_runtime_settings")).toHaveLength(1);

    await quarn(page).locator(".mcp-card").getByRole("button", { name: "Edit" }).click();
    await quarn(page).getByText("Preserving: API_TOKEN.", { exact: false }).waitFor();
    await quarn(page).getByLabel("Secret environment values").fill("=oops");
    await quarn(page).getByRole("button", { name: "Save server" }).click();
    await quarn(page).getByText("MCP env entries must use KEY=value, one per line.").waitFor();
    expect(saved).toHaveLength(0);
    await quarn(page).getByLabel("Secret environment values").fill("");
    await quarn(page).getByRole("button", { name: "Save server" }).click();
    await quarn(page).getByText("MCP server saved. Connect it to discover tools.").waitFor();
    expect(saved[0]).toEqual({ serverId: "mcp-1", name: "Files", transport: "stdio", command: "node", args: ["server.js", "--root"], env: {}, preserveEnvKeys: ["API_TOKEN"], url: "", enabled: true });
    await context.close();
  });

  it("keeps what the user typed when Quarn's settings are read again, and saves that", async () => {
    let stored = quarnSnapshot();
    let refuseSave = true;
    const inputs: Record<string, unknown>[] = [];
    const reads = () => shell.calls.filter((call) => call.command === "read_quarn_runtime_snapshot").length;
    const { context, page, shell } = await openSettings(
      core({
        read_quarn_runtime_snapshot: () => ({ value: stored }),
        update_quarn_runtime_settings: (args) => {
          const input = (args as { input: Record<string, unknown> }).input;
          inputs.push(input);
          if (refuseSave) return { error: "Unable to save Quarn runtime settings: disk I/O error" };
          stored = quarnSnapshot({ settings: { ...stored.settings, ...input, updatedAt: "2026-12-16T10:05:00Z" } });
          return { value: stored.settings };
        },
      }),
    );
    await quarn(page).getByText("Provider ready").waitFor();
    const field = (name: string) => quarn(page).locator(`input[name=${name}]`);
    await field("iterationLimit").fill("321");
    await quarn(page).getByLabel("Personality").fill("Terse.");
    await quarn(page).getByLabel("Exact provider model ID").fill("vendor/next-model");

    // Readiness moved while the user was typing: another tab saved a batch guard of 70.
    stored = quarnSnapshot({ settings: { ...stored.settings, toolBatchLimit: 70 } });
    const before = reads();
    await expect.poll(() => [...shell.listeners.values()].some((listener) => listener.event === "pellion://execution-availability")).toBe(true);
    await shell.emit("pellion://execution-availability", {});
    await expect.poll(reads).toBeGreaterThan(before);
    await pageQuiet(page, shell);
    await expect.poll(() => field("toolBatchLimit").inputValue()).toBe("70");
    await expect(field("iterationLimit").inputValue()).resolves.toBe("321");
    await expect(quarn(page).getByLabel("Personality").inputValue()).resolves.toBe("Terse.");
    await expect(quarn(page).getByLabel("Exact provider model ID").inputValue()).resolves.toBe("vendor/next-model");

    // A refused save keeps the edit; the next one saves it over what is stored now.
    await quarn(page).getByRole("button", { name: "Save limits" }).click();
    await quarn(page).getByText("Unable to save Quarn runtime settings: disk I/O error", { exact: false }).waitFor();
    await expect(field("iterationLimit").inputValue()).resolves.toBe("321");
    refuseSave = false;
    await quarn(page).getByRole("button", { name: "Save limits" }).click();
    await quarn(page).getByText("Quarn runtime limits were saved for future runs.").waitFor();
    expect(inputs.at(-1)).toMatchObject({ iterationLimit: 321, toolBatchLimit: 70, model: "gpt-preview-x" });

    // Saved, the field follows what is stored again.
    stored = quarnSnapshot({ settings: { ...stored.settings, iterationLimit: 400 } });
    await shell.emit("pellion://execution-availability", {});
    await expect.poll(() => field("iterationLimit").inputValue()).toBe("400");
    await context.close();
  });

  it("applies a catalogue model, guards approval-only tools and imports one skill", async () => {
    const { context, page, shell } = await openSettings(
      core({
        update_quarn_runtime_settings: (args) => ({ value: (args as { input: Record<string, unknown> }).input }),
        set_quarn_tool_permission: () => ({ value: {} }),
        import_quarn_skills: () => ({ value: [{ skillId: "s1" }] }),
      }),
    );
    await quarn(page).getByText("Provider ready").waitFor();
    await quarn(page).locator("select").first().selectOption("gpt-5.1-mini");
    await quarn(page).getByText("gpt-5.1-mini is now Quarn's active model.").waitFor();
    const update = shell.calls.find((call) => call.command === "update_quarn_runtime_settings")!.args as { input: Record<string, unknown> };
    expect(update.input).toMatchObject({ model: "gpt-5.1-mini", allowCustomModel: false });

    const shellRow = quarn(page).locator(".permission-row[data-tool-id='shell.run']");
    await expect(shellRow.locator("option[value=allow]").isDisabled()).resolves.toBe(true);
    await expect(shellRow.locator("option[value=allow]").textContent()).resolves.toBe("Approval always required");
    await expect(shellRow.innerText()).resolves.toContain("Exact approval always required");
    await quarn(page).locator(".permission-row[data-tool-id='workspace.read_file'] select").selectOption("deny");
    await quarn(page).getByText("Tool permission saved.").waitFor();
    expect(shell.calls.find((call) => call.command === "set_quarn_tool_permission")?.args).toEqual({ input: { toolId: "workspace.read_file", enabled: true, approvalMode: "deny" } });

    await quarn(page).getByLabel("Import skills file").setInputFiles({ name: "skills.json", mimeType: "application/json", buffer: Buffer.from('{"skills":[{"name":"x"}]}') });
    await quarn(page).getByText("1 Quarn skill imported.").waitFor();
    expect(shell.calls.find((call) => call.command === "import_quarn_skills")?.args).toEqual({ payload: '{"skills":[{"name":"x"}]}' });
    await context.close();
  });
});
