import { describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import type { Page } from "playwright-core";
import { openPage, pageQuiet, screenshotPath, signedInShellAnswer, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();
// Sessions expire relative to now: the page reads the real clock unless a test installs one.
const start = Date.now();
const payloadText = "ombrel://pair/orvel?protocolId=orvel.os.ombrel.pairing.v1&version=1&messageType=bootstrap&u=https%3A%2F%2Fdesk.tail1234.ts.net&c=K7Q2-M9XP";

const readyServer = { port: 1456, serverUrl: "https://desk.tail1234.ts.net", phoneReady: true, allUrls: ["https://desk.tail1234.ts.net"] };

function session(overrides: Record<string, unknown> = {}) {
  return {
    sessionId: "pairing-session-1",
    status: "pairing",
    setupCode: "K7Q2-M9XP",
    serverUrl: "https://desk.tail1234.ts.net",
    allUrls: ["https://desk.tail1234.ts.net", "https://192.168.1.20:1456"],
    qrPayloadText: payloadText,
    expiresAtEpochMs: start + 10 * 60_000,
    syncRoutes: { contract: "/android/sync-contract" },
    ...overrides,
  };
}

const fullSummary = {
  enabled: true,
  pairingStatus: "paired",
  syncMode: "two_way",
  pairedDevices: [{ id: "phone-1", label: "Ada's Pixel" }],
  lastSyncAt: "2026-12-18T09:40:00Z",
  syncedConversationCount: 4,
  syncedReceiptCount: 9,
  advertisedStreamIds: ["stream.projects", "stream.messages"],
  openGaps: [
    { streamId: "stream.messages", deviceId: "phone-1", status: "open", missingFrom: 40, missingThrough: 44 },
    { streamId: "stream.messages", deviceId: "phone-1", status: "open", missingFrom: 12, missingThrough: 15 },
  ],
  lastPeerErrorCode: "signature_rejected",
  lastPeerErrorMessage: "The phone's request signature did not verify.",
  lastPeerErrorAt: "2026-12-18T09:55:00Z",
  lastPeerErrorDeviceId: "phone-1",
  domains: [
    { id: "messages", label: "Messages", direction: "two_way", status: "paired", description: "Conversations with agents." },
    { id: "memory", label: "Node memory", direction: "android_to_desktop", status: "pull_ready", description: "Imported memory." },
  ],
};

type Handler = (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;

function core(overrides: Record<string, Handler> = {}) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args);
    const shellAnswer = signedInShellAnswer(command);
    if (shellAnswer) return shellAnswer;
    switch (command) {
      case "read_ombrel_pairing_session":
        return { value: { session: null, server: readyServer, pairingStatus: "ready_to_pair", pairedDevices: [] } };
      case "read_ombrel_sync_state_summary":
        return { value: {} };
      case "read_background_companion_status":
        return { value: companionStatus() };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

function companionStatus(overrides: Record<string, unknown> = {}) {
  return {
    installedRuntime: true, deviceScope: "local_device", closeToTray: true, launchAtLoginDesired: false, launchAtLoginEnabled: false, launchAtLoginState: "disabled",
    notificationsEnabled: true, windowVisible: true, processMode: "foreground_window", trayStatus: "available", listenerStatus: "ready",
    listenerDetail: "The continuity listener accepts trusted devices.", trustedDeviceCount: 1, pendingOutboundCount: 2, lastContinuityEventAt: "2026-12-18T09:30:00Z",
    lastContinuitySignalAt: null, lastNotificationAt: null, startCount: 3, startedInBackground: false, lastError: null, updatedAt: "2026-12-18T09:30:00Z",
    ...overrides,
  };
}

const themes = [["orvel-dark", {}], ["orvel-light", { orvel_theme: "orvel-light" }]] as const;

async function openSync(ipc: ReturnType<typeof core>, storage: Record<string, string> = {}, beforeGoto?: (page: Page) => Promise<void>) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, storage: { orvel_last_view: "Sync", ...storage } });
  await beforeGoto?.(opened.page);
  await opened.page.goto("/");
  return opened;
}

const pairing = (page: Page) => page.locator("#ombrel-agent-pairing");

describe("Ombrel sync page", () => {
  it("shows loading, empty, error, full and expired states in both themes", async () => {
    for (const [theme, storage] of themes) {
      let release: () => void = () => undefined;
      const held = new Promise<void>((done) => (release = done));
      const loading = await openSync(
        core({
          read_ombrel_pairing_session: async () => (await held, { value: { session: null, server: {}, pairingStatus: "ready_to_pair", pairedDevices: [] } }),
        }),
        storage,
      );
      await loading.page.getByText("Native pairing server not checked yet.", { exact: false }).first().waitFor({ state: "attached" });
      await pairing(loading.page).getByText("Pairing QR not generated").waitFor();
      await loading.page.screenshot({ path: screenshotPath(`ombrel-sync-loading-${theme}.jpg`), animations: "disabled" });
      release();
      // The empty state: no secure transport, so no start and no hosts.
      await pairing(loading.page).getByText("Secure HTTPS discovery transport is required before pairing.", { exact: false }).waitFor();
      await expect(pairing(loading.page).getByRole("button", { name: "Start" }).isDisabled()).resolves.toBe(true);
      await pairing(loading.page).getByText("No secure phone connection is configured yet.", { exact: false }).waitFor();
      await loading.page.getByText("No sync domains loaded").waitFor();
      await loading.page.screenshot({ path: screenshotPath(`ombrel-sync-empty-${theme}.jpg`), animations: "disabled" });
      expect(loading.errors).toEqual([]);
      await loading.context.close();

      const failing = await openSync(
        core({
          read_ombrel_pairing_session: () => ({ error: "Unable to read the pairing server: listener stopped." }),
          read_ombrel_sync_state_summary: () => ({ error: "Unable to read Ombrel sync state: database is locked." }),
        }),
        storage,
      );
      await failing.page.locator(".error-strip").getByText("Unable to read Ombrel sync state: database is locked.").waitFor();
      await failing.page.locator("details.sync-disclosure").first().evaluate((element) => ((element as HTMLDetailsElement).open = true));
      await failing.page.getByText("Unable to read the pairing server: listener stopped.").waitFor();
      await failing.page.screenshot({ path: screenshotPath(`ombrel-sync-error-${theme}.jpg`), animations: "disabled" });
      await failing.context.close();

      const full = await openSync(
        core({
          read_ombrel_pairing_session: () => ({ value: { session: session(), server: readyServer, pairingStatus: "paired", pairedDevices: [{ id: "phone-1", label: "Ada's Pixel", lastSeenAt: "2026-12-18T09:50:00Z" }, { id: "phone-0", label: "Old phone", status: "revoked" }] } }),
          read_ombrel_sync_state_summary: () => ({ value: fullSummary }),
        }),
        storage,
      );
      await pairing(full.page).locator("img.qr-image").waitFor();
      await pairing(full.page).getByText("K7...XP").waitFor();
      await full.page.getByText("Ada's Pixel").first().waitFor();
      await full.page.getByText("signature_rejected").first().waitFor();
      await expect(full.page.locator(".sync-hosts li").allTextContents()).resolves.toEqual(["https://desk.tail1234.ts.net", "https://192.168.1.20:1456"]);
      await full.page.locator("details.sync-disclosure").first().evaluate((element) => ((element as HTMLDetailsElement).open = true));
      // Two gaps of one stream form one group spanning both ranges; revoked phones are hidden.
      await full.page.getByText("Waiting for history · 2 ranges").waitFor();
      await full.page.getByText("stream.messages · missing 12–44").waitFor();
      await expect(full.page.locator(".paired-phones li").count()).resolves.toBe(1);
      await full.page.screenshot({ path: screenshotPath(`ombrel-sync-full-${theme}.jpg`), animations: "disabled", fullPage: true });
      expect(full.errors).toEqual([]);
      await full.context.close();
    }
  });

  it("hides the QR when the session expires while the page is open, and asks nothing more once it has", async () => {
    for (const [theme, storage] of themes) {
      const opened = await openSync(
        core({ read_ombrel_pairing_session: () => ({ value: { session: session({ expiresAtEpochMs: start + 5_000 }), server: readyServer, pairingStatus: "pairing", pairedDevices: [] } }) }),
        storage,
        // Paused from the start: on a busy machine a flowing clock could pass the
        // five seconds before the countdown is read.
        async (page) => {
          await page.clock.install({ time: start });
          await page.clock.pauseAt(start + 1_000);
        },
      );
      await pairing(opened.page).locator("img.qr-image").waitFor();
      await pairing(opened.page).getByText(/^Expires in 0:0[1-5]$/).waitFor();
      // The pairing read answers the same session each time: the QR goes by the clock alone.
      await opened.page.clock.runFor(6_000);
      await pairing(opened.page).getByText("Pairing session expired. Refresh QR to create a new payload.").waitFor();
      await expect(pairing(opened.page).locator("img.qr-image").count()).resolves.toBe(0);
      await pairing(opened.page).getByText("Pairing QR expired").waitFor();
      // An expired code is paired with by no phone: the screen no longer looks.
      const callsBefore = opened.shell.calls.filter((call) => call.command.includes("pairing")).length;
      await opened.page.clock.runFor(5_000);
      expect(opened.shell.calls.filter((call) => call.command.includes("pairing")).length).toBe(callsBefore);
      await opened.page.screenshot({ path: screenshotPath(`ombrel-sync-expired-${theme}.jpg`), animations: "disabled" });
      await opened.context.close();
    }
  });

  it("shows a phone that paired with the code shown within two seconds, without Sync", async () => {
    let phonePaired = false;
    const opened = await openSync(
      core({
        read_ombrel_pairing_session: () => ({
          value: phonePaired
            ? { session: session(), server: readyServer, pairingStatus: "paired", pairedDevices: [{ id: "phone-1", label: "Ada's Pixel" }] }
            : { session: session(), server: readyServer, pairingStatus: "pairing", pairedDevices: [] },
        }),
        read_ombrel_sync_state_summary: () => ({ value: phonePaired ? { pairingStatus: "paired", pairedDevices: [{ id: "phone-1", label: "Ada's Pixel" }] } : {} }),
      }),
      {},
      async (page) => page.clock.install({ time: start }),
    );
    await pairing(opened.page).locator("img.qr-image").waitFor();
    await opened.page.getByText("Not paired").first().waitFor();
    phonePaired = true;
    await opened.page.clock.runFor(2_000);
    await opened.page.getByText("Ada's Pixel").first().waitFor({ timeout: 5_000 });
    expect(opened.shell.calls.some((call) => call.command === "trigger_ombrel_sync_now")).toBe(false);
    await opened.page.screenshot({ path: screenshotPath("ombrel-sync-paired-while-shown.png"), animations: "disabled" });
    expect(opened.errors).toEqual([]);
    await opened.context.close();
  });

  it("lists no hosts for loopback or plain-HTTP addresses", async () => {
    const addresses = ["http://desk.tail1234.ts.net", "https://127.0.0.1:1456", "https://localhost:1456", "https://[::1]:1456", "https://app.localhost", "https://0.0.0.0:1456", "http://192.168.1.20:1456"];
    const opened = await openSync(core({ read_ombrel_pairing_session: () => ({ value: { session: session({ allUrls: addresses }), server: { ...readyServer, allUrls: ["https://desk.tail1234.ts.net"] }, pairingStatus: "pairing", pairedDevices: [] } }) }));
    await pairing(opened.page).getByText("No secure phone connection is configured yet.", { exact: false }).waitFor();
    await expect(opened.page.locator(".sync-hosts li").count()).resolves.toBe(0);
    await opened.context.close();
  });

  it("draws a QR that decodes to the payload the core returned", async () => {
    const opened = await openSync(core({ read_ombrel_pairing_session: () => ({ value: { session: session(), server: readyServer, pairingStatus: "pairing", pairedDevices: [] } }) }));
    const image = pairing(opened.page).locator("img.qr-image");
    await image.waitFor();
    const file = screenshotPath("ombrel-sync-qr.jpg");
    await image.screenshot({ path: file });
    expect(execFileSync("zbarimg", ["--raw", "-q", file], { encoding: "utf8" }).trim()).toBe(payloadText);
    await opened.context.close();
  });

  it("opens the Sync route from the rail before any pairing instead of calling the core", async () => {
    const opened = await openSync(core(), { orvel_last_view: "Home" });
    // The rail's button; the Overview offers the same action among its quick actions.
    await opened.page.locator(".rail-sync").getByRole("button", { name: "Sync Ombrel" }).click();
    await opened.page.getByText("Pair an Ombrel phone before syncing.").waitFor();
    await pairing(opened.page).waitFor();
    expect(opened.shell.calls.some((call) => call.command === "trigger_ombrel_sync_now")).toBe(false);
    await opened.context.close();
  });

  it("removes a phone after confirming in place and clears it as the re-pair choice", async () => {
    let devices: Record<string, unknown>[] = [{ id: "phone-1", label: "Ada's Pixel" }];
    const opened = await openSync(
      core({
        read_ombrel_pairing_session: () => ({ value: { session: null, server: readyServer, pairingStatus: "paired", pairedDevices: devices } }),
        read_ombrel_sync_state_summary: () => ({ value: fullSummary }),
        revoke_ombrel_trusted_device: (args) => {
          devices = devices.map((device) => (device.id === args?.deviceId ? { ...device, status: "revoked" } : device));
          return { value: { revoked: true } };
        },
      }),
    );
    await opened.page.locator("details.sync-disclosure").first().evaluate((element) => ((element as HTMLDetailsElement).open = true));
    const trusted = opened.page.getByLabel("Trusted phone");
    await expect.poll(() => trusted.inputValue()).toBe("phone-1");
    await opened.page.locator(".paired-phones").getByRole("button", { name: "Remove", exact: true }).click();
    await opened.page.getByText("Sync with Ada's Pixel stops. Its synced content stays here.").waitFor();
    await opened.page.getByRole("button", { name: "Remove phone" }).click();
    await opened.page.getByText("Ada's Pixel was removed. Sync with it has stopped and its synced content stays here.").waitFor();
    await expect(opened.page.locator(".paired-phones li").count()).resolves.toBe(0);
    await expect(trusted.inputValue()).resolves.toBe("");
    await opened.context.close();
  });
  it("chooses no other phone for re-pair when the chosen one goes, and never carries a typed RESET to another phone", async () => {
    let devices: Record<string, unknown>[] = [
      { id: "phone-1", label: "Ada's Pixel" },
      { id: "phone-2", label: "Ada's Tablet" },
      { id: "phone-3", label: "Work phone" },
    ];
    const opened = await openSync(
      core({
        read_ombrel_pairing_session: () => ({ value: { session: null, server: readyServer, pairingStatus: "paired", pairedDevices: devices } }),
        read_ombrel_sync_state_summary: () => ({ value: fullSummary }),
        revoke_ombrel_trusted_device: (args) => {
          devices = devices.filter((device) => device.id !== args?.deviceId);
          return { value: { revoked: true } };
        },
      }),
    );
    await opened.page.locator("details.sync-disclosure").first().evaluate((element) => ((element as HTMLDetailsElement).open = true));
    const trusted = opened.page.getByLabel("Trusted phone");
    const confirm = opened.page.getByLabel("Type RESET to confirm");
    const revoke = opened.page.getByRole("button", { name: "Revoke and generate new QR" });
    await expect.poll(() => trusted.inputValue()).toBe("phone-1");

    // The user removes the phone chosen for re-pair with RESET already typed.
    await confirm.fill("RESET");
    await opened.page.locator('.paired-phones [data-device-id="phone-1"]').getByRole("button", { name: "Remove", exact: true }).click();
    await opened.page.getByRole("button", { name: "Remove phone" }).click();
    await opened.page.getByText("Ada's Pixel was removed. Sync with it has stopped and its synced content stays here.").waitFor();
    await expect(opened.page.locator(".paired-phones li").count()).resolves.toBe(2);
    await expect(trusted.inputValue()).resolves.toBe("");
    await expect(confirm.inputValue()).resolves.toBe("");
    await expect(revoke.isDisabled()).resolves.toBe(true);

    // Changing the phone clears the confirmation; the chosen phone unpairing itself clears the choice.
    await trusted.selectOption("phone-2");
    await confirm.fill("RESET");
    await trusted.selectOption("phone-3");
    await expect(confirm.inputValue()).resolves.toBe("");
    await confirm.fill("RESET");
    devices = devices.filter((device) => device.id !== "phone-3");
    await opened.shell.emit("ombrel://pairing-revoked", { deviceId: "phone-3" });
    await opened.page.getByText("A paired phone unpaired itself. Its synced content stays on this desktop.").waitFor();
    await expect.poll(() => opened.page.locator(".paired-phones li").count()).toBe(1);
    await expect(trusted.inputValue()).resolves.toBe("");
    await expect(confirm.inputValue()).resolves.toBe("");
    await expect(revoke.isDisabled()).resolves.toBe(true);
    await opened.context.close();
  });

  it("keeps the phone the user chose over a reload, and RESET re-pairs that one, until it goes", async () => {
    let devices: Record<string, unknown>[] = [
      { id: "phone-1", label: "Ada's Pixel" },
      { id: "phone-2", label: "Ada's Tablet" },
    ];
    const repaired: unknown[] = [];
    const opened = await openSync(
      core({
        read_ombrel_pairing_session: () => ({ value: { session: null, server: readyServer, pairingStatus: "paired", pairedDevices: devices } }),
        read_ombrel_sync_state_summary: () => ({ value: fullSummary }),
        force_repair_ombrel_pairing: (args) => {
          repaired.push((args?.input as { deviceId?: string } | undefined)?.deviceId);
          return { value: { receiptId: "receipt-force-3", pairingSession: session({ sessionId: "pairing-session-4" }) } };
        },
      }),
    );
    const { page } = opened;
    const trusted = page.getByLabel("Trusted phone");
    const openRepair = () => page.locator("details.sync-disclosure").first().evaluate((element) => ((element as HTMLDetailsElement).open = true));
    await openRepair();
    await expect.poll(() => trusted.inputValue()).toBe("phone-1");
    await trusted.selectOption("phone-2");
    for (const round of [1, 2]) {
      await page.reload();
      await openRepair();
      await expect.poll(() => trusted.inputValue(), { message: `reload ${round}` }).toBe("phone-2");
      await expect(page.locator(".paired-phones li").count()).resolves.toBe(2);
    }
    await page.getByLabel("Type RESET to confirm").fill("RESET");
    await page.getByRole("button", { name: "Revoke and generate new QR" }).click();
    await page.getByText("Receipt receipt-force-3 recorded. Scan the new pairing QR above to reconnect.").waitFor();
    expect(repaired).toEqual(["phone-2"]);
    // The chosen phone gone, the next page chooses as a first visit does.
    devices = devices.filter((device) => device.id !== "phone-2");
    await page.reload();
    await openRepair();
    await expect.poll(() => trusted.inputValue()).toBe("phone-1");
    await opened.context.close();
  });

  it("hears a phone unpair itself before the Sync page was ever shown", async () => {
    let summary: Record<string, unknown> = fullSummary;
    const opened = await openSync(
      core({
        read_ombrel_pairing_session: () => ({ value: { session: null, server: readyServer, pairingStatus: "ready_to_pair", pairedDevices: [] } }),
        read_ombrel_sync_state_summary: () => ({ value: summary }),
        // The workspace this start read shows the phone paired.
        bootstrap_workspace: () => ({ value: signedInSnapshot({ ombrelSync: fullSummary }) }),
      }),
      { orvel_last_view: "Home" },
    );
    await opened.page.locator(".topbar h1", { hasText: "Overview" }).waitFor();
    summary = { enabled: true, pairingStatus: "ready_to_pair", syncMode: "not_paired", syncedConversationCount: 4, syncedReceiptCount: 9 };
    await expect.poll(() => [...opened.shell.listeners.values()].some((listener) => listener.event === "ombrel://pairing-revoked")).toBe(true);
    const before = opened.shell.calls.length;
    await opened.shell.emit("ombrel://pairing-revoked", { deviceId: "phone-1" });
    await opened.page.getByText("A paired phone unpaired itself. Its synced content stays on this desktop.").waitFor();
    expect(opened.shell.calls.slice(before).map((call) => call.command)).toContain("read_ombrel_sync_state_summary");
    // The summary read is the workspace's: the rail's sync button now knows no phone is paired.
    await opened.page.locator(".rail-sync").getByRole("button", { name: "Sync Ombrel" }).click();
    await opened.page.getByText("Pair an Ombrel phone before syncing.").waitFor();
    expect(opened.shell.calls.some((call) => call.command === "trigger_ombrel_sync_now")).toBe(false);
    await opened.context.close();
  });

  it("force re-pairs only after RESET and shows the new session's QR, and sets up Tailscale Serve when not phone-ready", async () => {
    const repairs: unknown[] = [];
    let server: Record<string, unknown> = { port: 1456, phoneReady: false, repair: "Tailscale Serve is not configured." };
    const opened = await openSync(
      core({
        read_ombrel_pairing_session: () => ({ value: { session: null, server, pairingStatus: "paired", pairedDevices: [{ id: "phone-1", label: "Ada's Pixel" }] } }),
        read_ombrel_sync_state_summary: () => ({ value: fullSummary }),
        configure_ombrel_tailscale_serve: () => {
          server = readyServer;
          return { value: { outcome: "configured", changed: true, ready: true, message: "Tailscale Serve now fronts the device listener.", diagnostics: ["serve: https://desk.tail1234.ts.net"], server: readyServer } };
        },
        force_repair_ombrel_pairing: (args) => (repairs.push(args), { value: { receiptId: "receipt-force-1", pairingSession: session({ sessionId: "pairing-session-2" }) } }),
      }),
    );
    await pairing(opened.page).getByText("No secure phone connection is configured yet.", { exact: false }).waitFor();
    await pairing(opened.page).getByRole("button", { name: "Enable Tailscale Serve" }).click();
    await opened.page.locator(".notice-strip").getByText("Tailscale Serve now fronts the device listener.").waitFor();
    await expect.poll(() => pairing(opened.page).getByRole("button", { name: "Start" }).isDisabled()).toBe(false);
    await expect(pairing(opened.page).getByRole("button", { name: "Enable Tailscale Serve" }).count()).resolves.toBe(0);

    await opened.page.locator("details.sync-disclosure").first().evaluate((element) => ((element as HTMLDetailsElement).open = true));
    const revoke = opened.page.getByRole("button", { name: "Revoke and generate new QR" });
    const confirm = opened.page.getByLabel("Type RESET to confirm");
    await confirm.fill("reset");
    await expect(revoke.isDisabled()).resolves.toBe(true);
    await confirm.fill("RESET");
    await revoke.click();
    await opened.page.getByText("Prior phone trust revoked. Scan the new QR to re-pair. Receipt receipt-force-1.").waitFor();
    expect(repairs).toEqual([{ input: { deviceId: "phone-1", confirm: "RESET" } }]);
    await pairing(opened.page).locator("img.qr-image").waitFor();
    await expect(opened.page.locator(".paired-phones li").count()).resolves.toBe(0);
    await opened.context.close();
  });

  it("force re-pairs one of two phones and keeps the other listed and offered", async () => {
    const opened = await openSync(
      core({
        read_ombrel_pairing_session: () => ({
          value: { session: null, server: readyServer, pairingStatus: "paired", pairedDevices: [{ id: "phone-1", label: "Ada's Pixel" }, { id: "phone-2", label: "Ada's Tablet" }] },
        }),
        read_ombrel_sync_state_summary: () => ({ value: fullSummary }),
        force_repair_ombrel_pairing: () => ({ value: { receiptId: "receipt-force-2", pairingSession: session({ sessionId: "pairing-session-3" }) } }),
      }),
    );
    await opened.page.locator("details.sync-disclosure").first().evaluate((element) => ((element as HTMLDetailsElement).open = true));
    const trusted = opened.page.getByLabel("Trusted phone");
    await expect.poll(() => trusted.inputValue()).toBe("phone-1");
    await opened.page.getByLabel("Type RESET to confirm").fill("RESET");
    await opened.page.getByRole("button", { name: "Revoke and generate new QR" }).click();
    await opened.page.getByText("Receipt receipt-force-2 recorded. Scan the new pairing QR above to reconnect.").waitFor();
    await pairing(opened.page).locator("img.qr-image").waitFor();
    await expect(opened.page.locator(".paired-phones li").allInnerTexts()).resolves.toEqual([expect.stringContaining("Ada's Tablet")]);
    await expect(trusted.locator("option").allInnerTexts()).resolves.toEqual(["Choose a paired phone", "Ada's Tablet · phone-2"]);
    await expect(trusted.inputValue()).resolves.toBe("");
    await opened.context.close();
  });

  it("shows Start as disabled and says why while the secure transport is missing, at 1024 x 700", async () => {
    const notReady = { port: 1456, phoneReady: false, repair: "Tailscale Serve is not configured." };
    const why = "Secure HTTPS discovery transport is required before pairing. Configure Tailscale Serve or a trusted LAN HTTPS proxy, then refresh pairing.";
    const { context, page } = await openPage(suite.browser, suite.server.origin, {
      viewport: { width: 1024, height: 700 },
      ipc: core({ read_ombrel_pairing_session: () => ({ value: { session: null, server: notReady, pairingStatus: "ready_to_pair", pairedDevices: [] } }) }),
      storage: { orvel_last_view: "Sync" },
    });
    await page.goto("/");
    const start = pairing(page).getByRole("button", { name: "Start" });
    await start.waitFor();
    expect(await start.isDisabled()).toBe(true);
    const look = await start.evaluate((button) => {
      const style = getComputedStyle(button);
      const described = (button.getAttribute("aria-describedby") ?? "").split(" ").map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
      return { fill: style.backgroundImage, glow: style.boxShadow, title: button.getAttribute("title"), described };
    });
    // The primary fill and its glow are what make a button look ready to press.
    expect(look).toEqual({ fill: "none", glow: "none", title: why, described: why });
    await page.screenshot({ path: screenshotPath("ombrel-start-disabled-1024.jpg") });
    await context.close();
  });

  it("refreshes the phones and the summary on a pairing-revoked event while the route is hidden", async () => {
    let devices: Record<string, unknown>[] = [{ id: "phone-1", label: "Ada's Pixel" }];
    const opened = await openSync(
      core({
        read_ombrel_pairing_session: () => ({ value: { session: null, server: readyServer, pairingStatus: "paired", pairedDevices: devices } }),
        read_ombrel_sync_state_summary: () => ({ value: fullSummary }),
      }),
    );
    await opened.page.locator(".paired-phones li").first().waitFor({ state: "attached" });
    await opened.page.locator('[data-nav-key="Home"]').click();
    await opened.page.locator(".topbar h1", { hasText: "Overview" }).waitFor();
    const before = opened.shell.calls.length;
    devices = [];
    await expect.poll(() => [...opened.shell.listeners.values()].some((listener) => listener.event === "ombrel://pairing-revoked")).toBe(true);
    await opened.shell.emit("ombrel://pairing-revoked", { deviceId: "phone-1" });
    await opened.page.getByText("A paired phone unpaired itself. Its synced content stays on this desktop.").waitFor();
    const after = opened.shell.calls.slice(before).map((call) => call.command);
    expect(after).toEqual(expect.arrayContaining(["read_ombrel_pairing_session", "read_ombrel_sync_state_summary"]));
    await expect(opened.page.locator(".paired-phones li").count()).resolves.toBe(0);
    await opened.context.close();
  });
});

describe("Ombrel page panels", () => {
  it("keeps stream repair disabled until RESET is typed exactly, then resets the chosen stream", async () => {
    const resets: unknown[] = [];
    const opened = await openSync(
      core({
        read_ombrel_sync_state_summary: () => ({ value: fullSummary }),
        reset_ombrel_continuity_stream_baseline: (args) => (resets.push(args), { value: { receiptId: "receipt-77", archivedCount: 12, priorMaxSequence: 44, resetAt: "2026-12-18T10:01:00Z" } }),
      }),
    );
    await opened.page.locator("details.sync-disclosure").first().evaluate((element) => ((element as HTMLDetailsElement).open = true));
    await opened.page.getByRole("button", { name: "Repair this stream" }).click();
    const archive = opened.page.getByRole("button", { name: "Archive and repair sync" });
    const confirm = opened.page.locator(".stream-repair").getByLabel("Type RESET to confirm");
    for (const typed of ["reset", "RESET ", "Reset"]) {
      await confirm.fill(typed);
      await expect(archive.isDisabled()).resolves.toBe(true);
    }
    await confirm.fill("RESET");
    await archive.click();
    await opened.page.getByText("Ombrel sync repair completed. Receipt receipt-77 recorded.").waitFor();
    expect(resets).toEqual([{ input: { streamId: "stream.messages", confirm: "RESET" } }]);
    await opened.page.getByText("Sync repair receipt").waitFor();
    await opened.context.close();
  });

  it("keeps the phone's advertised streams among the repair choices when the workspace is read again", async () => {
    // The workspace read carries the sync summary without the streams the phone was offered; only
    // the page's own summary read has them.
    const { advertisedStreamIds: _, ...withoutStreams } = fullSummary;
    const exports: unknown[] = [];
    const opened = await openSync(
      core({
        bootstrap_workspace: () => ({ value: signedInSnapshot({ ombrelSync: withoutStreams }) }),
        read_ombrel_sync_state_summary: () => ({ value: fullSummary }),
        export_ombrel_agent_context_folders: (args) => (exports.push(args), { value: { status: "preview_ready", rootPath: "/home/operator/ORVEL Ombrel" } }),
      }),
    );
    await opened.page.locator("details.sync-disclosure").first().evaluate((element) => ((element as HTMLDetailsElement).open = true));
    const choices = () => opened.page.locator(".stream-repair select option").allTextContents();
    const offered = ["Choose an advertised stream", "stream.messages", "stream.projects"];
    await expect.poll(choices).toEqual(offered);
    await opened.page.getByRole("button", { name: "Export" }).click();
    await opened.page.getByText("Agent context folder export preview staged.").waitFor();
    expect(exports).toHaveLength(1);
    await expect(choices()).resolves.toEqual(offered);
    // The stored summary is read again on the way back; the choices are the page's latest read.
    await opened.page.locator('[data-nav-key="Home"]').click();
    await opened.page.locator('[data-nav-key="Sync"]').click();
    await opened.page.locator("#ombrel-agent-pairing").waitFor();
    await expect.poll(choices).toEqual(offered);
    expect(opened.errors).toEqual([]);
    await opened.context.close();
  });

  it("offers no stream of the account signed in before, when the next account's read fails or comes late", async () => {
    const { advertisedStreamIds: _, ...withoutStreams } = fullSummary;
    const secondSummary = { ...withoutStreams, pairedDevices: [{ id: "phone-2", label: "Grace's phone" }], openGaps: [] };
    const second = signedInSnapshot({ account: { signedIn: true, accountId: 13, status: "active", email: "grace@example.org", displayName: "Grace Hopper", authorityRevision: 1 }, ombrelSync: secondSummary });
    let snapshot = signedInSnapshot({ ombrelSync: withoutStreams });
    let firstLate: (answer: IpcAnswer) => void = () => undefined;
    let reads = 0;
    let holdNext = false;
    const opened = await openSync(
      core({
        bootstrap_workspace: () => ({ value: snapshot }),
        read_ombrel_sync_state_summary: () => {
          reads += 1;
          // A read for the first account that answers only once the second account is in.
          if (holdNext) {
            holdNext = false;
            return new Promise<IpcAnswer>((resolve) => (firstLate = resolve));
          }
          return snapshot === second ? { error: "Ombrel sync summary is unavailable." } : { value: fullSummary };
        },
        reset_ombrel_continuity_stream_baseline: () => ({ value: { receiptId: "receipt-77", archivedCount: 12, priorMaxSequence: 44, resetAt: "2026-12-18T10:01:00Z" } }),
      }),
    );
    const { page } = opened;
    await page.locator("details.sync-disclosure").first().evaluate((element) => ((element as HTMLDetailsElement).open = true));
    const choices = () => page.locator(".stream-repair select option").allTextContents();
    await expect.poll(choices).toEqual(["Choose an advertised stream", "stream.messages", "stream.projects"]);
    await page.locator(".stream-repair select").selectOption("stream.messages");
    await page.locator(".stream-repair").getByLabel("Type RESET to confirm").fill("RESET");
    await page.getByRole("button", { name: "Archive and repair sync" }).click();
    await page.getByText("Sync repair receipt").waitFor();
    await page.locator(".stream-repair select").selectOption("stream.projects");

    await pageQuiet(page, opened.shell);
    const before = reads;
    holdNext = true;
    await page.locator('[data-nav-key="Home"]').click();
    await page.locator('[data-nav-key="Sync"]').click();
    await expect.poll(() => reads).toBe(before + 1);
    snapshot = second;
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("button", { name: "Refresh workspace" }).click();
    await page.locator('[data-nav-key="Sync"]').click();
    await expect.poll(() => reads).toBe(before + 2);
    await expect.poll(() => page.locator(".error-strip .strip-text").innerText()).toBe("Ombrel sync summary is unavailable.");
    firstLate({ value: fullSummary });
    await page.locator("details.sync-disclosure").first().evaluate((element) => ((element as HTMLDetailsElement).open = true));
    await pageQuiet(page, opened.shell);
    expect(await choices()).toEqual(["Choose an advertised stream"]);
    expect(await page.locator(".stream-repair select").inputValue()).toBe("");
    expect(await page.getByText("Sync repair receipt").count()).toBe(0);
    await opened.context.close();
  });

  it("keeps the five newest Overwatch signals and moves a repeated identity to the front", async () => {
    const opened = await openSync(core());
    const companion = opened.page.getByRole("region", { name: "Desktop Companion" });
    await companion.getByText("Connected").waitFor();
    await expect.poll(() => opened.shell.listeners.size).toBeGreaterThan(0);
    for (let index = 1; index <= 6; index += 1) {
      await opened.shell.emit("ombrel://messages-updated", { reason: "overwatch", overwatch: [{ workIdentity: `work-${index}`, transition: "blocked", preview: `Item ${index}` }, { workIdentity: "", transition: "blocked", preview: "blank" }, { workIdentity: "x", transition: "other", preview: "bad" }] });
    }
    const identities = () => companion.locator(".overwatch-signals li").evaluateAll((items) => items.map((item) => item.getAttribute("data-work-identity")));
    await expect.poll(identities).toEqual(["work-6", "work-5", "work-4", "work-3", "work-2"]);
    await opened.shell.emit("ombrel://messages-updated", { overwatch: [{ workIdentity: "work-4", transition: "waitingOnYou", preview: "Needs you" }] });
    await expect.poll(identities).toEqual(["work-4", "work-6", "work-5", "work-3", "work-2"]);
    await companion.getByText("Waiting on you", { exact: true }).waitFor();
    await companion.screenshot({ path: screenshotPath("ombrel-companion-orvel-dark.jpg"), animations: "disabled" });
    await opened.context.close();
  });

  it("reads the login registration and leaves Save disabled after toggling back", async () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ launchAtLoginEnabled: true, launchAtLoginDesired: false }, "Registered outside the saved ORVEL setting"],
      [{ launchAtLoginEnabled: false, launchAtLoginDesired: true }, "Registration missing; save to repair"],
      [{ launchAtLoginEnabled: null }, "Login registration unavailable"],
      [{ launchAtLoginEnabled: true, launchAtLoginDesired: true }, "Registered to start at login"],
    ];
    for (const [overrides, line] of cases) {
      const opened = await openSync(core({ read_background_companion_status: () => ({ value: companionStatus(overrides) }) }));
      const companion = opened.page.getByRole("region", { name: "Desktop Companion" });
      await companion.getByText(line).waitFor();
      const save = companion.getByRole("button", { name: "Save companion settings" });
      await expect(save.isDisabled()).resolves.toBe(true);
      const tray = companion.getByRole("switch", { name: /Keep ORVEL available in the tray/ });
      await tray.click();
      await expect(save.isDisabled()).resolves.toBe(false);
      await tray.click();
      await expect(save.isDisabled()).resolves.toBe(true);
      await opened.context.close();
    }
  });

  it("shows the companion's read failure and the team pairing empty states", async () => {
    const opened = await openSync(core({ read_background_companion_status: () => ({ error: "no status" }) }), { orvel_theme: "orvel-light" });
    await opened.page.getByText("Desktop companion status could not be read.").waitFor();
    await opened.page.getByText("No team members yet").waitFor();
    await opened.page.getByText("Nothing pinned yet").waitFor();
    await opened.page.getByRole("button", { name: "Add team member" }).click();
    await opened.page.locator(".topbar h1", { hasText: "Settings" }).waitFor();
    await opened.context.close();
  });

  it("counts one imported node, event, edge and card in the singular", async () => {
    const memorySummary = { simpleStatus: "One record imported.", highlights: [], nodeCount: 1, eventCount: 1, edgeCount: 1, contextCardCount: 1, importedRecordCount: 1 };
    const opened = await openSync(core({ read_ombrel_sync_state_summary: () => ({ value: { ...fullSummary, memorySummary } }) }));
    const panel = opened.page.getByRole("region", { name: "ORVEL Node memory" });
    await panel.getByText("One record imported.").waitFor();
    await expect(panel.locator(".sync-muted").innerText()).resolves.toBe("1 node · 1 event · 1 edge · 1 card");
    await expect(panel.locator(".sync-badge").innerText()).resolves.toBe("1 record");
    const lastImport = opened.page.locator(".sync-tiles > *", { hasText: "Last import" });
    await expect(lastImport.innerText()).resolves.toMatch(/\n1 record$/);
    await opened.context.close();
  });

  // Ready over the LAN proxy alone is no tailnet: the page names the transport the phone uses.
  it.each([
    { over: "Tailscale Serve", transports: [{ kind: "tailscale", priority: 0, baseUrl: "https://desk.tail1234.ts.net", tlsRequired: true }], serverUrl: "https://desk.tail1234.ts.net", line: "Secure tailnet HTTPS is ready. Start pairing to generate a fresh-phone QR.", fact: "Tailnet HTTPS ready" },
    { over: "the LAN proxy only", transports: [{ kind: "lan", priority: 10, baseUrl: "https://desk.lan.example:8443", tlsRequired: true }], serverUrl: "https://desk.lan.example:8443", line: "Secure LAN HTTPS is ready. Start pairing to generate a fresh-phone QR.", fact: "LAN HTTPS ready" },
    {
      over: "both, the tailnet first",
      transports: [{ kind: "lan", priority: 10, baseUrl: "https://desk.lan.example:8443", tlsRequired: true }, { kind: "tailscale", priority: 0, baseUrl: "https://desk.tail1234.ts.net", tlsRequired: true }],
      serverUrl: "https://desk.tail1234.ts.net",
      line: "Secure tailnet HTTPS is ready. Start pairing to generate a fresh-phone QR.",
      fact: "Tailnet HTTPS ready",
    },
  ])("says which secure transport is ready, over $over", async ({ transports, serverUrl, line, fact }) => {
    const server = { port: 1456, serverUrl, phoneReady: true, allUrls: [serverUrl], transports };
    const opened = await openSync(core({ read_ombrel_pairing_session: () => ({ value: { session: null, server, pairingStatus: "ready_to_pair", pairedDevices: [] } }) }));
    await pairing(opened.page).getByText(line, { exact: true }).waitFor();
    await opened.page.getByText("Advanced route details").click();
    const transport = opened.page.locator(".sync-facts > div", { has: opened.page.locator("dt", { hasText: /^Secure transport$/ }) }).locator("dd");
    await expect(transport.innerText()).resolves.toBe(fact);
    await expect(opened.page.locator("main").innerText()).resolves.not.toMatch(transports.some((entry) => entry.kind === "tailscale") ? /LAN HTTPS (is )?ready/ : /tailnet/i);
    await opened.context.close();
  });
});
