import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { binary, binaryMissing, fakeAccountService, ipc, required, signInThroughPage, startAccountService, startCore, stopAccountService, stopCore, type RunningCore } from "./core";
import { LanPhone, lanPhoneEnvironment, lanPrelude, makeLanPki, missingLanTools, PhoneClient, pkiVariable, startTlsProxy, stopTlsProxy, type TlsProxy } from "./lanPhone";
import { watchPageCalls } from "./pageCalls";
import { describeRunInNetworkNamespace, insideNetworkNamespace, peersBin } from "./pellion";

// The Messages screen and the Ombrel page against the real core's answers, signed in through the page.

describe.skipIf(insideNetworkNamespace || (binaryMissing && !required))("Messages and the Ombrel page against the real core", () => {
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
    const calls = await watchPageCalls(context);
    const page: Page = await context.newPage();
    const pageErrors: string[] = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    const failed = () =>
      calls.calls
        // The shell asks for this on every route change and ignores the refusal of a build without dashboards.
        .filter((call) => call.command !== "hide_dashboard_webview")
        // The automatic update attempt reads the website manifest, which a run without the internet cannot reach.
        .filter((call) => call.command !== "check_update_manifest")
        .filter((call) => call.envelope && !call.envelope.ok)
        .map((call) => `${call.command}: ${JSON.stringify(call.envelope)}`);
    await page.goto(core!.url);
    await signInThroughPage(page, user, password);

    await page.locator('[data-nav-key="Messages"]').click();
    await page.locator(".messages-sidebar-head").waitFor();
    await expect(page.getByText("Messages are unavailable").count()).resolves.toBe(0);
    await page.screenshot({ path: screenshotPath("e2e-messages.jpg") });

    await page.locator('[data-nav-key="Sync"]').click();
    const pairing = page.locator("#ombrel-agent-pairing");
    await pairing.waitFor();
    // Without a proven HTTPS transport in front of the listener the core is not phone-ready.
    await pairing.getByText("Secure HTTPS discovery transport is required before pairing.", { exact: false }).waitFor();
    await expect(pairing.getByRole("button", { name: "Start" }).isDisabled()).resolves.toBe(true);
    await page.getByRole("region", { name: "Desktop Companion" }).getByText("Current mode").waitFor();
    await expect.poll(() => page.getByText("Desktop companion status could not be read.").count()).toBe(0);
    await page.screenshot({ path: screenshotPath("e2e-ombrel.jpg"), fullPage: true });

    await page.getByRole("button", { name: "Sync Ombrel" }).click();
    await page.getByText("Pair an Ombrel phone before syncing.").waitFor();
    expect(failed()).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

// Pairing end to end: the page creates the session, the phone scans the QR from a screenshot and
// pairs over the LAN proxy, and messages travel both ways between the Messages screen and the
// phone. Runs again inside its own network and mount namespace, where the proxy's name and CA hold.
if (!insideNetworkNamespace) {
  const missing = binaryMissing ? `the core binary ${binary} does not exist` : missingLanTools();
  const pki = missing ? "" : makeLanPki();
  afterAll(() => {
    if (pki) rmSync(pki, { recursive: true, force: true });
  });
  describeRunInNetworkNamespace("pairing a phone from the page's QR inside a network namespace", "tests/e2e/ombrelPage.test.ts", missing, required, { ORVEL_E2E_BINARY: binary, ORVEL_TEST_PEERS_BIN: peersBin, [pkiVariable]: pki }, { mounts: true, prelude: lanPrelude });
} else {
  describe("a phone paired from the page's QR over the LAN proxy", () => {
    const user = "ombrel-pair-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const pki = process.env[pkiVariable] ?? "";
    const conversationId = "conversation.phone.e2e";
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

    it("pairs from the screenshotted QR, shows the phone, and carries messages both ways without a reload", async () => {
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const calls = await watchPageCalls(context);
      const page: Page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      await page.goto(core!.url);
      await signInThroughPage(page, user, password);

      await page.locator('[data-nav-key="Sync"]').click();
      const pairing = page.locator("#ombrel-agent-pairing");
      await pairing.waitFor();
      const start = pairing.getByRole("button", { name: "Start" });
      await expect.poll(() => start.isEnabled()).toBe(true);
      await start.click();
      const image = pairing.locator("img.qr-image");
      await image.waitFor();
      const qrFile = screenshotPath("e2e-ombrel-pairing-qr.jpg");
      await image.screenshot({ path: qrFile });
      const decoded = execFileSync("zbarimg", ["--raw", "-q", qrFile], { encoding: "utf8" }).trim();

      await calls.answer("create_ombrel_pairing_session");
      const sessions = calls.calls.filter((call) => call.command === "create_ombrel_pairing_session").map((call) => call.envelope as any);
      expect(sessions, JSON.stringify(sessions)).toHaveLength(1);
      expect(sessions[0].ok, JSON.stringify(sessions[0])).toBe(true);
      const session = sessions[0].value;
      expect(decoded).toBe(session.qrPayloadText);

      // The phone knows its own account; everything else it takes from the scanned link.
      const phone = new LanPhone(client!, pki, "account.41", "device.phone.e2e");
      const paired = await phone.pair(decoded);
      expect(paired.status, JSON.stringify(paired.body)).toBe(200);
      expect(phone.desktopKey, "the consume answer names the desktop key the page's session showed").toEqual(session.device.publicKey);
      expect(await phone.verifies(paired.body), "the consume answer verifies with that key").toBe(true);

      await pairing.getByRole("button", { name: "Sync", exact: true }).click();
      await page.locator(".sync-tiles").getByText("E2E Pixel").waitFor();
      await page.getByText("Advanced route details").click();
      await page.locator('.paired-phones li[data-device-id="device.phone.e2e"]').filter({ hasText: "E2E Pixel" }).waitFor();
      await page.screenshot({ path: screenshotPath("e2e-ombrel-paired.jpg"), fullPage: true });

      const opened = await phone.push("push.conversation", [
        { entityId: conversationId, domain: "conversations.messages", eventType: "conversation.upserted", data: { conversationId, title: "E2E Pixel chat", participantIds: [phone.deviceId] } },
        { entityId: "message.phone.e2e.1", domain: "conversations.messages", eventType: "message.created", data: { conversationId, messageId: "message.phone.e2e.1", text: "Hello from the phone.", role: "user" } },
      ]);
      expect(opened.status, JSON.stringify(opened.body)).toBe(202);

      await page.locator('[data-nav-key="Messages"]').click();
      await page.locator(`.conversation-row[data-conversation-id="${conversationId}"]`).click();
      // Messages of the open conversation are articles; the sidebar's previews are not.
      const shown = (text: string) => page.locator("article").filter({ hasText: text });
      await shown("Hello from the phone.").waitFor();

      const reply = `Desk reply ${randomBytes(4).toString("hex")}`;
      await page.getByRole("textbox", { name: "Message" }).fill(reply);
      await page.getByRole("button", { name: "Send" }).click();
      await shown(reply).waitFor();
      const served = await phone.pullUntil((event) => event?.payload?.data?.text === reply);
      expect(served, "the reply typed on the page reaches the phone's pull").not.toBeNull();
      expect(served.payload.data.conversationId).toBe(conversationId);
      expect(await phone.verifies(served), "the served reply carries the desktop's signature").toBe(true);

      const navigations: string[] = [];
      page.on("framenavigated", (frame) => frame === page.mainFrame() && navigations.push(frame.url()));
      const later = await phone.push("push.message", [
        { entityId: "message.phone.e2e.2", domain: "conversations.messages", eventType: "message.created", data: { conversationId, messageId: "message.phone.e2e.2", text: "Got it, thanks.", role: "user" } },
      ]);
      expect(later.status, JSON.stringify(later.body)).toBe(202);
      expect(later.body.acceptedEventIds, JSON.stringify(later.body)).toHaveLength(1);
      const stored = await ipc(core!, "read_ombrel_messages_conversation", { conversationId });
      expect(JSON.stringify(stored.messages), "the core holds the pushed message").toContain("Got it, thanks.");
      await shown("Got it, thanks.").waitFor();
      expect(navigations, "the conversation shows the pushed message without a reload").toEqual([]);
      await page.screenshot({ path: screenshotPath("e2e-ombrel-messages-both-ways.jpg") });

      // The phone opens Transfer; a file dropped there is stored as an artifact and queued for the phone.
      const transfer = await phone.push("push.transfer", [
        { entityId: "transfer.self", domain: "conversations.messages", eventType: "conversation.upserted", data: { conversationId: "transfer.self", title: "Transfer", participants: [{ participantId: phone.accountRef }] } },
      ]);
      expect(transfer.status, JSON.stringify(transfer.body)).toBe(202);
      await page.getByRole("button", { name: "Refresh" }).click();
      await page.locator('.conversation-row.pinned[data-conversation-id="transfer.self"]').click();
      const fileText = `Notes for the phone ${randomBytes(4).toString("hex")}\n`;
      const dropped = await page.evaluateHandle((text) => {
        const data = new DataTransfer();
        data.items.add(new File([text], "phone-notes.txt", { type: "text/plain" }));
        return data;
      }, fileText);
      const conversationPane = page.locator("section.messages-conversation");
      await conversationPane.dispatchEvent("dragover", { dataTransfer: dropped });
      await page.getByText("Drop files into Transfer").waitFor();
      await conversationPane.dispatchEvent("drop", { dataTransfer: dropped });
      await shown("Shared phone-notes.txt").waitFor();
      const imported = await expect
        .poll(async () => ((await ipc(core!, "read_artifact_snapshot")).records ?? []).find((record: any) => record.title === "phone-notes.txt") ?? null)
        .not.toBeNull()
        .then(async () => ((await ipc(core!, "read_artifact_snapshot")).records as any[]).find((record) => record.title === "phone-notes.txt"));
      expect(imported).toMatchObject({ kind: "attachment", tags: ["transfer"], provenance: { sourceKind: "transfer" } });
      expect(imported.artifactId).toMatch(/^attachment\.orvel\.[0-9a-f]{64}\./);
      expect(imported.provenance.sourceMessageIds[0]).toMatch(/^message\.orvel\.transfer\.[0-9a-f]{32}$/);
      expect(imported.ownerAccountRef, "the artifact belongs to the signed-in account").toBeTruthy();
      const carried = await phone.pullUntil((event) => event?.payload?.data?.messageId === imported.provenance.sourceMessageIds[0]);
      expect(carried, "the Transfer message reaches the phone's pull").not.toBeNull();
      expect(carried.payload.data.text).toBe("Shared phone-notes.txt");
      await expect(page.getByText("Your desktop needs an update to send files.").count()).resolves.toBe(0);
      await page.screenshot({ path: screenshotPath("e2e-messages-transfer.jpg") });

      await page.locator('[data-nav-key="Files"]').click();
      await page.locator(".files-explorer").getByText("phone-notes.txt").waitFor();
      await page.screenshot({ path: screenshotPath("e2e-files-transfer.jpg") });

      // The phone's memory reaches Home's nebula and the Ombrel page's memory section.
      await ipc(core!, "import_ombrel_sync_payload", {
        payload: {
          orvelNodeMemory: {
            summaryMd: "The phone met the desktop. Quarn runs on the desktop.",
            nodes: [
              { id: "node-desk", label: "Desk", kind: "device" },
              { id: "node-quarn", label: "Quarn", kind: "agent" },
            ],
            events: [{ id: "event-met", title: "Paired", bodyMd: "The phone paired." }],
            edges: [{ sourceId: "node-quarn", targetId: "node-desk", relation: "runs_on" }],
          },
        },
      });
      await page.locator('[data-nav-key="Sync"]').click();
      const memorySection = page.getByRole("region", { name: "ORVEL Node memory" });
      await memorySection.getByText("2 nodes · 1 event · 1 edge · 2 cards").waitFor();
      await memorySection.getByText("Quarn runs on the desktop", { exact: true }).waitFor();
      await page.locator('[data-nav-key="Home"]').click();
      await expect.poll(() => page.locator(".home-nebula").getAttribute("data-node-count")).toBe("2");
      await expect(page.locator(".home-nebula").getAttribute("data-edge-count")).resolves.toBe("1");
      await page.screenshot({ path: screenshotPath("e2e-home-memory.jpg") });
      expect(pageErrors).toEqual([]);
      await context.close();
    }, 300_000);
  });
}
