import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { createServer, type Server } from "node:http";
import { rmSync } from "node:fs";
import { OAuth2Server } from "oauth2-mock-server";
import {
  binaryMissing,
  ipc,
  required,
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

// An OpenAI sign-in through the browser shell of the real core: the npm OAuth server signs the
// user in (authorization code with PKCE), the callback is pasted, and "Re-check connection"
// probes the strict ChatGPT backend stand-in, which refuses a turn without a bearer token.

describe.skipIf(binaryMissing && !required)("Provider re-check after an OAuth sign-in", () => {
  let core: RunningCore | undefined;
  let accounts: RunningAccountService | undefined;
  let backend: RunningStrictProvider | undefined;
  let openrouter: RunningStrictProvider | undefined;
  let front: Server | undefined;
  let signInUrl = "";
  const user = "oauth-e2e@example.test";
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
    const port = (front.address() as { port: number }).port;
    signInUrl = `http://127.0.0.1:${port}`;
    oauth.issuer.url = signInUrl;

    backend = await startStrictProvider("chatgpt");
    openrouter = await startStrictProvider("openrouter");
    accounts = await startAccountService(user, password);
    core = await startCore({
      ORVEL_ACCOUNT_SERVICE_URL: accounts.url,
      ORVEL_OPENAI_AUTH_BASE_URL: signInUrl,
      ORVEL_CHATGPT_BACKEND_BASE_URL: backend.url,
      ORVEL_OPENROUTER_BASE_URL: openrouter.url,
      ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP: "1",
    });
    await ipc(core, "sign_in_account", { input: { handle: user, password } });
  });

  afterAll(async () => {
    const ended = core ? await stopCore(core) : undefined;
    if (accounts) await stopAccountService(accounts);
    if (backend) {
      expect((await backend.seen()).refusals).toEqual([]);
      await stopStrictProvider(backend);
    }
    if (openrouter) {
      expect((await openrouter.seen()).refusals).toEqual([]);
      await stopStrictProvider(openrouter);
    }
    await new Promise((done) => front?.close(done));
    if (core) {
      rmSync(core.folder, { recursive: true, force: true });
      expect(ended, `the core's stderr:\n${core.stderr()}`).toEqual({ code: 0, signal: null });
    }
  });

  it("keeps the connection and offers the catalog's models after a re-check", async () => {
    const started = await ipc(core!, "save_provider_setup", { input: { provider: "openai", method: "oauth" } });
    const authorization = started.provider.oauthAuthUrl as string;
    expect(authorization.startsWith(`${signInUrl}/oauth/authorize?`)).toBe(true);
    expect(new URL(authorization).searchParams.get("code_challenge_method")).toBe("S256");
    const redirect = await fetch(authorization, { redirect: "manual" });
    const callback = redirect.headers.get("location") ?? "";
    expect(callback.startsWith("http://localhost:1455/auth/callback?"), `${redirect.status} ${callback}`).toBe(true);
    const connected = await ipc(core!, "complete_provider_oauth", { input: { codeOrCallback: callback } });
    expect(connected.provider.status).toBe("oauth_connected");

    for (const round of [1, 2]) {
      const checked = await ipc(core!, "verify_quarn_provider");
      expect(checked.ok, `${round}: ${checked.message}`).toBe(true);
      expect(checked.message).toBe(
        "Provider live verification succeeded against OpenAI ChatGPT/Codex response audience with 14 usable models. ORVEL Core is ready.",
      );
      const seen = await backend!.seen();
      expect(seen.accepted.length).toBe(round);
      expect(seen.accepted.at(-1)).toMatchObject({ model: "gpt-5.6-luna", store: false, stream: true });
    }

    const snapshot = await ipc(core!, "read_quarn_runtime_snapshot");
    expect(snapshot.provider).toMatchObject({ configured: true, assistantAvailable: true, method: "oauth" });
    expect(["verified", "oauth_connected", "legacy_verified"]).toContain(snapshot.provider.status);
    const models = await ipc(core!, "list_quarn_models");
    expect(models.length).toBe(13);
    expect(models[0]).toMatchObject({ modelId: "gpt-5.5", isDefault: true, source: "static" });
    expect(models.some((model: any) => model.modelId === "gpt-5.5-pro")).toBe(false);
  });

  // The stand-in lists a model the built-in catalog lacks.
  it("offers a model the provider reported, and Pellion is seated on one Quarn lists", async () => {
    await ipc(core!, "save_provider_setup", { input: { provider: "openrouter", method: "api_key", apiKey: `sk-or-e2e-${randomBytes(12).toString("hex")}` } });
    const checked = await ipc(core!, "verify_quarn_provider");
    expect(checked.ok, checked.message).toBe(true);
    expect(checked.models.map((model: any) => model.modelId)).toEqual(["openai/gpt-4.1-mini"]);

    const models = await ipc(core!, "list_quarn_models");
    const ids = models.map((model: any) => model.modelId);
    expect(ids.length).toBe(7);
    expect(models[0]).toMatchObject({ modelId: "openrouter/auto", source: "static" });
    expect(models.at(-1)).toMatchObject({ modelId: "openai/gpt-4.1-mini", label: "OpenAI: GPT-4.1 Mini", source: "cache" });

    const options = await ipc(core!, "pellion_native_runtime_options");
    const provider = options.find((option: any) => option.id === "provider");
    expect(provider?.modelId, JSON.stringify(provider)).toBe("openai/gpt-4.1-mini");
    expect(ids).toContain(provider.modelId);
  });
});
