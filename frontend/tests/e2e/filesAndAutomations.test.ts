import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchChromium, pageQuiet, screenshotPath, watchCoreCommands } from "../browser/harness";
import { binary, binaryMissing, fakeAccountService, required, strictProviderServer } from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";
import { ipc, startSignedInQuarnCore, textReply, type QuarnSetup } from "./quarn";

// Through the real page of the browser shell: a 3 MiB file imported into Files is stored by the core
// byte for byte, a schedule made in Automations runs a Quarn turn against the strict OpenAI stand-in and
// shows its end on the open screen, and a schedule can start its own conversation from its dialog.

function filesUnder(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    return entry.isDirectory() ? filesUnder(path) : entry.isFile() ? [path] : [];
  });
}

if (!insideNetworkNamespace) {
  const missing = binaryMissing
    ? `the core binary ${binary} does not exist`
    : [fakeAccountService, strictProviderServer].filter((path) => !existsSync(path)).map((path) => `${path} does not exist`).join("; ");
  describeRunInNetworkNamespace("Files and Automations through the browser shell", "tests/e2e/filesAndAutomations.test.ts", missing, required, { ORVEL_E2E_BINARY: binary });
} else {
  describe("Files and Automations through the browser shell", () => {
    let setup: QuarnSetup | undefined;
    let browser: Browser | undefined;
    const scratch = mkdtempSync(join(tmpdir(), "orvel-e2e-files-"));

    beforeAll(async () => {
      setup = await startSignedInQuarnCore();
      browser = await launchChromium();
    });

    afterAll(async () => {
      await browser?.close();
      rmSync(scratch, { recursive: true, force: true });
      if (!setup) return;
      expect((await setup.provider.seen()).refusals).toEqual([]);
      const ended = await setup.stop();
      rmSync(setup.core.folder, { recursive: true, force: true });
      expect(ended, `the core's stderr:\n${setup.core.stderr()}`).toEqual({ code: 0, signal: null });
    });

    const openShell = async () => {
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page: Page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      await page.goto(setup!.core.url);
      const nav = (label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
      await nav("Overview").waitFor();
      return { context, page, pageErrors, nav };
    };

    it("imports a 3 MiB file that the core stores byte for byte, and the same file again as already present", async () => {
      const bytes = randomBytes(3 * 1_048_576);
      const sha = createHash("sha256").update(bytes).digest("hex");
      const path = join(scratch, "measurements.bin");
      writeFileSync(path, bytes);
      const { context, page, pageErrors, nav } = await openShell();
      try {
        await nav("Files & Folvane").click();
        await page.getByText("No files or Folvane").waitFor();
        const picker = page.locator('input[aria-label="Choose files to add"]');
        await picker.setInputFiles(path);
        await page.getByText("File import complete: 1 added.").waitFor();
        await page.getByRole("button", { name: "Document details" }).click();
        await page.locator(".files-details").getByText("Revision").waitFor();
        await page.screenshot({ path: screenshotPath("e2e-files-imported.jpg") });

        // The record the core kept, and the stored file beside it.
        const snapshot = await ipc(setup!.core, "read_artifact_snapshot");
        const record = snapshot.records.find((row: any) => row.blobId?.startsWith(`blob.local.${sha}.`));
        expect(record).toMatchObject({ title: "measurements.bin", revision: 1, tombstone: false, kind: "file" });
        expect(record.artifactId).toBe(`file.orvel.${sha}.${record.blobId.slice(-16)}`);
        expect(snapshot.blobs.find((blob: any) => blob.blobId === record.blobId)?.sha256).toBe(sha);
        const stored = filesUnder(setup!.core.folder).filter((file) => statSync(file).size === bytes.length);
        expect(stored.length, "one stored copy of the file").toBeGreaterThan(0);
        expect(stored.some((file) => readFileSync(file).equals(bytes))).toBe(true);

        await picker.setInputFiles(path);
        await page.getByText("File import complete: 1 already present.").waitFor();
        expect((await ipc(setup!.core, "read_artifact_snapshot")).records.filter((row: any) => row.blobId === record.blobId)).toHaveLength(1);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });

    it("creates a schedule whose manual run answers through Quarn and shows in Automations", async () => {
      const { core, provider } = setup!;
      const conversation = await ipc(core, "create_quarn_conversation", { input: { title: "Scheduled standup" } });
      await provider.script(textReply("Standup summary from the loopback model."));
      const { context, page, pageErrors, nav } = await openShell();
      try {
        await nav("Automations").click();
        await page.getByRole("button", { name: "Create a schedule" }).click();
        const dialog = page.getByRole("dialog", { name: "New schedule" });
        await dialog.getByLabel("Name").fill("Daily standup");
        await dialog.getByLabel("Exact Quarn conversation").selectOption(conversation.conversationId);
        await dialog.getByLabel("Prompt").fill("Summarise the standup");
        await dialog.getByRole("button", { name: "Create schedule" }).click();
        const card = page.getByRole("article", { name: "Daily standup" });
        await card.waitFor();
        expect(await card.innerText()).toContain("Created on this desktop");
        expect(await card.innerText()).toContain("Scheduled standup");

        await card.getByRole("button", { name: "Run now" }).click();
        // The screen stays open: its run shows how it ended without leaving Automations.
        const run = page.locator(".automations-run").first();
        await run.waitFor();
        await expect.poll(() => run.innerText()).toContain("Completed");
        expect(await page.locator(".topbar h1").innerText()).toBe("Automations");
        expect(await run.getByRole("button", { name: "Cancel run" }).count()).toBe(0);
        await page.screenshot({ path: screenshotPath("e2e-automations-run.jpg"), fullPage: true });

        const detail = await ipc(core, "read_quarn_conversation", { conversationId: conversation.conversationId });
        expect(detail.messages.map((message: any) => [message.role, message.content])).toEqual([
          ["user", "Summarise the standup"],
          ["assistant", "Standup summary from the loopback model."],
        ]);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });

    it("creates a schedule without voice by starting its Quarn conversation from the dialog", async () => {
      const { core } = setup!;
      const { context, page, pageErrors, nav } = await openShell();
      try {
        const open = async () => ((await ipc(core, "read_quarn_runtime_snapshot")).conversations as any[]).filter((row) => row.status === "open");
        const openBefore = await open();
        await nav("Automations").click();
        const add = page.getByRole("button", { name: /^(Create a schedule|Add schedule)$/ });
        await add.first().click();
        const dialog = page.getByRole("dialog", { name: "New schedule" });
        await dialog.getByLabel("Name").fill("Weekly retro");
        await dialog.getByLabel("Exact Quarn conversation").selectOption({ label: "New conversation titled after this schedule" });
        await dialog.getByLabel("Prompt").fill("Collect what went well this week");
        await page.screenshot({ path: screenshotPath("e2e-automations-new-conversation.jpg") });
        // Nothing is made until the schedule is saved.
        expect(await open()).toHaveLength(openBefore.length);
        await dialog.getByRole("button", { name: "Create schedule" }).click();
        const card = page.getByRole("article", { name: "Weekly retro" });
        await card.waitFor();

        // The core made one open conversation named after the schedule, and the schedule runs in it.
        const made = (await open()).filter((row) => !openBefore.some((before) => before.conversationId === row.conversationId));
        expect(made.map((row) => row.title)).toEqual(["Weekly retro"]);
        const scheduler = await ipc(core, "read_scheduler_snapshot");
        const saved = scheduler.schedules.find((row: any) => row.title === "Weekly retro");
        expect(saved).toMatchObject({ conversationId: made[0].conversationId, prompt: "Collect what went well this week", source: "desktop" });
        expect(await card.innerText()).toContain("Weekly retro");
        expect(await card.innerText()).not.toContain("Saved Quarn conversation");
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
