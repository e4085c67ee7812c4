import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { rmSync } from "node:fs";
import type { Browser } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import {
  binaryMissing,
  freePort,
  ipc,
  required,
  signInThroughPage,
  startAccountService,
  startCore,
  startStrictProvider,
  stopAccountService,
  stopCore,
  stopStrictProvider,
  type RunningAccountService,
  type RunningCore,
  type RunningStrictProvider,
} from "./core";

// A verified API key, then "Change provider or account" and a new OpenAI login started and
// cancelled through the page of the real core: the editor promises the current route stays
// until the new setup succeeds, so while the login is pending the key still serves Pellion,
// and after the cancel it is the route again.

describe.skipIf(binaryMissing && !required)("Replacing a verified API key with a login that is cancelled", () => {
  let core: RunningCore | undefined;
  let accounts: RunningAccountService | undefined;
  let provider: RunningStrictProvider | undefined;
  let browser: Browser | undefined;
  const user = "replace-e2e@example.test";
  const password = `pw ${randomBytes(9).toString("base64url")}`;
  const apiKey = `sk-e2e-${randomBytes(12).toString("hex")}`;

  beforeAll(async () => {
    provider = await startStrictProvider("openai");
    accounts = await startAccountService(user, password);
    core = await startCore({
      ORVEL_ACCOUNT_SERVICE_URL: accounts.url,
      ORVEL_OPENAI_BASE_URL: provider.url,
      // The sign-in host is a loopback port where nothing listens: no page of it is ever asked for.
      ORVEL_OPENAI_AUTH_BASE_URL: `http://127.0.0.1:${await freePort()}`,
      ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP: "1",
    });
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    if (core) {
      await stopCore(core);
      rmSync(core.folder, { recursive: true, force: true });
    }
    if (accounts) await stopAccountService(accounts);
    if (provider) await stopStrictProvider(provider);
  });

  it("keeps the verified key as the route while the new login is pending and when it is cancelled", async () => {
    const context = await browser!.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const pageErrors: string[] = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    const nav = (label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
    try {
      await page.goto(core!.url);
      await signInThroughPage(page, user, password);
      await nav("Settings").click();
      await page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
      const dialog = page.getByRole("dialog", { name: "Providers" });
      await dialog.waitFor();
      await dialog.getByLabel("Provider", { exact: true }).selectOption("OpenAI");
      await dialog.getByLabel("Method", { exact: true }).selectOption("api_key");
      await dialog.getByLabel("API Key", { exact: true }).fill(apiKey);
      await dialog.getByRole("button", { name: "Connect ORVEL Core" }).click();
      await dialog.getByRole("button", { name: "Verify provider" }).click();
      await dialog.getByText("Provider verified", { exact: true }).waitFor();
      const verified = (await ipc(core!, "bootstrap_workspace")).provider;
      expect(verified).toMatchObject({ provider: "OpenAI", method: "api_key", status: "verified", assistantAvailable: true });

      await dialog.getByRole("button", { name: "Change provider or account" }).click();
      await dialog.getByText("A new connection replaces the current ORVEL Core route only after setup succeeds.").waitFor();
      await dialog.getByLabel("Method", { exact: true }).selectOption("oauth");
      await dialog.getByRole("button", { name: "Start new ORVEL Core login" }).click();
      const cancel = dialog.getByRole("button", { name: "Cancel provider login" });
      await cancel.waitFor();
      await page.screenshot({ path: screenshotPath("e2e-provider-replace-pending.png") });

      // While the login is pending the key still serves Pellion, in the entry and in a turn.
      const seat = (await ipc(core!, "pellion_native_runtime_options")).find((option: any) => option.id === "provider");
      expect(seat, JSON.stringify(seat)).toMatchObject({ label: "OpenAI", ready: true, state: "ready" });
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      const answer = "Still on the kept key.";
      await provider!.script({ text: answer });
      await nav("Pellion").click();
      const composer = page.getByLabel("Message Pellion");
      await expect.poll(() => composer.isEnabled()).toBe(true);
      await composer.fill("Say hello");
      await composer.press("Enter");
      await page.getByRole("log").getByText(answer).waitFor();
      await page.screenshot({ path: screenshotPath("e2e-provider-replace-pending-pellion.png") });
      const seen = await provider!.seen();
      expect(seen.refusals).toEqual([]);
      expect(seen.accepted.filter((body) => JSON.stringify(body).includes("Say hello")).length).toBe(1);

      await nav("Settings").click();
      await page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
      await dialog.waitFor();
      await cancel.click();

      await dialog.getByText("Provider verified", { exact: true }).waitFor();
      await expect(dialog.getByText("No provider connected", { exact: true }).count()).resolves.toBe(0);
      await page.screenshot({ path: screenshotPath("e2e-provider-replace-cancelled.png") });
      const kept = (await ipc(core!, "bootstrap_workspace")).provider;
      expect(kept).toMatchObject({ provider: "OpenAI", method: "api_key", status: "verified", assistantAvailable: true, credentialRef: verified.credentialRef });
      // The kept key still answers a live check.
      const checked = await ipc(core!, "verify_quarn_provider");
      expect(checked.ok, checked.message).toBe(true);
      expect(pageErrors).toEqual([]);
    } finally {
      await context.close();
    }
  });
});
