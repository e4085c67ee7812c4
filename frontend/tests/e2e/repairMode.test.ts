import { expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { execFile } from "node:child_process";
import { closeSync, existsSync, openSync, readFileSync, rmSync, writeSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { pageSizes, launchChromium, screenshotPath } from "../browser/harness";
import {
  binary,
  binaryMissing,
  coreRequest,
  fakeAccountService,
  ipc,
  sqlite,
  startAccountService,
  startCore,
  stopAccountService,
  stopCore,
  type RunningCore,
  describeAgainstTheCore,
} from "./core";

const runFile = promisify(execFile);

const repairMessage = "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.";
const quarnSentence =
  "The Quarn conversations store needs repair because some of its saved data does not open: restore the workspace from a backup, then start ORVEL OS again.";
const options = [
  "Nothing was changed: ORVEL OS stopped before it changed any of the workspace's data, and it keeps what it could not open exactly as it found it.",
  "Before you restore or move anything, copy the whole workspace folder named above somewhere else, with ORVEL OS closed: that copy keeps everything the workspace holds now.",
  "Then quit ORVEL OS and start it again: every start checks the workspace again, and opens it as usual once it is sound.",
];
const sizes = pageSizes;
// Words of the store's own refusal and of the shell's missing state: never on the page.
const leaks = ["quarn_identity", "quarn_messages", ".manage()", "state not managed", "single-instance authority guard"];

// The sealed envelope with one character of its AES-GCM ciphertext changed: it still reads as
// an envelope, and its authentication fails.
function withOneCiphertextByteChanged(sealed: string): string {
  const envelope = JSON.parse(sealed);
  const prefix = "orvel-field:v3:";
  expect(envelope.ciphertext.startsWith(prefix)).toBe(true);
  const field = JSON.parse(Buffer.from(envelope.ciphertext.slice(prefix.length), "base64url").toString("utf8"));
  const at = Math.floor(field.ciphertext.length / 2);
  field.ciphertext = `${field.ciphertext.slice(0, at)}${field.ciphertext[at] === "A" ? "B" : "A"}${field.ciphertext.slice(at + 1)}`;
  envelope.ciphertext = prefix + Buffer.from(JSON.stringify(field), "utf8").toString("base64url");
  return JSON.stringify(envelope);
}

const missing = binaryMissing ? `the core binary ${binary} does not exist` : !existsSync(fakeAccountService) ? `${fakeAccountService} does not exist` : "";

describeAgainstTheCore("repair mode through the browser shell", missing, () => {
  it("a start on a workspace with a changed sealed Quarn value shows why, each detail and what to do, whole at every size", async () => {
    const user = "repair-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const accounts = await startAccountService(user, password);
    const env = { ORVEL_ACCOUNT_SERVICE_URL: accounts.url };
    let core: RunningCore | undefined = await startCore(env, { port: null });
    const folder = core.folder;
    const browser = await launchChromium();
    try {
      // Signed in, the Quarn store opened once: its identity row holds a sealed value.
      await ipc(core, "sign_in_account", { input: { handle: user, password } });
      await ipc(core, "read_quarn_runtime_snapshot");
      await stopCore(core);
      core = undefined;
      const database = join(folder, "workspace", "system", "orvel.db");
      // One character of its ciphertext changed, with the app stopped.
      const sealed = await sqlite(database, "SELECT presentation_ciphertext FROM quarn_identity LIMIT 1;");
      const changed = withOneCiphertextByteChanged(sealed);
      await runFile("sqlite3", ["-batch", database, `UPDATE quarn_identity SET presentation_ciphertext = '${changed.replaceAll("'", "''")}';`]);

      core = await startCore(env, { folder, port: null });
      expect(core.stderr()).toContain(`${repairMessage} ${quarnSentence}`);
      const status = await ipc(core, "read_workspace_repair_status");
      expect(status.message).toBe(repairMessage);
      expect(status.details[0]).toBe(quarnSentence);
      // The copy the first initialisation after the database's creation took holds none of what
      // the sign-in saved: the advice says when it was taken and that restoring it loses that.
      const kept = join(core.workspace, "system", "legacy-backups", "account-authority-v1");
      const capturedAt: string = JSON.parse(readFileSync(join(kept, "receipt.json"), "utf8")).capturedAt;
      const now = "0 Quarn conversations, 1 phone-continuity event, 0 work events and 0 machines";
      expect(status.details.slice(1)).toEqual([
        `The workspace to restore is the folder ${core.workspace}. It holds ${now} now.`,
        `ORVEL OS keeps a copy of the workspace database from before its migration, taken ${capturedAt.slice(0, 10)} ${capturedAt.slice(11, 16)} UTC: ${join(kept, "orvel.db.sqlite3")}. It holds 0 Quarn conversations, 0 phone-continuity events, 0 work events and 0 machines, against ${now} in the workspace now: it is older than the workspace's data, and restoring it loses everything saved since it was taken.`,
        "To keep what was saved since any copy was taken, restore the folder instead from a copy of your own made after it was saved, or leave the workspace as it is: ORVEL OS changes nothing in it while it stops in repair mode.",
      ]);
      // A refused call answers the start's sentence.
      await expect(coreRequest(core, "/__orvel/ipc", { cmd: "bootstrap_workspace", args: {} })).resolves.toMatchObject({
        body: { ok: false, error: `${repairMessage} ${quarnSentence}` },
      });

      for (const viewport of sizes) {
        const context = await browser.newContext({ viewport });
        const page = await context.newPage();
        const pageErrors: string[] = [];
        page.on("pageerror", (error) => pageErrors.push(error.message));
        await page.goto(core.url);
        await page.getByRole("heading", { level: 1, name: repairMessage }).waitFor();
        await expect(page.getByRole("alert").textContent()).resolves.toBe(quarnSentence);
        const problems = await page.evaluate((wanted) => {
          const found: string[] = [];
          const scroller = document.scrollingElement!;
          if (scroller.scrollWidth > innerWidth + 1) found.push(`the page scrolls sideways by ${scroller.scrollWidth - innerWidth} px`);
          const items = [...document.querySelectorAll<HTMLElement>("h1, p, li")];
          for (const text of wanted) {
            const item = items.find((element) => element.textContent === text);
            if (!item) {
              found.push(`missing: ${text}`);
              continue;
            }
            item.scrollIntoView({ block: "nearest" });
            const box = item.getBoundingClientRect();
            if (box.left < 0 || box.right > innerWidth + 1 || box.top < 0 || box.bottom > innerHeight + 1) found.push(`cut: ${text}`);
          }
          scroller.scrollTo(0, 0);
          return found;
        }, [repairMessage, ...status.details, ...options]);
        expect(problems, `${viewport.width}x${viewport.height}`).toEqual([]);
        const shown = await page.locator("body").innerText();
        for (const leak of leaks) expect(shown, leak).not.toContain(leak);
        expect(await page.getByRole("navigation").count()).toBe(0);
        await page.screenshot({ path: screenshotPath(`e2e-repair-mode-${viewport.width}x${viewport.height}.jpg`), fullPage: true });
        expect(pageErrors).toEqual([]);
        await context.close();
      }
    } finally {
      await browser.close();
      if (core) await stopCore(core);
      await stopAccountService(accounts);
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it("a start whose copy from before the migration changed in place says so in words, with the copy's time and what the workspace holds, and logs SQLite's text", async () => {
    // The first start makes the database; the second takes the copy of it, as it then is.
    let core: RunningCore | undefined = await startCore({}, { port: null });
    const folder = core.folder;
    const browser = await launchChromium();
    try {
      await stopCore(core);
      core = await startCore({}, { folder, port: null });
      await stopCore(core);
      core = undefined;
      const database = join(folder, "workspace", "system", "orvel.db");
      const machines = ["machine-1", "machine-2", "machine-3", "machine-4", "machine-5"]
        .map((id) => `('${id}', 'Build box', 'builder', 'linux', '[]', 'online', 't')`)
        .join(", ");
      await runFile("sqlite3", ["-batch", database, `INSERT INTO machines (id, name, role, os, tags_json, status, updated_at) VALUES ${machines};`]);
      const kept = join(folder, "workspace", "system", "legacy-backups", "account-authority-v1");
      const receipt = JSON.parse(readFileSync(join(kept, "receipt.json"), "utf8"));
      const taken = `${receipt.capturedAt.slice(0, 10)} ${receipt.capturedAt.slice(11, 16)} UTC`;
      // Changed in place: the b-tree headers of five of its pages overwritten.
      const file = openSync(join(kept, "orvel.db.sqlite3"), "r+");
      for (let page = 1; page <= 5; page++) writeSync(file, Buffer.alloc(64, 0xa5), 0, 64, page * 4096);
      closeSync(file);

      core = await startCore({}, { folder, port: null });
      const changedSentence =
        "The copy of the workspace database that ORVEL OS keeps from before its migration has changed since it was taken, so ORVEL OS did not open the workspace. The workspace itself was not changed.";
      const details = [
        changedSentence,
        `The workspace is the folder ${core.workspace}. It holds 0 Quarn conversations, 0 phone-continuity events, 0 work events and 5 machines now.`,
        `The copy of its database ORVEL OS kept from before its migration, taken ${taken}, is ${join(kept, "orvel.db.sqlite3")}. It no longer matches what ORVEL OS recorded of it when it took it, so it is no copy to restore from.`,
        `To open the workspace as it is now, with everything it holds: quit ORVEL OS, move the folder ${kept} out of the workspace and keep it, then start ORVEL OS again. It takes a new copy of the workspace database before anything else.`,
      ];
      const status = await ipc(core, "read_workspace_repair_status");
      expect(status).toEqual({ required: true, message: repairMessage, details });
      // The proof's own text is in the log of the start, never on the page.
      expect(core.stderr()).toContain(
        "ORVEL OS start-up stopped at: workspace_repair_required: pre-migration SQLite backup is not proven; no schema migration was attempted: ",
      );
      const page = await browser.newPage();
      await page.goto(core.url);
      await page.getByRole("heading", { level: 1, name: repairMessage }).waitFor();
      await expect(page.getByRole("alert").textContent()).resolves.toBe(changedSentence);
      for (const detail of details.slice(1)) await page.getByText(detail, { exact: true }).waitFor();
      for (const option of options) await page.getByText(option, { exact: true }).waitFor();
      const shown = await page.locator("body").innerText();
      for (const raw of ["workspace_repair_required", "***", "btreeInitPage", "does not match its receipt"]) expect(shown, raw).not.toContain(raw);
      await page.screenshot({ path: screenshotPath("e2e-repair-mode-changed-copy.jpg"), fullPage: true });
      await page.close();
    } finally {
      await browser.close();
      if (core) await stopCore(core);
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
