import { expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium, screenshotPath } from "../browser/harness";
import { patience } from "../patience";
import {
  binary,
  binaryMissing,
  fakeAccountService,
  ipc,
  startAccountService,
  startCore,
  stopAccountService,
  stopCore,
  type RunningCore,
  describeAgainstTheCore,
} from "./core";

// A user whose workspace folder is a link to a folder elsewhere wipes everything from Settings;
// the app restarts itself, and both the tab the wipe was asked from and the page of the address
// it printed then open on a clean, ready workspace and say the wipe completed.

const completed = "Wipe everything completed: the previous workspace was removed and ORVEL OS restarted clean.";
// What the page says of a call cut off on its way (the browser's words or the shell's), or of start-up work left pending.
const cutOff = /Failed to fetch|lost this call's answer|stopped before it answered|remains pending/;
const readyLine = /ORVEL OS browser shell: (http:\/\/127\.0\.0\.1:\d+)\/#token=([A-Za-z0-9_-]+)\n/g;

const missing = binaryMissing ? `the core binary ${binary} does not exist` : !existsSync(fakeAccountService) ? `${fakeAccountService} does not exist` : "";

// The ready lines the core printed so far, the restarted process's after the first.
function readyLines(core: RunningCore) {
  return [...core.stdout().matchAll(readyLine)].map((match) => ({ url: match[0].slice(match[0].indexOf("http")).trim(), origin: match[1], token: match[2] }));
}

describeAgainstTheCore("wipe everything through a linked workspace folder", missing, () => {
  it("restarts on a clean, ready workspace whose first screen, in the asking tab and a new one, says the wipe completed", async () => {
    const user = "wipe-link-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const accounts = await startAccountService(user, password);
    const folder = mkdtempSync(join(tmpdir(), "orvel-e2e-"));
    const named = join(folder, "elsewhere", "orvel-workspace");
    const link = join(folder, "workspace");
    mkdirSync(named, { recursive: true });
    symlinkSync(named, link);
    let core: RunningCore | undefined;
    const browser = await launchChromium();
    try {
      core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OS_WORKSPACE_ROOT: link }, { folder, port: null });
      await ipc(core, "sign_in_account", { input: { handle: user, password } });
      await ipc(core, "read_quarn_runtime_snapshot");

      const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
      const page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      await page.goto(core.url);
      await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Settings", exact: true }).click();
      await page.locator(".settings-row").filter({ has: page.getByText("Local reset", { exact: true }) }).click();
      const sheet = page.getByRole("dialog", { name: "Local reset" });
      await sheet.waitFor();
      await sheet.getByLabel("Type WIPE to confirm").fill("WIPE");
      await sheet.getByRole("button", { name: "Back up and wipe everything" }).click();

      // The app runs itself again and prints the address of the clean workspace.
      const running = core;
      await expect.poll(() => readyLines(running).length, { timeout: patience }).toBe(2);
      const again = readyLines(running)[1]!;
      expect(lstatSync(link).isSymbolicLink()).toBe(false);
      expect(existsSync(named)).toBe(false);
      expect(readdirSync(folder).filter((name) => name.startsWith("orvel-wipe-pending"))).toEqual([]);

      // The tab the wipe was asked from takes the new address without a reload: it says the wipe
      // completed, and nothing of the restart's own call, which the new process never answers.
      await page.goto(again.url);
      await page.getByRole("status").filter({ hasText: completed }).waitFor();
      expect(await page.locator("body").innerText()).not.toMatch(cutOff);
      // The wipe's own request, out as the app went, is not made again by the process that followed.
      expect(readyLines(running)).toHaveLength(2);

      const fresh = await context.newPage();
      fresh.on("pageerror", (error) => pageErrors.push(error.message));
      await fresh.goto(again.url);
      // The first screen (signed out: the sign-in) says it, and keeps saying it beside what the
      // page's own first calls say (its automatic update check, refused here).
      await fresh.getByText("Automatic update check could not complete. Open Settings to try again.").waitFor();
      await fresh.getByRole("status").filter({ hasText: completed }).waitFor();
      await fresh.screenshot({ path: screenshotPath("e2e-wipe-through-link.jpg") });
      const restarted = { ...running, origin: again.origin, token: again.token, url: again.url };
      await expect(ipc(restarted, "read_workspace_repair_status")).resolves.toEqual({ required: false, message: "ORVEL OS workspace is ready.", details: [completed] });
      await expect(ipc(restarted, "bootstrap_workspace")).resolves.toMatchObject({ account: { status: "signed_out" } });
      expect(await fresh.locator("body").innerText()).not.toMatch(cutOff);
      expect(pageErrors).toEqual([]);
      await context.close();
    } finally {
      await browser.close();
      if (core) await stopCore(core);
      await stopAccountService(accounts);
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
