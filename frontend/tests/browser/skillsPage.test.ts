import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { capabilityTemplates } from "../../src/skills/capabilityTemplates";
import { openPage, screenshotPath, signedInShellAnswer, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

const firstHash = "3f5a1c9e7d2b4a6f8e0c1d3b5a7f9e2c4d6b8a0f1e3c5d7b9a2f4e6c8d0b1a3f";
const secondHash = "b7e2d4f6a8c0e1f3a5c7e9b1d3f5a7c9e0b2d4f6a8c1e3f5a7c9e2b4d6f8a0c2";

function skill(overrides: Record<string, unknown> = {}) {
  return {
    id: "delegate",
    name: "Delegate",
    enabled: true,
    source: "orvel-native",
    managedBy: "agent",
    triggerDescription: "When a coding task should run on a paired runtime with proof.",
    doctrineVersion: "3",
    doctrineHash: firstHash,
    doctrinePath: "/home/operator/.local/share/com.vaskerune.orvelos/ORVEL_OS/skills/delegate/SKILL.md",
    markdown: "# Delegate\n\nHand **one** bounded task to a ready runtime.\n\n- Watch the run\n- Bring back its proof",
    connectedRuntimes: ["Claude Code", "Codex"],
    routingSummary: "Pellion routes it to the ready runtime with the most measured headroom.",
    usageSummary: ["Used 4 times this week.", "Last run returned a verified snapshot."],
    ...overrides,
  };
}

type Handler = (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;

function core(handlers: Record<string, Handler>) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    const shell = signedInShellAnswer(command);
    if (shell) return shell;
    const handler = handlers[command];
    return handler ? handler(args) : { error: `unknown command ${command}` };
  };
}

async function openSkills(handlers: Record<string, Handler>, storage: Record<string, string> = {}) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc: core(handlers), storage: { orvel_last_view: "Skills", ...storage } });
  await opened.page.goto("/");
  await opened.page.locator(".skills-view").waitFor();
  return opened;
}

const rowTitles = (page: Page) => page.getByRole("region", { name: "Your skills" }).locator(".skills-row strong").allInnerTexts();

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

describe("Skills page", { timeout: 300_000 }, () => {
  it("lists the templates in their order when there is no native skill, and keeps them through a failed refresh", async () => {
    for (const [theme, storage] of themes) {
      let answer: IpcAnswer = { value: [] };
      const { context, page, shell, errors } = await openSkills({ pellion_native_skills: () => answer }, storage);
      await expect.poll(() => rowTitles(page)).toEqual(capabilityTemplates.map((template) => template.title));
      await page.getByRole("button", { name: "Set up skill" }).waitFor();
      await page.screenshot({ path: screenshotPath(`skills-templates-${theme}.jpg`), animations: "disabled" });

      const template = capabilityTemplates[1];
      await page.locator(`[data-capability-id="${template.id}"]`).click();
      const dialog = page.getByRole("dialog", { name: template.title });
      await dialog.getByText(template.testCommand).waitFor();
      await dialog.getByText("Instructions, proof, and inputs").click();
      for (const item of [...template.proof, ...template.inputs]) await dialog.getByText(item, { exact: true }).waitFor();
      const steps = dialog.getByRole("list", { name: "Skill forge workflow" }).locator("li strong");
      await expect(steps.allInnerTexts()).resolves.toEqual(["Define", "Bind runtime", "Scope access", "Instructions", "Dry run", "Proof", "Version"]);
      await page.screenshot({ path: screenshotPath(`skills-template-dialog-${theme}.jpg`), animations: "disabled" });
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });

      // A failed list read adds its line and leaves what was shown.
      answer = { error: "Pellion runtime host is not responding." };
      await page.getByRole("button", { name: "Refresh" }).click();
      await page.getByRole("alert").getByText("Pellion runtime host is not responding. Use Refresh to try again or return to another page.", { exact: false }).waitFor();
      await expect(page.getByRole("alert").locator("strong").innerText()).resolves.toBe("Skills are unavailable.");
      await expect(rowTitles(page)).resolves.toEqual(capabilityTemplates.map((entry) => entry.title));
      expect(shell.calls.filter((call) => call.command === "pellion_native_skills")).toHaveLength(2);
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("shows the registry while reading, a native skill before the templates, and a skill with no runtime", async () => {
    const gate = deferred<IpcAnswer>();
    const { context, page, errors } = await openSkills({ pellion_native_skills: () => gate.promise });
    // Templates are there at once; the native skills join them when the registry answers.
    await expect(page.getByRole("button", { name: "Refresh" }).isDisabled()).resolves.toBe(true);
    await expect.poll(() => rowTitles(page)).toEqual(capabilityTemplates.map((template) => template.title));
    gate.resolve({ value: [skill(), skill({ id: "audit", name: "Audit", enabled: false, connectedRuntimes: [], usageSummary: [] })] });
    await expect.poll(() => rowTitles(page)).toEqual(["Delegate", "Audit", ...capabilityTemplates.map((template) => template.title)]);
    const audit = page.locator('[data-skill-id="audit"]');
    await audit.getByText("No runtime ready").waitFor();
    await audit.getByText("Disabled").waitFor();
    await page.locator('[data-skill-id="delegate"]').getByText("Claude Code · Codex").waitFor();
    await audit.click();
    const dialog = page.getByRole("dialog", { name: "Audit" });
    await dialog
      .getByText(
        "No runtime can run this skill right now. Pellion routes it to the ready runtime with the most measured headroom. Connect and verify a supported runtime in ORVEL Core, then refresh Skills.",
      )
      .waitFor();
    await dialog.getByText("No usage has been reported.").waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });

  it("edits a doctrine against its hash: unchanged text cannot be saved, a stale hash keeps the editor, a save replaces the skill", async () => {
    for (const [theme, storage] of themes) {
      const updates: Record<string, unknown>[] = [];
      let stale = true;
      const { context, page, errors } = await openSkills(
        {
          pellion_native_skills: () => ({ value: [skill()] }),
          pellion_update_native_skill: (args) => {
            updates.push(args!);
            if (stale) return { error: "The doctrine changed on disk since it was read. Refresh Skills and edit the current doctrine." };
            return { value: skill({ markdown: args!.markdown, doctrineHash: secondHash, doctrineVersion: "4" }) };
          },
        },
        storage,
      );
      await page.locator('[data-skill-id="delegate"]').click();
      const dialog = page.getByRole("dialog", { name: "Delegate" });
      await dialog.getByText("Claude Code · Codex can run this skill now. Pellion routes it to the ready runtime with the most measured headroom.").waitFor();
      await expect(dialog.locator('[title="' + firstHash + '"]').innerText()).resolves.toBe(`${firstHash.slice(0, 12)}…`);
      await dialog.getByRole("region", { name: "Doctrine" }).locator("strong", { hasText: "one" }).waitFor();
      await dialog.getByText("Agent-managed doctrine.").waitFor();
      await page.screenshot({ path: screenshotPath(`skills-native-dialog-${theme}.jpg`), animations: "disabled" });

      await dialog.getByRole("button", { name: "Edit doctrine" }).click();
      const editor = dialog.getByLabel("Doctrine markdown");
      const save = dialog.getByRole("button", { name: "Save doctrine" });
      await dialog.getByText("No unsaved changes").waitFor();
      await expect(save.isDisabled()).resolves.toBe(true);
      await editor.fill(skill().markdown + "\n- Note the runtime in the receipt");
      await dialog.getByText("Unsaved changes", { exact: true }).waitFor();
      // Typing the stored text back leaves nothing to save.
      await editor.fill(skill().markdown);
      await expect(save.isDisabled()).resolves.toBe(true);
      const edited = skill().markdown + "\n- Note the runtime in the receipt";
      await editor.fill(edited);
      await save.click();
      await dialog.getByRole("alert").getByText("The doctrine changed on disk since it was read.", { exact: false }).waitFor();
      await expect(dialog.getByRole("alert").locator("strong").innerText()).resolves.toBe("Doctrine was not saved.");
      await expect(editor.inputValue()).resolves.toBe(edited);
      expect(updates).toEqual([{ skillId: "delegate", markdown: edited, baseHash: firstHash }]);
      await page.screenshot({ path: screenshotPath(`skills-doctrine-stale-${theme}.jpg`), animations: "disabled" });

      stale = false;
      await save.click();
      await dialog.getByRole("region", { name: "Doctrine" }).getByText("Note the runtime in the receipt").waitFor();
      await dialog.locator(`[title="${secondHash}"]`).waitFor();
      // Reopening the editor starts from the returned text, and its save names the returned hash.
      await dialog.getByRole("button", { name: "Edit doctrine" }).click();
      await expect(editor.inputValue()).resolves.toBe(edited);
      await editor.fill(edited + " and its model");
      await save.click();
      await dialog.getByRole("button", { name: "Edit doctrine" }).waitFor();
      expect(updates.map((update) => update.baseHash)).toEqual([firstHash, firstHash, secondHash]);

      // Cancel puts the stored text back.
      await dialog.getByRole("button", { name: "Edit doctrine" }).click();
      await editor.fill("scratch");
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.getByRole("button", { name: "Edit doctrine" }).click();
      await expect(editor.inputValue()).resolves.toBe(edited + " and its model");
      expect(updates).toHaveLength(3);
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("opens the set-up workflow from the header", async () => {
    const { context, page } = await openSkills({ pellion_native_skills: () => ({ value: [] }) });
    await page.getByRole("button", { name: "Set up skill" }).click();
    const dialog = page.getByRole("dialog", { name: "Set up a skill" });
    await dialog.getByText("Use this workflow to define and prove a reusable skill.").waitFor();
    await dialog.getByRole("list", { name: "Skill forge workflow" }).getByText("Promote the capability after the proof matches the claim.").waitFor();
    await context.close();
  });
});
