import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { createServer, type Server } from "node:http";
import { rmSync } from "node:fs";
import { OAuth2Server } from "oauth2-mock-server";
import type { Browser, Page } from "playwright-core";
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
// until the new setup succeeds, so while the login is pending Settings' coverage row, Pellion
// and the voice orb all still find the key, and after the cancel it is the route again.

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
    const coreRow = page.locator(".settings-row", { hasText: /^ORVEL Core/ });
    const rowText = async () => (await coreRow.innerText()).replace(/\s+/g, " ").trim();
    // The orb's setup panel names what holds voice back; a missing provider is one such reason.
    const providerBlock = "Connect and verify the ORVEL Core provider before voice dispatch.";
    const orbDetail = async (expected: string | null) => {
      await nav("Messages").click();
      await page.locator(".voice-orb").dblclick();
      const panel = page.getByRole("complementary", { name: "Quarn voice" });
      const detail = panel.locator(".voice-detail");
      await detail.waitFor();
      // The orb reads Quarn's provider and the voice status first; the first reading waits for its block.
      if (expected === null) await expect.poll(() => page.locator(".voice-orb").getAttribute("data-phase")).toBe("blocked");
      else await expect.poll(() => detail.innerText()).toBe(expected);
      const shown = await detail.innerText();
      await panel.getByRole("button", { name: "Close voice panel" }).click();
      return shown;
    };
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
      // What Settings and the orb say with the key connected.
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await expect.poll(rowText).toMatch(/ORVEL Core (ORVEL Core ready|Ready for Pellion)/);
      const readyRow = await rowText();
      const readyOrb = await orbDetail(null);
      expect(readyOrb).not.toBe(providerBlock);
      await nav("Settings").click();
      await coreRow.click();
      await dialog.waitFor();

      await dialog.getByRole("button", { name: "Change provider or account" }).click();
      await dialog.getByText("A new connection replaces the current ORVEL Core route only after setup succeeds.").waitFor();
      await dialog.getByLabel("Method", { exact: true }).selectOption("oauth");
      await dialog.getByRole("button", { name: "Start new ORVEL Core login" }).click();
      const cancel = dialog.getByRole("button", { name: "Cancel provider login" });
      await cancel.waitFor();
      await page.screenshot({ path: screenshotPath("e2e-provider-replace-pending.jpg") });

      // While the login is pending Settings' row says what it said with the key connected, as the
      // core answers: the key still serves ORVEL Core.
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await expect.poll(rowText).toBe(readyRow);
      const pending = (await ipc(core!, "bootstrap_workspace")).provider;
      expect(pending).toMatchObject({ status: "oauth_pending", assistantAvailable: true, keptRoute: { provider: "OpenAI", method: "api_key" } });
      const seat = (await ipc(core!, "pellion_native_runtime_options")).find((option: any) => option.id === "provider");
      expect(seat, JSON.stringify(seat)).toMatchObject({ label: "OpenAI", ready: true, state: "ready" });
      for (const [width, height] of [[1440, 900], [1024, 700]]) {
        await page.setViewportSize({ width, height });
        await expect.poll(rowText).toBe(readyRow);
        await page.screenshot({ path: screenshotPath(`e2e-provider-replace-pending-settings-${width}.jpg`) });
      }
      await page.setViewportSize({ width: 1280, height: 800 });
      await orbDetail(readyOrb);
      const answer = "Still on the kept key.";
      await provider!.script({ text: answer });
      await nav("Pellion").click();
      const composer = page.getByLabel("Message Pellion");
      await expect.poll(() => composer.isEnabled()).toBe(true);
      await composer.fill("Say hello");
      await composer.press("Enter");
      await page.getByRole("log").getByText(answer).waitFor();
      await page.screenshot({ path: screenshotPath("e2e-provider-replace-pending-pellion.jpg") });
      const seen = await provider!.seen();
      expect(seen.refusals).toEqual([]);
      expect(seen.accepted.filter((body) => JSON.stringify(body).includes("Say hello")).length).toBe(1);

      await nav("Settings").click();
      await coreRow.click();
      await dialog.waitFor();
      await cancel.click();

      await dialog.getByText("Provider verified", { exact: true }).waitFor();
      await expect(dialog.getByText("No provider connected", { exact: true }).count()).resolves.toBe(0);
      await page.screenshot({ path: screenshotPath("e2e-provider-replace-cancelled.jpg") });
      const kept = (await ipc(core!, "bootstrap_workspace")).provider;
      expect(kept).toMatchObject({ provider: "OpenAI", method: "api_key", status: "verified", assistantAvailable: true, credentialRef: verified.credentialRef });
      expect(kept.keptRoute).toBeUndefined();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await expect.poll(rowText).toBe(readyRow);
      await orbDetail(readyOrb);
      // The kept key still answers a live check.
      const checked = await ipc(core!, "verify_quarn_provider");
      expect(checked.ok, checked.message).toBe(true);
      expect(pageErrors).toEqual([]);
    } finally {
      await context.close();
    }
  });
});

// An OpenAI sign-in connected (the npm OAuth server signs the user in, the ChatGPT backend
// stand-in answers), then a new login started from "Change provider or account" and cancelled:
// the connection's token is kept during the login, so it stays the route Settings, the orb and
// Pellion find until the cancel gives the connection back.

describe.skipIf(binaryMissing && !required)("Replacing a connected sign-in with a login that is cancelled", () => {
  let core: RunningCore | undefined;
  let accounts: RunningAccountService | undefined;
  let backend: RunningStrictProvider | undefined;
  let browser: Browser | undefined;
  let front: Server | undefined;
  const user = "replace-oauth-e2e@example.test";
  const password = `pw ${randomBytes(9).toString("base64url")}`;

  beforeAll(async () => {
    const oauth = new OAuth2Server();
    await oauth.issuer.keys.generate("RS256");
    // The OpenAI sign-in host's paths, served by the mock's own endpoints.
    front = createServer((request, response) => {
      if (request.url?.startsWith("/oauth/")) request.url = request.url.slice("/oauth".length);
      oauth.service.requestHandler(request, response);
    });
    await new Promise<void>((done) => front!.listen(0, "127.0.0.1", done));
    const signInUrl = `http://127.0.0.1:${(front.address() as { port: number }).port}`;
    oauth.issuer.url = signInUrl;
    backend = await startStrictProvider("chatgpt");
    accounts = await startAccountService(user, password);
    core = await startCore({
      ORVEL_ACCOUNT_SERVICE_URL: accounts.url,
      ORVEL_OPENAI_AUTH_BASE_URL: signInUrl,
      ORVEL_CHATGPT_BACKEND_BASE_URL: backend.url,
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
    if (backend) await stopStrictProvider(backend);
    await new Promise((done) => front?.close(done));
  });

  it("keeps the connection as the route while the new login is pending and when it is cancelled", async () => {
    const context = await browser!.newContext({ viewport: { width: 1280, height: 800 } });
    const page: Page = await context.newPage();
    const pageErrors: string[] = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    const nav = (label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
    const coreRow = page.locator(".settings-row", { hasText: /^ORVEL Core/ });
    const rowText = async () => (await coreRow.innerText()).replace(/\s+/g, " ").trim();
    const providerBlock = "Connect and verify the ORVEL Core provider before voice dispatch.";
    const orbDetail = async (expected: string | null) => {
      await nav("Messages").click();
      await page.locator(".voice-orb").dblclick();
      const panel = page.getByRole("complementary", { name: "Quarn voice" });
      const detail = panel.locator(".voice-detail");
      await detail.waitFor();
      if (expected === null) await expect.poll(() => page.locator(".voice-orb").getAttribute("data-phase")).toBe("blocked");
      else await expect.poll(() => detail.innerText()).toBe(expected);
      const shown = await detail.innerText();
      await panel.getByRole("button", { name: "Close voice panel" }).click();
      return shown;
    };
    const members = (provider: any) => {
      const { configured, provider: name, method, status, credentialRef, assistantAvailable } = provider;
      return { configured, provider: name, method, status, credentialRef, assistantAvailable };
    };
    try {
      await page.goto(core!.url);
      await signInThroughPage(page, user, password);
      const started = await ipc(core!, "save_provider_setup", { input: { provider: "OpenAI", method: "oauth" } });
      const redirect = await fetch(started.provider.oauthAuthUrl as string, { redirect: "manual" });
      const callback = redirect.headers.get("location") ?? "";
      expect(callback.startsWith("http://localhost:1455/auth/callback?"), `${redirect.status} ${callback}`).toBe(true);
      const connected = (await ipc(core!, "complete_provider_oauth", { input: { codeOrCallback: callback } })).provider;
      expect(connected).toMatchObject({ provider: "OpenAI", method: "oauth", status: "oauth_connected", assistantAvailable: true });
      await page.reload();
      await nav("Settings").click();
      await expect.poll(rowText).toMatch(/ORVEL Core (ORVEL Core ready|Ready for Pellion)/);
      const readyRow = await rowText();
      const readyOrb = await orbDetail(null);
      expect(readyOrb).not.toBe(providerBlock);

      await nav("Settings").click();
      await coreRow.click();
      const dialog = page.getByRole("dialog", { name: "Providers" });
      await dialog.getByRole("button", { name: "Change provider or account" }).click();
      await dialog.getByText("A new connection replaces the current ORVEL Core route only after setup succeeds.").waitFor();
      await dialog.getByLabel("Method", { exact: true }).selectOption("oauth");
      await dialog.getByRole("button", { name: "Start new ORVEL Core login" }).click();
      const cancel = dialog.getByRole("button", { name: "Cancel provider login" });
      await cancel.waitFor();

      // While the login is pending, Settings, the orb and Pellion read as with the connection.
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await expect.poll(rowText).toBe(readyRow);
      await page.screenshot({ path: screenshotPath("e2e-provider-replace-oauth-pending-settings.jpg") });
      await orbDetail(readyOrb);
      const answer = "Still on the kept sign-in.";
      await backend!.script({ text: answer });
      await nav("Pellion").click();
      const composer = page.getByLabel("Message Pellion");
      await expect.poll(() => composer.isEnabled()).toBe(true);
      await composer.fill("Say hello");
      await composer.press("Enter");
      await page.getByRole("log").getByText(answer).waitFor();
      const seen = await backend!.seen();
      expect(seen.refusals).toEqual([]);
      expect(seen.accepted.filter((body) => JSON.stringify(body).includes("Say hello")).length).toBe(1);
      const pending = (await ipc(core!, "bootstrap_workspace")).provider;
      expect(pending).toMatchObject({ status: "oauth_pending", assistantAvailable: true, keptRoute: { provider: "OpenAI", method: "oauth" } });

      await nav("Settings").click();
      await coreRow.click();
      await dialog.waitFor();
      await cancel.click();
      await dialog.getByText("Provider verified", { exact: true }).waitFor();
      const kept = (await ipc(core!, "bootstrap_workspace")).provider;
      expect(members(kept)).toEqual(members(connected));
      expect(kept.keptRoute).toBeUndefined();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await expect.poll(rowText).toBe(readyRow);
      await orbDetail(readyOrb);
      expect(pageErrors).toEqual([]);
    } finally {
      await context.close();
    }
  });
});
