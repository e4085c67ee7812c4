import { describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { execFile } from "node:child_process";
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { pageSizes, launchChromium, screenshotPath } from "../browser/harness";
import {
  binary,
  binaryMissing,
  coreRequest,
  fakeAccountService,
  ipc,
  required,
  sqlite,
  startAccountService,
  startCore,
  stopAccountService,
  stopCore,
  type RunningCore,
} from "./core";

const runFile = promisify(execFile);

const repairMessage = "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.";
const quarnSentence =
  "The Quarn conversations store needs repair because some of its saved data does not open: restore the workspace from a backup, then start ORVEL OS again.";
const options = [
  "Nothing was changed: ORVEL OS stopped before it changed any of the workspace's data, and it keeps what it could not open exactly as it found it.",
  "Restore the workspace folder named above from a backup of it, with ORVEL OS closed.",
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

if (missing && required) {
  describe("repair mode through the browser shell", () => {
    it("finds the core binary and the fake account service", () => {
      throw new Error(missing);
    });
  });
} else {
  describe.skipIf(Boolean(missing))("repair mode through the browser shell", () => {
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
        expect(status.details).toContain(`The workspace to restore is the folder ${core.workspace}.`);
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
          await page.screenshot({ path: screenshotPath(`e2e-repair-mode-${viewport.width}x${viewport.height}.png`), fullPage: true });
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
  });
}
