import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import {
  binary,
  binaryMissing,
  fakeAccountService,
  required,
  signInThroughPage,
  startAccountService,
  startCore,
  stopAccountService,
  stopCore,
  type RunningAccountService,
  type RunningCore,
  writtenText,
} from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";

// A signed-in user opens the Vault, stores an OpenAI key that a loopback stand-in of the models
// endpoint accepts (after refusing a wrong one, as OpenAI does), reveals it for its 20 seconds and
// mints an agent key seen once. Neither secret may stay in the page, its storage or the core's output.

interface OpenAiStandIn {
  url: string;
  requests: { path: string; authorization: string | undefined }[];
  close(): Promise<void>;
}

function openAiError(response: ServerResponse, status: number, message: string, code: string | null) {
  response.writeHead(status, { "content-type": "application/json" });
  response.end(JSON.stringify({ error: { message, type: "invalid_request_error", param: null, code } }));
}

// GET /v1/models with "Authorization: Bearer <key>"; a missing or wrong key is refused with 401 and the
// service's error object, any other route with 404 in the same shape.
async function startOpenAiStandIn(validKey: string): Promise<OpenAiStandIn> {
  const requests: OpenAiStandIn["requests"] = [];
  const server: Server = createServer((request: IncomingMessage, response: ServerResponse) => {
    const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    const authorization = request.headers.authorization;
    requests.push({ path, authorization });
    request.resume();
    if (request.method !== "GET" || path !== "/v1/models") {
      openAiError(response, 404, `Invalid URL (${request.method} ${path})`, null);
      return;
    }
    if (!authorization || !authorization.startsWith("Bearer ")) {
      openAiError(response, 401, "You didn't provide an API key. You need to provide your API key in an Authorization header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY).", null);
      return;
    }
    const key = authorization.slice("Bearer ".length);
    if (key !== validKey) {
      openAiError(response, 401, `Incorrect API key provided: ${key.slice(0, 3)}*********${key.slice(-4)}. You can find your API key at https://platform.openai.com/account/api-keys.`, "invalid_api_key");
      return;
    }
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ object: "list", data: [{ id: "gpt-4.1-mini", object: "model", created: 1744316542, owned_by: "system" }] }));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return { url: `http://127.0.0.1:${port}`, requests, close: () => new Promise((done) => server.close(() => done())) };
}

if (!insideNetworkNamespace) {
  const missing = binaryMissing ? `the core binary ${binary} does not exist` : !existsSync(fakeAccountService) ? `${fakeAccountService} does not exist` : "";
  describeRunInNetworkNamespace("the Vault through the browser shell", "tests/e2e/vaultScreen.test.ts", missing, required, { ORVEL_E2E_BINARY: binary });
} else {
  describe("the Vault through the browser shell", () => {
    const user = "vault-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const apiKey = `sk-proj-${randomBytes(16).toString("hex")}`;
    const wrongKey = `sk-proj-${randomBytes(16).toString("hex")}`;
    let openai: OpenAiStandIn | undefined;
    let accounts: RunningAccountService | undefined;
    let core: RunningCore | undefined;
    let browser: Browser | undefined;

    beforeAll(async () => {
      openai = await startOpenAiStandIn(apiKey);
      accounts = await startAccountService(user, password);
      core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: openai.url });
      browser = await launchChromium();
    });

    afterAll(async () => {
      await browser?.close();
      if (core) {
        await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
      }
      if (accounts) await stopAccountService(accounts);
      await openai?.close();
    });

    it("unlocks, stores and verifies an OpenAI key, reveals it for 20 seconds and shows a minted agent key once", async () => {
      const running = core!;
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      await context.grantPermissions(["clipboard-read", "clipboard-write"]);
      const page: Page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      const nav = (label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
      const vault = page.locator(".vault-domain");
      const storageText = () => page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
      let agentKey = "";
      try {
        await page.clock.install();
        await page.goto(running.url);
        await signInThroughPage(page, user, password);

        await nav("Vault").click();
        await page.getByRole("button", { name: "Unlock this Vault" }).click();
        await vault.getByText("Your Vault is ready").waitFor();

        const addKey = async (label: string, secret: string) => {
          await vault.getByRole("button", { name: "Add a provider key" }).first().click();
          const dialog = page.getByRole("dialog", { name: "Add credential" });
          await dialog.getByLabel("Provider").selectOption("openai");
          await dialog.getByLabel("Friendly label").fill(label);
          await dialog.getByLabel("API key").fill(secret);
          await dialog.getByRole("button", { name: "Store securely" }).click();
          await dialog.waitFor({ state: "detached" });
          await vault.getByRole("article", { name: label }).waitFor();
        };
        const verify = async (label: string, badge: string) => {
          const card = vault.getByRole("article", { name: label });
          await card.getByRole("button", { name: "Verify" }).click();
          await card.getByText(badge, { exact: true }).waitFor();
        };

        // A key just stored is to be verified, not verified "again".
        const order = page.getByRole("region", { name: "ORVEL Core provider order" });
        const flatOrder = async () => (await order.innerText()).replace(/\s+/g, " ").trim();
        await addKey("Wrong OpenAI", wrongKey);
        await expect.poll(flatOrder).toContain('The Vault key "Wrong OpenAI" (OpenAI) has not been verified yet.');
        expect(await flatOrder()).toContain(" Verify it or delete it here.");
        expect(await flatOrder()).not.toContain("again");
        // The stand-in refuses a wrong key, and the entry says so; now it is to be verified again.
        await verify("Wrong OpenAI", "Verification failed");
        await expect.poll(flatOrder).toMatch(/failed its last check .* Verify it again or delete it here\./);
        await addKey("Production OpenAI", apiKey);
        await verify("Production OpenAI", "Verified");
        expect(openai!.requests.filter((request) => request.path === "/v1/models").map((request) => request.authorization)).toEqual([`Bearer ${wrongKey}`, `Bearer ${apiKey}`]);
        await expect.poll(() => page.getByRole("region", { name: "ORVEL Core provider order" }).innerText()).toContain("Production OpenAI");

        const card = vault.getByRole("article", { name: "Production OpenAI" });
        await card.getByRole("button", { name: "Reveal for 20 seconds" }).click();
        await card.getByText(apiKey, { exact: true }).waitFor();
        await page.screenshot({ path: screenshotPath("e2e-vault-revealed.jpg") });
        await page.clock.fastForward(20_500);
        await card.getByText(apiKey, { exact: true }).waitFor({ state: "detached" });
        expect(await page.content()).not.toContain(apiKey);

        await vault.getByRole("button", { name: "Mint an Agent Key" }).click();
        const mint = page.getByRole("dialog", { name: "Mint an Agent Key" });
        await mint.getByLabel("Agent name").fill("Hermes on box #2");
        await mint.getByLabel("I understand this key grants access").check();
        await mint.getByRole("button", { name: "Mint key" }).click();
        const reveal = page.getByRole("alertdialog", { name: "Hermes on box #2 Agent Key" });
        await reveal.waitFor();
        agentKey = (await reveal.getByTestId("agent-key-value").innerText()).trim();
        expect(agentKey.length).toBeGreaterThan(20);
        await vault.getByText("hermes-on-box-2 · ORVEL Node agent").waitFor();
        await reveal.getByRole("button", { name: "I stored it — close" }).click();
        await reveal.waitFor({ state: "detached" });
        await page.screenshot({ path: screenshotPath("e2e-vault-open.jpg"), fullPage: true });

        // Locked, then unlocked: the open Vault does not say it is locked.
        await vault.getByRole("button", { name: "Lock Vault" }).click();
        await vault.getByText("Vault locked. Provider features can still use approved local keys without revealing them here.").waitFor();
        await page.getByRole("button", { name: "Unlock this Vault" }).click();
        await vault.getByRole("article", { name: "Production OpenAI" }).waitFor();
        expect(await vault.innerText()).not.toContain("Vault locked");
        for (const [width, height] of [[1920, 1080], [1440, 900], [1280, 800], [1024, 700]] as const) {
          await page.setViewportSize({ width, height });
          await page.screenshot({ path: screenshotPath(`e2e-vault-unlocked-again-${width}x${height}.jpg`) });
        }
        await page.setViewportSize({ width: 1440, height: 900 });

        const dom = await page.content();
        expect(dom).not.toContain(apiKey);
        expect(dom).not.toContain(wrongKey);
        expect(dom).not.toContain(agentKey);
        const stored = await storageText();
        for (const secret of [apiKey, wrongKey, agentKey]) expect(stored).not.toContain(secret);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }

      const ended = await stopCore(running);
      expect(ended, `the core's stderr:\n${running.stderr()}`).toEqual({ code: 0, signal: null });
      const logs = running.stdout() + running.stderr() + writtenText(running.folder);
      for (const secret of [apiKey, wrongKey, agentKey]) expect(logs).not.toContain(secret);
    });
  });
}
