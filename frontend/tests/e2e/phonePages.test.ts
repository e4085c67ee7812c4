import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { binary, binaryMissing, fakeAccountService, ipc, required, signInThroughPage, startAccountService, startCore, stopAccountService, stopCore, type RunningCore } from "./core";
import { LanPhone, lanPhoneEnvironment, lanPrelude, makeLanPki, missingLanTools, PhoneClient, pkiVariable, startTlsProxy, stopTlsProxy, type TlsProxy } from "./lanPhone";
import { describeRunInNetworkNamespace, insideNetworkNamespace, peersBin } from "./pellion";

// Three phones of one name paired over the LAN proxy while the Sync page is open, then the chosen
// one unpairs itself through the device server's trust route: the page lists what is true without
// a reload, never keeps the gone phone chosen with RESET typed, and a refresh chooses no other
// phone for the user. Inside its own network and mount namespace, where the proxy's name and CA hold.

if (!insideNetworkNamespace) {
  const missing = binaryMissing ? `the core binary ${binary} does not exist` : missingLanTools();
  const pki = missing ? "" : makeLanPki();
  afterAll(() => {
    if (pki) rmSync(pki, { recursive: true, force: true });
  });
  describeRunInNetworkNamespace("phones paired and unpaired under the open Sync page", "tests/e2e/phonePages.test.ts", missing, required, { ORVEL_E2E_BINARY: binary, ORVEL_TEST_PEERS_BIN: peersBin, [pkiVariable]: pki }, { mounts: true, prelude: lanPrelude });
} else {
  describe("phones paired and unpaired under the open Sync page", () => {
    const user = "ombrel-phones-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const pki = process.env[pkiVariable] ?? "";
    let tailscale = "";
    let proxy: TlsProxy | undefined;
    let service: Awaited<ReturnType<typeof startAccountService>> | undefined;
    let core: RunningCore | undefined;
    let browser: Browser | undefined;
    let client: PhoneClient | undefined;

    beforeAll(async () => {
      expect(existsSync(`${pki}/ca.crt`), `${pkiVariable} should name the test PKI`).toBe(true);
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      tailscale = mkdtempSync(join(tmpdir(), "orvel-e2e-tailscale-"));
      proxy = await startTlsProxy(pki);
      service = await startAccountService(user, password);
      core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: service.url, ...lanPhoneEnvironment(tailscale) });
      browser = await launchChromium();
      client = new PhoneClient();
    });

    afterAll(async () => {
      await client?.close();
      await browser?.close();
      if (core) {
        const ended = await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
        expect(ended, `the core's stderr:\n${core.stderr()}`).toMatchObject({ code: 0 });
      }
      if (service) await stopAccountService(service);
      if (proxy) await stopTlsProxy(proxy);
      if (tailscale) rmSync(tailscale, { recursive: true, force: true });
    });

    it("keeps the phone list, the chosen phone and the trusted count true as phones come and go", async () => {
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page: Page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      try {
        await page.goto(core!.url);
        await signInThroughPage(page, user, password);
        await page.locator('[data-nav-key="Sync"]').click();
        const pairing = page.locator("#ombrel-agent-pairing");
        await pairing.waitFor();
        const trusted = page.getByRole("region", { name: "Desktop Companion" }).locator("div", { has: page.locator("dt", { hasText: /^Trusted devices$/ }) }).locator("dd");
        await expect.poll(() => trusted.textContent()).toBe("0");

        // Three phones, each paired from a session of its own; each names itself "E2E Pixel".
        const phones: LanPhone[] = [];
        for (const suffix of ["a", "b", "c"]) {
          const session = await ipc(core!, "create_ombrel_pairing_session");
          const phone = new LanPhone(client!, pki, "account.41", `device.phone.${suffix}`);
          const paired = await phone.pair(session.qrPayloadText);
          expect(paired.status, JSON.stringify(paired.body)).toBe(200);
          phones.push(phone);
        }
        await pairing.getByRole("button", { name: "Sync", exact: true }).click();
        await page.getByText("Advanced route details").click();
        const rows = page.locator(".paired-phones li");
        await expect.poll(() => rows.count()).toBe(3);
        // Three rows of one name still tell the phones apart.
        const names = await rows.locator("strong").allTextContents();
        expect(new Set(names).size, names.join(" | ")).toBe(3);
        for (const phone of phones) expect(names.some((name) => name.includes(phone.deviceId)), names.join(" | ")).toBe(true);
        await expect.poll(() => trusted.textContent()).toBe("3");

        // The second phone chosen with RESET typed, and then it unpairs itself.
        const reset = page.locator('[aria-label="Force re-pair / reset continuity"]');
        const choice = reset.getByLabel("Trusted phone");
        const confirm = reset.getByLabel("Type RESET to confirm");
        const revoke = reset.getByRole("button", { name: "Revoke and generate new QR" });
        await choice.selectOption("device.phone.b");
        await confirm.fill("RESET");
        await expect(revoke.isEnabled()).resolves.toBe(true);
        const gone = await phones[1].revokeSelf("request.trust.b");
        expect(gone.status, JSON.stringify(gone.body)).toBe(200);

        await page.getByText("A paired phone unpaired itself. Its synced content stays on this desktop.").waitFor();
        await expect.poll(() => rows.count()).toBe(2);
        await expect(page.locator('.paired-phones li[data-device-id="device.phone.b"]').count()).resolves.toBe(0);
        await expect(choice.locator('option[value="device.phone.b"]').count()).resolves.toBe(0);
        await expect.poll(() => choice.inputValue()).toBe("");
        await expect(confirm.inputValue()).resolves.toBe("");
        await expect(revoke.isDisabled()).resolves.toBe(true);
        await expect.poll(() => trusted.textContent()).toBe("2");
        await page.screenshot({ path: screenshotPath("e2e-phone-unpaired-itself.jpg"), fullPage: true });

        // A plain refresh chooses no other phone for the user.
        await pairing.getByRole("button", { name: "Sync", exact: true }).click();
        await page.getByText("Ombrel sync summary refreshed.").waitFor();
        await expect(choice.inputValue()).resolves.toBe("");
        await expect(revoke.isDisabled()).resolves.toBe(true);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
