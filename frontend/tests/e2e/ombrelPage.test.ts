import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { binaryMissing, fakeAccountService, required, signInThroughPage, startAccountService, startCore, stopAccountService, stopCore, type RunningCore } from "./core";

// The Messages screen and the Ombrel page against the real core's answers, signed in through the page.

describe.skipIf(binaryMissing && !required)("Messages and the Ombrel page against the real core", () => {
  let browser: Browser | undefined;
  let core: RunningCore | undefined;
  let service: Awaited<ReturnType<typeof startAccountService>> | undefined;
  const user = "ombrel-e2e@example.test";
  const password = `pw ${randomBytes(9).toString("base64url")}`;

  beforeAll(async () => {
    expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
    service = await startAccountService(user, password);
    core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: service.url });
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    if (core) {
      const ended = await stopCore(core);
      rmSync(core.folder, { recursive: true, force: true });
      expect(ended, `the core's stderr:\n${core.stderr()}`).toMatchObject({ code: 0 });
    }
    if (service) await stopAccountService(service);
  });

  it("signs in, shows the real conversations and the real pairing server without a failed call", async () => {
    const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
    const page: Page = await context.newPage();
    const pageErrors: string[] = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    const failed: string[] = [];
    page.on("response", async (response) => {
      if (new URL(response.url()).pathname !== "/__orvel/ipc") return;
      const command = String(JSON.parse(response.request().postData() ?? "{}").cmd);
      // The shell asks for this on every route change and ignores the refusal of a build without dashboards.
      if (command === "hide_dashboard_webview") return;
      const body = await response.json().catch(() => null);
      if (!body?.ok) failed.push(`${command}: ${JSON.stringify(body)}`);
    });
    await page.goto(core!.url);
    await signInThroughPage(page, user, password);

    await page.locator('[data-nav-key="Messages"]').click();
    await page.locator(".messages-sidebar-head").waitFor({ timeout: 30_000 });
    await expect(page.getByText("Messages are unavailable").count()).resolves.toBe(0);
    await page.screenshot({ path: screenshotPath("e2e-messages.png") });

    await page.locator('[data-nav-key="Sync"]').click();
    const pairing = page.locator("#ombrel-agent-pairing");
    await pairing.waitFor({ timeout: 30_000 });
    // Without a proven HTTPS transport in front of the listener the core is not phone-ready.
    await pairing.getByText("Secure HTTPS discovery transport is required before pairing.", { exact: false }).waitFor({ timeout: 30_000 });
    await expect(pairing.getByRole("button", { name: "Start" }).isDisabled()).resolves.toBe(true);
    await page.getByRole("region", { name: "Desktop Companion" }).getByText("Current mode").waitFor();
    await expect.poll(() => page.getByText("Desktop companion status could not be read.").count()).toBe(0);
    await page.screenshot({ path: screenshotPath("e2e-ombrel.png"), fullPage: true });

    await page.getByRole("button", { name: "Sync Ombrel" }).click();
    await page.getByText("Pair an Ombrel phone before syncing.").waitFor();
    expect(failed).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  }, 180_000);
});
