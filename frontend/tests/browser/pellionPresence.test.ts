import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, screenshotPath, signedInShellAnswer, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

type Handler = (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;

const runtimeOptions = [
  { id: "claude-code", label: "Claude Code", ready: true, availableModelIds: ["claude-fable-5", "claude-sonnet-5"] },
  { id: "codex", label: "Codex", ready: true, availableModelIds: ["gpt-5.6-luna", "gpt-5.6-sol"] },
  { id: "grok-cli", label: "Grok CLI", ready: false, availableModelIds: [] },
  { id: "provider", label: "OpenAI", ready: true, availableModelIds: [] },
];
const providerModels = [
  { modelId: "gpt-5.6-sol", label: "GPT-5.6 Sol", source: "network", isDefault: false, executionReady: true },
  { modelId: "o9-mini", label: "O9 Mini", source: "network", isDefault: true, executionReady: true },
  { modelId: "o9-max", label: "O9 Max", source: "network", isDefault: false, executionReady: false },
];
const usage = [
  { runtime: "codex", modelId: "gpt-5.6-luna", remainingPercent: 3.2, windowLabel: "Weekly", resetsAtLabel: "Mon 09:00" },
  { runtime: "codex", remainingPercent: 61, windowLabel: "5-hour" },
  { runtime: "claude-code", remainingPercent: 104.6, windowLabel: "Weekly" },
];
const storedKey = "orvel.pellion.execution.v1:account.12";

function coreFixture(overrides: Record<string, Handler> = {}) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args);
    const shellAnswer = signedInShellAnswer(command);
    if (shellAnswer) return shellAnswer;
    switch (command) {
      case "list_quarn_models":
        return { value: providerModels };
      case "pellion_native_runtime_options":
        return { value: runtimeOptions };
      case "pellion_usage":
        return { value: usage };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

const head = (page: Page) => page.getByRole("region", { name: "Pellion presence" });
const pickerButton = (page: Page) => head(page).locator(".pellion-model-picker-button");
const menu = (page: Page) => head(page).getByRole("listbox");
const focusedOption = (page: Page) => page.evaluate(() => (document.activeElement?.getAttribute("role") === "option" ? document.activeElement.querySelector(".pellion-model-option-label")?.textContent : null));
// The page loads on a shared machine: allow the picker's reads a generous while.
const showsChoice = (page: Page, text: string) => expect.poll(() => pickerButton(page).textContent()).toBe(text);
const buttonHasFocus = (page: Page) => pickerButton(page).evaluate((element) => element === document.activeElement);

describe("Pellion presence head", () => {
  it("shows the stored choice with its usage and drives the picker from the keyboard", async () => {
    let releaseUsage: () => void = () => undefined;
    const usageHeld = new Promise<void>((resolve) => (releaseUsage = resolve));
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: coreFixture({ pellion_usage: async () => (await usageHeld, { value: usage }) }),
      storage: {
        orvel_last_view: "Home",
        [storedKey]: JSON.stringify({ runtimeId: "codex", runtimeLabel: "Codex", modelId: "gpt-5.6-luna", modelLabel: "GPT-5.6 Luna" }),
      },
    });
    await page.goto("/");
    await expect(head(page).getAttribute("data-state")).resolves.toBe("listening");
    await expect(head(page).locator(".pellion-presence-status").textContent()).resolves.toBe("Ready");
    await showsChoice(page, "CODEX · GPT-5.6 LUNACHECKING");
    await expect(pickerButton(page).getAttribute("title")).resolves.toBe("Checking subscription usage. Switch runtime or model.");
    releaseUsage();
    await showsChoice(page, "CODEX · GPT-5.6 LUNA3% LEFT");
    await expect(pickerButton(page).locator(".pellion-usage-badge").getAttribute("class")).resolves.toBe("pellion-usage-badge low");
    await expect(pickerButton(page).getAttribute("title")).resolves.toBe("Weekly: 3.2% remaining · resets Mon 09:00. Switch runtime or model.");

    await pickerButton(page).click();
    await expect(menu(page).getByRole("group").evaluateAll((groups) => groups.map((group) => group.querySelector(".pellion-model-group-heading")?.textContent))).resolves.toEqual([
      "CLAUDE CODE",
      "CODEX",
    ]);
    await expect(menu(page).getByRole("option").evaluateAll((options) => options.map((option) => option.textContent))).resolves.toEqual([
      "Fable 5100% LEFTorchestration · judgment",
      "Sonnet 5100% LEFTfast implementation",
      "GPT-5.6 Sol61% LEFThard implementation",
      "GPT-5.6 Luna3% LEFTresearch · recon",
      "O9 Mini61% LEFTvia OpenAI",
    ]);
    // Opening focuses the selected option; Escape hands focus back to the button.
    await expect(focusedOption(page)).resolves.toBe("GPT-5.6 Luna");
    await expect(menu(page).getByRole("option", { selected: true }).textContent()).resolves.toContain("GPT-5.6 Luna");
    await page.keyboard.press("Escape");
    await menu(page).waitFor({ state: "detached" });
    await expect(buttonHasFocus(page)).resolves.toBe(true);

    await pickerButton(page).click();
    // A press on a group heading leaves no option focused; Arrow Up then goes to the first.
    await menu(page).locator(".pellion-model-group-heading").first().click();
    await expect(focusedOption(page)).resolves.toBeNull();
    const steps: [string, string][] = [
      ["ArrowUp", "Fable 5"],
      ["ArrowUp", "Fable 5"],
      ["ArrowDown", "Sonnet 5"],
      ["End", "O9 Mini"],
      ["ArrowDown", "O9 Mini"],
      ["Home", "Fable 5"],
      ["ArrowDown", "Sonnet 5"],
      ["x", "Sonnet 5"],
    ];
    for (const [key, label] of steps) {
      await page.keyboard.press(key);
      await expect(focusedOption(page), key).resolves.toBe(label);
    }
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await menu(page).waitFor({ state: "detached" });
    await expect(buttonHasFocus(page)).resolves.toBe(true);
    await expect(pickerButton(page).textContent()).resolves.toBe("CODEX · O9 MINI61% LEFT");
    await expect(page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? "null"), storedKey)).resolves.toEqual({
      runtimeId: "provider",
      runtimeLabel: "OpenAI",
      modelId: "o9-mini",
      modelLabel: "O9 Mini",
    });

    expect(errors).toEqual([]);
    await context.close();
  });

  it("says under the choices what a turn of the chosen runtime can reach on this computer", async () => {
    const cases = [
      {
        stored: { runtimeId: "codex", runtimeLabel: "Codex", modelId: "gpt-5.6-luna", modelLabel: "GPT-5.6 Luna" },
        reach: "Pellion runs Codex on this computer for orchestrator turns, with the reach of the account that started ORVEL.",
      },
      {
        stored: { runtimeId: "provider", runtimeLabel: "OpenAI", modelId: "o9-mini", modelLabel: "O9 Mini" },
        reach: "Pellion answers through the connected provider API. That turn starts no program on this computer and reaches no file or command here.",
      },
    ];
    for (const { stored, reach } of cases) {
      const { context, page, errors } = await openPage(suite.browser, suite.server.origin, {
        ipc: coreFixture(),
        storage: { orvel_last_view: "Home", [storedKey]: JSON.stringify(stored) },
      });
      await page.goto("/");
      await showsChoice(page, stored.runtimeId === "codex" ? "CODEX · GPT-5.6 LUNA3% LEFT" : "CODEX · O9 MINI61% LEFT");
      await pickerButton(page).click();
      await expect.poll(() => menu(page).locator(".pellion-model-reach").textContent()).toBe(reach);
      // Read out with the list, not as one of its choices.
      await expect(menu(page).evaluate((list) => document.getElementById(list.getAttribute("aria-describedby") ?? "")?.textContent)).resolves.toBe(reach);
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("keeps the stored choice, closes the menu on a press outside and opens the chat", async () => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: coreFixture(),
      storage: { orvel_last_view: "Home", [storedKey]: JSON.stringify({ runtimeId: "provider", runtimeLabel: "Earlier label", modelId: "o9-mini", modelLabel: "O9 Mini" }) },
    });
    await page.goto("/");
    await showsChoice(page, "CODEX · O9 MINI61% LEFT");
    // Choosing the active entry again reports nothing (the stored record stays as it was); a press outside closes the menu.
    await pickerButton(page).click();
    await menu(page).getByRole("option", { name: /O9 Mini/ }).click();
    await menu(page).waitFor({ state: "detached" });
    await pickerButton(page).click();
    await page.locator(".topbar h1").click();
    await menu(page).waitFor({ state: "detached" });

    await expect(page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? "null")?.runtimeLabel, storedKey)).resolves.toBe("Earlier label");
    await showsChoice(page, "CODEX · O9 MINI61% LEFT");

    await head(page).getByRole("button", { name: "Open Pellion chat" }).click();
    await expect(page.locator(".topbar h1").textContent()).resolves.toBe("Pellion");
    await expect(head(page).getAttribute("class")).resolves.toContain("avoid-bottom-controls");
    await expect(head(page).getByRole("img", { name: "Pellion animated reactor" }).getAttribute("width")).resolves.toBe("96");
    expect(shell.calls.filter((call) => call.command === "pellion_native_runtime_options").every((call) => JSON.stringify(call.args) === "{}")).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("says the Quarn store needs repair when the store refused, not that the provider failed", async () => {
    const repair = "The Quarn conversations store needs repair because some of its saved data does not open: restore the workspace from a backup, then start ORVEL OS again.";
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: coreFixture({ list_quarn_models: () => ({ error: "Quarn v4 row failed authentication: quarn_messages:m1" }) }),
      storage: { orvel_last_view: "Skills" },
    });
    await page.goto("/");
    const message = head(page).getByRole("status");
    await expect(message.textContent()).resolves.toBe(repair);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("shows the availability message on failure and refreshes on an availability event", async () => {
    let failing = true;
    let usageCalls = 0;
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: coreFixture({
        pellion_native_runtime_options: () => (failing ? { error: "pellion runtime host unavailable" } : { value: runtimeOptions }),
        pellion_usage: () => (++usageCalls === 1 ? { error: "usage unavailable" } : { value: usage }),
      }),
      storage: { orvel_last_view: "Skills" },
    });
    await page.goto("/");
    const message = head(page).getByRole("status");
    await expect(message.textContent()).resolves.toBe("Pellion could not refresh model availability. Open Settings and verify the provider, then try again.");
    await showsChoice(page, "NO MODELNOT REPORTED");
    await expect(pickerButton(page).isDisabled()).resolves.toBe(true);
    // The head still opens the chat.
    await expect(head(page).getByRole("button", { name: "Open Pellion chat" }).isEnabled()).resolves.toBe(true);

    failing = false;
    await expect.poll(() => [...shell.listeners.values()].filter((listener) => listener.event === "pellion://execution-availability").length).toBe(1);
    await shell.emit("pellion://execution-availability", null);
    await message.waitFor({ state: "detached" });
    // Nothing stored: the first entry is chosen.
    await showsChoice(page, "CLAUDE · FABLE 5100% LEFT");
    await expect(pickerButton(page).isEnabled()).resolves.toBe(true);
    expect(usageCalls).toBe(2);

    // The head stays off the Coding and Messages routes, and the subscription is not made again.
    for (const label of ["Coding", "Messages"]) {
      await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: false }).click();
      await expect(head(page).count(), label).resolves.toBe(0);
    }
    await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Skills", exact: false }).click();
    await head(page).waitFor();
    await showsChoice(page, "CLAUDE · FABLE 5100% LEFT");
    expect(shell.calls.filter((call) => call.command === "event:listen" && call.args?.event === "pellion://execution-availability")).toHaveLength(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("turns the resting reactor's rings a step a second without an animation every frame, and not at all under reduced motion", async () => {
    for (const reducedMotion of ["no-preference", "reduce"] as const) {
      const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { ipc: coreFixture(), storage: { orvel_last_view: "Skills" }, reducedMotion });
      await page.goto("/");
      const stack = head(page).locator(".pellion-reactor-stack");
      await stack.waitFor();
      const look = () =>
        stack.evaluate((element) => ({
          // Animations running on the reactor's own parts: each would draw a frame at every vsync.
          running: element.getAnimations({ subtree: true }).filter((animation) => animation.playState === "running").length,
          turns: Array.from(element.querySelectorAll<SVGSVGElement>(".reactor-spin, .reactor-counter")).map((ring) => ring.style.transform),
        }));
      const first = await look();
      await page.waitForTimeout(2200);
      const later = await look();
      expect(first.running, reducedMotion).toBe(0);
      expect(later.running, reducedMotion).toBe(0);
      if (reducedMotion === "reduce") {
        expect(later.turns).toEqual(["", ""]);
      } else {
        expect(later.turns.every((turn) => /^rotate\(-?\d+deg\)$/.test(turn))).toBe(true);
        expect(later.turns).not.toEqual(first.turns);
      }
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("saves screenshots of the head with the open picker in ORVEL Dark and ORVEL Light", async () => {
    for (const theme of ["orvel-dark", "orvel-light"]) {
      const { context, page } = await openPage(suite.browser, suite.server.origin, {
        ipc: coreFixture(),
        storage: { orvel_theme: theme, orvel_last_view: "Skills", [storedKey]: JSON.stringify({ runtimeId: "codex", runtimeLabel: "Codex", modelId: "gpt-5.6-sol", modelLabel: "GPT-5.6 Sol" }) },
      });
      await page.goto("/");
      await showsChoice(page, "CODEX · GPT-5.6 SOL61% LEFT");
      await pickerButton(page).click();
      await menu(page).waitFor();
      await page.screenshot({ path: screenshotPath(`pellion-presence-${theme}.jpg`), animations: "disabled" });
      await context.close();
    }
  });
});
