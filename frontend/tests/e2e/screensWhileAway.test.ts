import { expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { rmSync } from "node:fs";
import type { Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { patience, testLimit } from "../patience";
import { binary, binaryMissing, describeAgainstTheCore, ipc, startAccountService, startCore, stopAccountService, stopCore, type RunningCore } from "./core";

// While the app is away the page says that what the user does is made once it is back: every
// screen opens meanwhile, also one not opened before, as each screen's module was loaded once the
// page was up; and a screen that could not load in the away time opens once the app is back.

const awayReadLine = "could not be read";
const user = "screens-away-e2e@example.test";
const password = `pw ${randomBytes(9).toString("base64url")}`;

// Every screen of the rail, by its name there; none of them opened before the app stops.
const screens = ["Coding", "Teams", "Automations", "Vault", "Messages", "Memory", "Projects", "Files & Folvane", "Dashboards", "Runtimes", "Systems", "Skills", "Timeline", "Proof", "Ombrel"];

const nav = (page: Page, label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
const failures = (page: Page) => page.locator(".route-failure:visible");

describeAgainstTheCore("the screens while the app is away", binaryMissing ? `the core binary ${binary} does not exist` : "", () => {
  it("each screen opens while the app is away, and one that could not load then opens once it is back", async () => {
    const accounts = await startAccountService(user, password);
    const env = { ORVEL_ACCOUNT_SERVICE_URL: accounts.url };
    const browser = await launchChromium();
    let core: RunningCore | undefined = await startCore(env, { port: null });
    const folder = core.folder;
    try {
      await ipc(core, "sign_in_account", { input: { handle: user, password } });
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      // The Vault screen's script cannot be had until the app is back, as if the page came up just as it stopped.
      let vaultBlocked = true;
      await page.route(/\/assets\/VaultDomain-[^/]*\.js$/, (route) => (vaultBlocked ? route.abort() : route.continue()));
      await page.goto(core.url);
      await nav(page, "Overview").waitFor();
      await page.waitForLoadState("networkidle");

      await stopCore(core);
      core = undefined;
      const fetchedWhileAway: string[] = [];
      page.on("request", (request) => {
        if (new URL(request.url()).pathname.startsWith("/assets/")) fetchedWhileAway.push(request.url());
      });
      for (const screen of screens) {
        await nav(page, screen).click();
        await expect.poll(() => page.locator("h1").first().innerText(), { message: screen }).not.toBe("");
        if (screen === "Vault") {
          await failures(page).filter({ hasText: "Vault could not open" }).waitFor({ timeout: patience });
          continue;
        }
        expect(await failures(page).allInnerTexts(), screen).toEqual([]);
      }
      await page.screenshot({ path: screenshotPath("e2e-screens-while-away.png") });
      // Nothing was fetched in the away time but the Vault's script the page never had.
      expect(fetchedWhileAway.filter((url) => !/VaultDomain-/.test(url))).toEqual([]);

      vaultBlocked = false;
      core = await startCore(env, { folder, port: null });
      await page.goto(core.url);
      await nav(page, "Vault").click();
      // Back, the Vault opens without "Try again".
      await expect.poll(() => failures(page).count(), { timeout: patience }).toBe(0);
      await page.getByRole("heading", { name: "Vault" }).first().waitFor({ timeout: patience });
      expect(await page.locator("body").innerText()).not.toContain(awayReadLine);
      expect(pageErrors).toEqual([]);
      await context.close();
    } finally {
      await browser.close();
      if (core) await stopCore(core);
      rmSync(folder, { recursive: true, force: true });
      await stopAccountService(accounts);
    }
  }, testLimit);
});
