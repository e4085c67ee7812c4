import { expect, it } from "vitest";
import { spawn } from "node:child_process";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { launchChromium } from "../browser/harness";
import { patience, testLimit } from "../patience";
import { randomBytes } from "node:crypto";
import { binary, binaryMissing, describeAgainstTheCore, ipc, startAccountService, startCore, stopAccountService, stopCore, type RunningCore } from "./core";

const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";
const holderScript = new URL("./oldPortHolder.mjs", import.meta.url).pathname;
// The modules the page loads after it is up, and the rail's screens that use them.
const lazyModules = /\/assets\/(MessagesDomain|TeamsDomain|CodingDomain|VaultDomain|DashboardsView|SyncView|FilesScreen|AutomationsScreen|SystemsScreen|RuntimesScreen|ProjectsView|ProofView|TimelineView|SettingsView|NebulaCanvas|shellDialog)-[^/]*$/;
const screens = ["Coding", "Teams", "Automations", "Vault", "Messages", "Memory", "Projects", "Files & Folvane", "Dashboards", "Runtimes", "Systems", "Timeline", "Proof", "Ombrel"];
const nav = (page: Page, label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });

interface Logged {
  method?: string;
  url?: string;
  headers?: Record<string, string>;
  body?: string;
  listening?: number;
}

// Another program binds the port the tab remembers once the app has left it; the app comes
// back elsewhere. The tab, driven as the user would, sends that program no token and no action.
describeAgainstTheCore("the browser shell's old address taken by another program", binaryMissing ? `the core binary ${binary} does not exist` : "", () => {
  it("sends the program on the old port no token and no action, and the terminal names it", async () => {
    const user = "old-address-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const accounts = await startAccountService(user, password);
    const env = { ORVEL_ACCOUNT_SERVICE_URL: accounts.url };
    const browser = await launchChromium();
    let core: RunningCore | undefined = await startCore(env, { port: null });
    const folder = core.folder;
    const firstToken = core.token;
    const oldPort = Number(new URL(core.origin).port);
    const relayFile = join(folder, "relay-port");
    const logged: Logged[] = [];
    let holder: ReturnType<typeof spawn> | undefined;
    try {
      await ipc(core, "sign_in_account", { input: { handle: user, password } });
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
      const page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      // The screens' modules cannot be had while the app is up, as if the page came up just as it
      // stopped: they are tried again, by the user, once another program holds the port.
      await page.route(lazyModules, (route) => route.abort());
      await page.goto(core.url);
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") !== null);
      await nav(page, "Overview").waitFor();
      expect(await page.evaluate(() => window.__ORVEL_IPC__!.invoke("test:slow_call", { key: "before", ms: 0 }).then(() => "made", String))).toBe("made");

      await stopCore(core);
      core = undefined;
      holder = spawn(process.execPath, [holderScript, String(oldPort), relayFile], { stdio: ["ignore", "pipe", "inherit"] });
      let lines = "";
      holder.stdout!.setEncoding("utf8").on("data", (text: string) => {
        lines += text;
        for (let newline = lines.indexOf("\n"); newline >= 0; newline = lines.indexOf("\n")) {
          logged.push(JSON.parse(lines.slice(0, newline)) as Logged);
          lines = lines.slice(newline + 1);
        }
      });
      await expect.poll(() => logged.some((entry) => entry.listening === oldPort), { timeout: patience }).toBe(true);
      await page.unroute(lazyModules);
      for (const screen of screens) {
        await nav(page, screen).click();
        const failure = page.locator(".route-failure:visible");
        if ((await failure.count()) === 0) continue;
        await failure.getByRole("button", { name: "Try again" }).click();
        await failure.waitFor({ timeout: patience });
      }
      await nav(page, "Overview").click();

      // What the user does meanwhile: a rename, and a key they save; and a poll of the screen's.
      const secret = "sk-held-key-that-only-the-app-may-see";
      await page.evaluate((key) => {
        const ipc = window.__ORVEL_IPC__!;
        const settled: string[] = [];
        Object.assign(window, { __settled: settled });
        for (const name of ["rename", key])
          void ipc.invoke("test:slow_call", { key: name, ms: 0 }).then(() => settled.push(name), (error) => settled.push(`${name}: ${error}`));
        void ipc.invoke("read_workspace_repair_status", {}).catch(() => {});
      }, secret);

      core = await startCore(env, { folder, port: null });
      const newPort = Number(new URL(core.origin).port);
      expect(newPort).not.toBe(oldPort);
      expect(core.token).not.toBe(firstToken);
      const running = core;

      // The program passes on the app's own answer to the tab's challenge: made for the app's
      // address, it proves nothing at the old one, and the tab says the app is to be found anew.
      writeFileSync(relayFile, String(newPort));
      const alert = page.getByRole("alert").filter({ hasText: restartedLine });
      const leaked = () => logged.some((entry) => entry.headers?.authorization !== undefined || entry.url?.includes("token="));
      await expect.poll(async () => leaked() || (await alert.count()) > 0, { timeout: patience }).toBe(true);

      const requests = logged.filter((entry) => entry.url !== undefined);
      for (const entry of requests) {
        expect(entry.headers?.authorization, entry.url).toBeUndefined();
        expect(entry.url).not.toContain("token=");
        for (const token of [firstToken, core.token]) expect(JSON.stringify(entry)).not.toContain(token);
        expect(JSON.stringify(entry)).not.toContain(secret);
        expect(entry.url?.split("?")[0]).toBe("/__orvel/prove");
      }
      expect(requests.some((entry) => entry.url?.startsWith("/__orvel/prove?challenge="))).toBe(true);
      expect(await alert.count()).toBe(1);
      // The terminal names who holds the old port, and warns off the tab still open there.
      await expect.poll(() => running.stderr(), { timeout: patience }).toContain(
        `ORVEL OS browser shell: port ${oldPort}, which this workspace used before, is taken by process ${holder.pid} (`,
      );
      expect(running.stderr()).toContain(`; using port ${newPort}. Do not use a tab still open at port ${oldPort}: what answers there is not ORVEL OS.`);
      // None of it was made at the program, nor at the app: they stay with the old tab.
      for (const key of ["rename", secret]) expect(await ipc(core, "test:runs", { key }), key).toMatchObject({ runs: 0 });
      expect(pageErrors).toEqual([]);
      await context.close();
    } finally {
      holder?.kill();
      await browser.close();
      if (core) await stopCore(core);
      rmSync(folder, { recursive: true, force: true });
      await stopAccountService(accounts);
    }
  }, testLimit);
});
