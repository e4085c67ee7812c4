import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { openPage, screenshotPath, signedInShellAnswer, signedInSnapshot, type FakeShell, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

type Row = Record<string, any>;
type Handler = (args: Row) => IpcAnswer | Promise<IpcAnswer>;

interface Deferred {
  resolve(answer: IpcAnswer): void;
  promise: Promise<IpcAnswer>;
}

function deferred(): Deferred {
  let resolve!: (answer: IpcAnswer) => void;
  const promise = new Promise<IpcAnswer>((done) => (resolve = done));
  return { resolve, promise };
}

const studio = { id: "machine-studio", name: "Studio", status: "configured", role: "Build host", os: "Ubuntu Server", sshHost: "ada@studio", tags: ["ci"], sudoAccess: true, sudoCredentialId: "machine:machine-studio:sudo" };
const laptop = { id: "machine-laptop", name: "Laptop", status: "local", role: "Desk", os: "Windows 11", tags: [], sudoAccess: false };

const statusReceipt = {
  id: "receipt-9",
  action: "Machine Status Check",
  result: "ssh reachable",
  timestamp: "2026-12-19T10:03:00Z",
  target: "Studio",
  proof: "ssh_target=ada@studio\nmode=read-only ssh probe\nhostname=studio\nos=Debian GNU/Linux 12\nkernel=Linux 6.1.0",
};

function snapshotWith(overrides: Row = {}): Row {
  return signedInSnapshot({ machines: [], agents: [], receipts: [], thisComputerOs: "Debian GNU/Linux 12 (bookworm)", ...overrides });
}

function candidate(address: string, openPorts: number[], hostname: string | null = null) {
  return { address, hostname, hostnameSource: hostname ? "mdns" : null, openPorts, evidence: openPorts.map((port) => `tcp/${port} port`) };
}

function scanResult(scanId: string, candidates: Row[], overrides: Row = {}) {
  return {
    scanId, localAddress: "192.168.1.20", subnet: "192.168.1.0/24", status: candidates.length ? "complete" : "no systems found", scannedHosts: 253, totalHosts: 253,
    candidates, proof: "mode=local /24 TCP discovery", timestamp: "2026-12-19T10:00:00Z", ...overrides,
  };
}

const vaultAnswer = {
  localEntries: [{ entryId: "vault.1", source: "local", friendlyLabel: "Work OpenAI", providerLabel: "OpenAI", credentialKind: "api_key", localSecretState: "stored", deviceAvailability: "this_device" }],
  remoteMetadata: [
    { entryId: "vault.1", source: "remote", friendlyLabel: "Stale label", providerLabel: "OpenAI", credentialKind: "api_key", localSecretState: "missing", deviceAvailability: "other_device" },
    { entryId: "vault.2", source: "remote", providerLabel: "Anthropic", credentialKind: "oauth_token", localSecretState: "not_on_this_device", deviceAvailability: "other_device" },
  ],
};

function core(state: { snapshot: Row }, overrides: Record<string, Handler> = {}) {
  return (command: string, args: Row | null): IpcAnswer | Promise<IpcAnswer> => {
    const shell = signedInShellAnswer(command, () => state.snapshot);
    if (shell) return shell;
    if (overrides[command]) return overrides[command](args ?? {});
    switch (command) {
      case "list_quarn_models":
      case "pellion_native_runtime_options":
      case "pellion_usage":
      case "pellion_list_sessions":
        return { value: [] };
      case "read_api_vault":
        return { value: vaultAnswer };
      case "pellion_runtime_hosts":
        return { value: [{ id: "local", label: "This computer", sshHost: "", local: true, reachable: true, connections: [] }] };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

async function openView(view: "Stack" | "Agents", ipc: ReturnType<typeof core>, storage: Record<string, string> = {}) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, storage: { orvel_last_view: view, ...storage } });
  await opened.page.goto("/");
  return opened;
}

const systemsText = (page: Page) => page.locator(".systems-screen").innerText();
const runtimesText = (page: Page) => page.locator(".runtimes-screen").innerText();
const noticeText = (page: Page) => page.locator(".notice-strip .strip-text").innerText();
const calls = (shell: FakeShell, command: string) => shell.calls.filter((call) => call.command === command).map((call) => call.args);

describe("Systems page", () => {
  it("scans with progress, adds candidates as machines and reads the credential index, in both themes", async () => {
    for (const [theme, storage] of themes) {
      const state = { snapshot: snapshotWith() };
      const scans: Deferred[] = [];
      const { page, shell, context } = await openView(
        "Stack",
        core(state, {
          scan_local_network: () => {
            const answer = deferred();
            scans.push(answer);
            return answer.promise;
          },
          save_machine: (args) => {
            const input = args.input as Row;
            const saved = { id: `machine-${state.snapshot.machines.length + 1}`, status: "configured", sudoAccess: false, ...input };
            state.snapshot = { ...state.snapshot, machines: [...state.snapshot.machines, saved] };
            return { value: state.snapshot };
          },
        }),
        storage,
      );
      await expect.poll(() => systemsText(page)).toContain("Ready for bounded discovery");
      expect(await page.locator(".topbar h1").innerText()).toBe("Systems");
      const text = await systemsText(page);
      expect(text).toContain("The machines ORVEL can reach, and how healthy they are.");
      expect(text).toContain("No machines registered");
      expect(text).toContain("No machine credentials");
      await expect.poll(() => page.locator(".systems-index-status").first().innerText()).toBe("2 API Vault credential records.");
      // The local entry stands for the remote copy of the same id. A record below the fold is not laid
      // out, and its innerText is empty until it nears the view: read its text content.
      const records = await page.getByRole("region", { name: "API Vault" }).locator(".systems-record").allTextContents();
      expect(records).toHaveLength(2);
      expect(records[0]).toContain("Work OpenAI");
      expect(records[0]).toContain("OpenAI · Api key");
      expect(records[0]).not.toContain("Stale label");
      expect(records[1]).toContain("Anthropic");
      expect(calls(shell, "read_api_vault")).toEqual([{ input: { expectedAccountRef: "account.12", expectedAuthorityRevision: 3 } }]);
      await page.screenshot({ path: screenshotPath(`systems-ready-${theme}.jpg`), animations: "disabled", fullPage: true });

      await page.getByRole("button", { name: "Scan Network" }).click();
      await expect.poll(() => systemsText(page)).toContain("Starting 0 / 253 hosts · 0 candidates");
      const scanId = String(calls(shell, "scan_local_network")[0]?.scanId);
      expect(scanId).toMatch(/^network-scan-[0-9a-f-]{36}$/);
      await shell.emit("local-network-scan-progress", { scanId: "network-scan-other", status: "scanning", scannedHosts: 200, totalHosts: 253, candidateCount: 9 });
      await shell.emit("local-network-scan-progress", { scanId, status: "scanning", scannedHosts: 120, totalHosts: 253, candidateCount: 2 });
      await expect.poll(() => systemsText(page)).toContain("Scanning 120 / 253 hosts · 2 candidates");
      expect(await page.getByRole("button", { name: "Cancel Scan" }).isVisible()).toBe(true);
      await page.screenshot({ path: screenshotPath(`systems-scanning-${theme}.jpg`), animations: "disabled" });

      scans[0].resolve({
        value: scanResult(scanId, [candidate("192.168.1.5", [22, 3389], "winbox"), candidate("192.168.1.7", [3000, 443]), candidate("192.168.1.9", [22, 9119])]),
      });
      await expect.poll(() => noticeText(page)).toBe("Network scan complete: 3 candidate systems found on 192.168.1.0/24.");
      expect(await systemsText(page)).toContain("Complete 253 / 253 hosts · 3 candidates");
      const windows = page.getByRole("listitem", { name: "192.168.1.5" });
      expect(await windows.innerText()).toContain("192.168.1.5 · named by mdns");
      expect(await page.getByRole("listitem", { name: "192.168.1.7" }).innerText()).toContain("192.168.1.7 · no name on the network");
      await windows.getByRole("button", { name: "Add machine" }).click();
      await expect.poll(() => windows.innerText()).toContain("Saved");
      await page.getByLabel("Name for 192.168.1.7").fill("  Dashboard box ");
      await page.getByRole("listitem", { name: "192.168.1.7" }).getByRole("button", { name: "Add machine" }).click();
      await expect.poll(() => noticeText(page)).toBe("Machine saved: Dashboard box. Add credentials below only if this host needs them.");
      expect(calls(shell, "save_machine")).toEqual([
        { input: { name: "winbox", role: "Discovered LAN system", os: "Windows", connectionMode: "ssh", sshHost: "192.168.1.5", accessPassword: "", tags: ["network-discovered"] } },
        { input: { name: "Dashboard box", role: "Discovered LAN system", os: "Unknown", connectionMode: "ssh", sshHost: "192.168.1.7", accessPassword: "", tags: ["network-discovered", "port-3000"] } },
      ]);
      // The saved machines are listed, with their credential rows.
      await expect.poll(() => page.getByRole("region", { name: "Machines" }).locator(".systems-tile").count()).toBe(2);
      expect(await page.getByRole("region", { name: "Machine Admin" }).innerText()).toContain("0 stored locators");
      await page.screenshot({ path: screenshotPath(`systems-candidates-${theme}.jpg`), animations: "disabled", fullPage: true });
      await context.close();
    }
  });

  it("shows a locked Vault as the Vault screen does and unlocks it from the card", async () => {
    const state = { snapshot: snapshotWith({ machines: [studio] }) };
    let unlocked = false;
    let unlockAnswer: IpcAnswer = { error: "vault_owner_lock_unavailable" };
    const { page, shell, context } = await openView(
      "Stack",
      core(state, {
        read_api_vault: () => (unlocked ? { value: vaultAnswer } : { error: "vault_locked_unlock_to_manage" }),
        unlock_api_vault: () => {
          if ("value" in unlockAnswer) unlocked = true;
          return unlockAnswer;
        },
      }),
    );
    const card = page.getByRole("region", { name: "API Vault" });
    await expect.poll(() => card.locator(".systems-index-status").innerText()).toBe("Vault locked");
    const text = await card.innerText();
    expect(text).toContain("Your provider keys stay encrypted in this desktop's secure credential store.");
    expect(text).toContain("Account binding is the gate on this desktop.");
    expect(await systemsText(page)).not.toContain("vault_locked");
    // Machine credentials stay listed beside it.
    expect(await page.getByRole("listitem", { name: "Studio credential" }).isVisible()).toBe(true);
    await page.screenshot({ path: screenshotPath("systems-vault-locked-orvel-dark.jpg"), animations: "disabled", fullPage: true });

    // A refused unlock goes to the error strip and keeps the card locked.
    await card.getByRole("button", { name: "Unlock this Vault" }).click();
    await expect.poll(() => page.locator(".error-strip .strip-text").innerText()).toBe("vault_owner_lock_unavailable");
    expect(await card.locator(".systems-index-status").innerText()).toBe("Vault locked");

    unlockAnswer = { value: { unlocked: true } };
    await card.getByRole("button", { name: "Unlock this Vault" }).click();
    await expect.poll(() => card.locator(".systems-index-status").innerText()).toBe("2 API Vault credential records.");
    expect(await card.getByRole("button", { name: "Unlock this Vault" }).count()).toBe(0);
    expect(calls(shell, "unlock_api_vault").at(-1)).toEqual({ input: { expectedAccountRef: "account.12", expectedAuthorityRevision: 3 } });
    expect(calls(shell, "read_api_vault")).toHaveLength(2);
    await context.close();
  });

  it("draws the index read before when the screen opens again, saying it is being checked until the next read brings its own", async () => {
    const state = { snapshot: snapshotWith() };
    const reads: Deferred[] = [];
    const { page, context } = await openView(
      "Stack",
      core(state, {
        read_api_vault: () => {
          const answer = deferred();
          reads.push(answer);
          return answer.promise;
        },
      }),
    );
    const status = page.getByRole("region", { name: "API Vault" }).locator(".systems-index-status");
    const records = () => page.getByRole("region", { name: "API Vault" }).locator(".systems-record").allTextContents();
    await expect.poll(() => status.innerText()).toBe("Loading API Vault metadata...");
    reads[0].resolve({ value: vaultAnswer });
    await expect.poll(() => status.innerText()).toBe("2 API Vault credential records.");

    await page.locator('[data-nav-key="Activity"]').click();
    await page.locator('[data-nav-key="Stack"]').click();
    await expect.poll(() => reads.length).toBe(2);
    expect(await status.innerText()).toBe("Loading API Vault metadata...");
    expect(await records()).toHaveLength(2);

    reads[1].resolve({ value: { localEntries: [], remoteMetadata: [vaultAnswer.remoteMetadata[1]] } });
    await expect.poll(() => status.innerText()).toBe("1 API Vault credential record.");
    expect(await records()).toEqual([expect.stringContaining("Anthropic")]);
    await context.close();
  });

  it("says the index of the run before a restart is being checked until the restarted app's read answers", async () => {
    const state = { snapshot: snapshotWith() };
    const reads: Deferred[] = [];
    const { page, context } = await openView(
      "Stack",
      core(state, {
        read_api_vault: () => {
          const answer = deferred();
          reads.push(answer);
          return answer.promise;
        },
      }),
    );
    const status = page.getByRole("region", { name: "API Vault" }).locator(".systems-index-status");
    await expect.poll(() => reads.length).toBe(1);
    reads[0].resolve({ value: vaultAnswer });
    await expect.poll(() => status.innerText()).toBe("2 API Vault credential records.");

    // The app is started again: the page's token is refused until it takes the new one.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvel:session-refused", { detail: { restarted: true } })));
    await expect.poll(() => status.innerText()).toBe("Loading API Vault metadata...");
    await page.evaluate(() => window.dispatchEvent(new Event("orvel:session-renewed")));
    await expect.poll(() => reads.length).toBe(2);
    expect(await status.innerText()).toBe("Loading API Vault metadata...");
    reads[1].resolve({ error: "vault_locked_unlock_to_manage" });
    await expect.poll(() => status.innerText()).toBe("Vault locked");
    await page.getByRole("button", { name: "Unlock this Vault" }).waitFor();
    await context.close();
  });

  it("says on Save Machine that a save sent while the app restarts waits for it, and saves once it is back", async () => {
    const state = { snapshot: snapshotWith() };
    const save = deferred();
    const { page, context } = await openView("Stack", core(state, { save_machine: () => save.promise }));
    const form = page.getByRole("form", { name: "Add machine" });
    await form.getByLabel("Name").fill("Desk");
    await form.getByLabel("Role").fill("Workstation");
    await form.getByLabel("SSH", { exact: true }).fill("ada@desk");
    await form.getByRole("button", { name: "Save Machine" }).click();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvel:session-refused", { detail: { restarted: true } })));
    const waiting = form.getByRole("button", { name: "Waiting for ORVEL OS…" });
    await waiting.waitFor();
    expect(await waiting.isDisabled()).toBe(true);
    expect(await waiting.getAttribute("title")).toBe("The save waits for ORVEL OS to reconnect this page, and goes on by itself once it has.");
    await page.evaluate(() => window.dispatchEvent(new Event("orvel:session-renewed")));
    save.resolve({ value: state.snapshot });
    await form.getByRole("button", { name: "Save Machine" }).waitFor();
    expect(await form.getByRole("button", { name: "Save Machine" }).getAttribute("title")).toBeNull();
    await context.close();
  });

  it("ignores a cancelled scan's late answer and events, and shows the empty results", async () => {
    const state = { snapshot: snapshotWith() };
    const scans: Deferred[] = [];
    const { page, shell, context } = await openView(
      "Stack",
      core(state, {
        scan_local_network: () => {
          const answer = deferred();
          scans.push(answer);
          return answer.promise;
        },
        cancel_local_network_scan: (args) => ({ value: { ok: true, scanId: args.scanId, cancelled: true } }),
      }),
    );
    await page.getByRole("button", { name: "Scan Network" }).click();
    await expect.poll(() => calls(shell, "scan_local_network").length).toBe(1);
    const first = String(calls(shell, "scan_local_network")[0]?.scanId);
    await page.getByRole("button", { name: "Cancel Scan" }).click();
    await expect.poll(() => noticeText(page)).toBe("Network scan cancellation requested.");
    expect(calls(shell, "cancel_local_network_scan")).toEqual([{ scanId: first }]);
    expect(await systemsText(page)).toContain("Cancelled 0 / 253 hosts");

    await page.getByRole("button", { name: "Scan Network" }).click();
    await expect.poll(() => calls(shell, "scan_local_network").length).toBe(2);
    const second = String(calls(shell, "scan_local_network")[1]?.scanId);
    expect(second).not.toBe(first);
    // The first scan's last event and answer arrive after the new scan started.
    await shell.emit("local-network-scan-progress", { scanId: first, status: "cancelled", scannedHosts: 40, totalHosts: 253, candidateCount: 1 });
    scans[0].resolve({ value: scanResult(first, [candidate("192.168.1.66", [22])], { status: "cancelled", scannedHosts: 40 }) });
    await shell.emit("local-network-scan-progress", { scanId: second, status: "scanning", scannedHosts: 10, totalHosts: 253, candidateCount: 0 });
    await expect.poll(() => systemsText(page)).toContain("Scanning 10 / 253 hosts · 0 candidates");
    expect(await systemsText(page)).not.toContain("192.168.1.66");
    expect(await page.getByRole("button", { name: "Cancel Scan" }).isVisible()).toBe(true);

    scans[1].resolve({ value: scanResult(second, []) });
    await expect.poll(() => systemsText(page)).toContain("No hosts answered on the bounded discovery port set.");
    expect(await systemsText(page)).toContain("No systems found");
    await page.screenshot({ path: screenshotPath("systems-no-candidates-orvel-dark.jpg"), animations: "disabled" });

    // A failing scan goes to the error strip and the page can scan again.
    (scans as Deferred[]).length = 0;
    await page.getByRole("button", { name: "Scan Network" }).click();
    await expect.poll(() => scans.length).toBe(1);
    scans[0].resolve({ error: "Local network scan worker failed: pool closed" });
    await expect.poll(() => page.locator(".error-strip .strip-text").innerText()).toBe("Local network scan worker failed: pool closed");
    expect(await page.getByRole("button", { name: "Scan Network" }).isVisible()).toBe(true);
    await context.close();
  });

  it("edits machines, runs a confirmed status check and shows the last check, in both themes", async () => {
    for (const [theme, storage] of themes) {
      const state = { snapshot: snapshotWith({ machines: [studio, laptop] }) };
      const checkAnswer = deferred();
      const { page, shell, context } = await openView(
        "Stack",
        core(state, {
          read_api_vault: () => ({ error: "Vault authority changed. Reload and try again." }),
          save_machine: (args) => {
            const input = args.input as Row;
            if (String(input.sshHost ?? "").startsWith("-")) return { error: "SSH target cannot start with an option. Use a host alias from your SSH config." };
            const machines = state.snapshot.machines.filter((machine: Row) => machine.id !== input.id);
            state.snapshot = { ...state.snapshot, machines: [...machines, { id: input.id ?? "machine-new", status: "configured", sudoAccess: Boolean(input.accessPassword), ...input }] };
            return { value: state.snapshot };
          },
          run_status_check: async () => {
            await checkAnswer.promise;
            state.snapshot = { ...state.snapshot, receipts: [statusReceipt] };
            return { value: state.snapshot };
          },
        }),
        storage,
      );
      await expect.poll(() => page.locator(".systems-index-status").first().innerText()).toBe("Vault authority changed. Reload and try again.");
      // Said once, on the status line; the empty list only names itself.
      const vaultCard = await page.getByRole("region", { name: "API Vault" }).innerText();
      expect(vaultCard.split("Vault authority changed.").length - 1).toBe(1);
      expect(vaultCard).toContain("No visible API credentials");
      const admin = page.getByRole("region", { name: "Machine Admin" });
      expect(await admin.innerText()).toContain("1 stored locators");
      // A record's and a tile's contents are laid out once found near the view, in the frame after they are added.
      const shown = async (item: Locator) => {
        await item.scrollIntoViewIfNeeded();
        return item.innerText();
      };
      await expect.poll(() => shown(page.getByRole("listitem", { name: "Studio credential" }))).toContain("machine:machine-studio:sudo");
      await expect.poll(() => shown(page.getByRole("listitem", { name: "Laptop credential" }))).toContain("Not assigned");
      const studioTile = page.getByRole("article", { name: "Studio" });
      await expect.poll(() => shown(studioTile)).toContain("ada@studio");
      await expect.poll(() => shown(page.getByRole("article", { name: "Laptop" }))).toContain("This computer");

      await studioTile.getByRole("button", { name: "Status Check" }).click();
      const dialog = page.getByRole("dialog", { name: "Run read-only status check?" });
      await dialog.waitFor();
      const rows = await dialog.locator("dd").allInnerTexts();
      expect(rows).toEqual(["Studio", "ada@studio", "read-only", "required"]);
      await page.screenshot({ path: screenshotPath(`systems-status-check-${theme}.jpg`), animations: "disabled" });
      await dialog.getByRole("button", { name: "Run Check" }).click();
      // A slow host: the running check says so and cannot be started again, nor the dialog closed under it.
      const running = dialog.getByRole("button", { name: "Checking…" });
      await running.waitFor();
      expect(await running.isDisabled()).toBe(true);
      expect(await dialog.locator(".systems-confirm").getAttribute("aria-busy")).toBe("true");
      await running.dispatchEvent("click");
      await page.keyboard.press("Escape");
      expect(await dialog.isVisible()).toBe(true);
      checkAnswer.resolve({ value: null });
      await expect.poll(() => noticeText(page)).toBe("Status check complete for Studio: ssh reachable. Receipt captured.");
      expect(await dialog.isVisible()).toBe(false);
      expect(calls(shell, "run_status_check")).toEqual([{ machineId: "machine-studio" }]);
      const check = await studioTile.getByLabel("Last check").innerText();
      expect(check).toContain("studio");
      expect(check).toContain("Debian GNU/Linux 12");
      expect(check).toContain("Linux 6.1.0");

      // Edit from the credential row: the form takes the machine with a blank password.
      await page.getByRole("listitem", { name: "Studio credential" }).getByRole("button", { name: "Replace credential" }).click();
      const form = page.getByRole("form", { name: "Edit machine credentials" });
      await form.waitFor();
      expect(await form.getByLabel("Name").inputValue()).toBe("Studio");
      expect(await form.getByLabel("SSH", { exact: true }).inputValue()).toBe("ada@studio");
      expect(await form.getByLabel("Tags").inputValue()).toBe("ci");
      expect(await form.getByLabel("Admin Password").inputValue()).toBe("");
      await form.getByLabel("Admin Password").fill("hunter2");
      await form.getByRole("button", { name: "Show password" }).click();
      expect(await form.getByLabel("Admin Password").getAttribute("type")).toBe("text");
      await page.screenshot({ path: screenshotPath(`systems-edit-${theme}.jpg`), animations: "disabled" });
      await form.getByRole("button", { name: "Update Machine" }).click();
      await expect.poll(() => noticeText(page)).toBe("Machine saved: Studio. Admin Mode is available for setup work.");
      expect(calls(shell, "save_machine").at(-1)).toEqual({
        input: { id: "machine-studio", name: "Studio", role: "Build host", os: "Ubuntu Server", connectionMode: "ssh", sshHost: "ada@studio", accessPassword: "hunter2", tags: ["ci"] },
      });
      const fresh = page.getByRole("form", { name: "Add machine" });
      await fresh.waitFor();
      expect(await fresh.getByLabel("Admin Password").getAttribute("type")).toBe("password");

      // A new local machine: choosing this computer hides the host and fills a blank OS with its system.
      await fresh.getByLabel("Name").fill("Desk");
      await fresh.getByLabel("Role").fill("Workstation");
      await fresh.getByLabel("SSH", { exact: true }).fill("ada@desk");
      await fresh.getByLabel("Connection").selectOption("local");
      expect(await fresh.getByLabel("SSH", { exact: true }).count()).toBe(0);
      expect(await fresh.getByLabel("OS").inputValue()).toBe("Debian GNU/Linux 12 (bookworm)");
      await fresh.getByLabel("Tags").fill("home, , lab");
      await fresh.getByRole("button", { name: "Save Machine" }).click();
      await expect.poll(() => noticeText(page)).toBe("Machine saved: Desk.");
      expect(calls(shell, "save_machine").at(-1)).toEqual({
        input: { name: "Desk", role: "Workstation", os: "Debian GNU/Linux 12 (bookworm)", connectionMode: "local", sshHost: "", accessPassword: "", tags: ["home", "lab"] },
      });

      // A refused host shows the core's message and keeps the form as typed.
      await fresh.getByLabel("Name").fill("Odd");
      await fresh.getByLabel("Role").fill("Test");
      await fresh.getByLabel("SSH", { exact: true }).fill("-oProxyCommand=x");
      await fresh.getByRole("button", { name: "Save Machine" }).click();
      await expect.poll(() => page.locator(".error-strip .strip-text").innerText()).toBe("SSH target cannot start with an option. Use a host alias from your SSH config.");
      expect(await fresh.getByLabel("Name").inputValue()).toBe("Odd");
      await context.close();
    }
  });
});

describe("Systems machine tiles", () => {
  it("keep Status Check at its own height beside a taller tile in the same row, at each size", async () => {
    for (const viewport of [{ width: 1920, height: 1080 }, { width: 1440, height: 900 }, { width: 1280, height: 800 }, { width: 1024, height: 700 }, { width: 800, height: 600 }]) {
      // Studio's last check makes its tile the taller of the row.
      const state = { snapshot: snapshotWith({ machines: [studio, laptop], receipts: [statusReceipt] }) };
      const { page, context } = await openPage(suite.browser, suite.server.origin, { ipc: core(state), viewport, storage: { orvel_last_view: "Stack" } });
      await page.goto("/");
      const tiles = [page.getByRole("article", { name: "Studio" }), page.getByRole("article", { name: "Laptop" })];
      await tiles[0].getByLabel("Last check").waitFor();
      const laid = await Promise.all(
        tiles.map(async (tile) => {
          await tile.scrollIntoViewIfNeeded();
          const [tileBox, button] = await Promise.all([tile.boundingBox(), tile.getByRole("button", { name: "Status Check" }).boundingBox()]);
          return { top: Math.round(tileBox!.y), button: Math.round(button!.height) };
        }),
      );
      const sameRow = laid[0].top === laid[1].top;
      expect(laid[1].button, `${viewport.width}: ${JSON.stringify(laid)}`).toBe(laid[0].button);
      expect(laid[1].button, `${viewport.width}`).toBeLessThan(44);
      if (viewport.width === 1920) expect(sameRow, "the tiles share a row at 1920").toBe(true);
      await context.close();
    }
  });
});

const codexSignIn = { runtime: "codex", label: "Codex", detail: "Signed out of Codex.", state: "sign-in-required", installed: true, terminalCommand: "codex login" };
const claudeReady = { runtime: "claude-code", label: "Claude Code", detail: "Claude Code 2.1 is signed in.", state: "ready", installed: true, terminalCommand: "claude" };

function surveyAnswer(machines: Row[]) {
  const local = { id: "local", label: "This computer", sshHost: "", local: true, reachable: true, detail: "", connections: [codexSignIn] };
  return [
    local,
    ...machines.map((machine) =>
      machine.sshHost === "ada@attic"
        ? { id: machine.id, label: machine.label, sshHost: machine.sshHost, local: false, reachable: false, detail: "ssh: connect to host attic port 22: Connection timed out.", connections: [] }
        : { id: machine.id, label: machine.label, sshHost: machine.sshHost, local: false, reachable: true, detail: "", connections: [claudeReady] },
    ),
  ];
}

// This computer's entry told on the survey's event, as the core tells it while the machines are still asked.
async function tellThisComputer(shell: { emit(event: string, payload: unknown): Promise<void> }, surveyId: unknown) {
  await shell.emit("pellion-runtime-host-answered", { surveyId, host: surveyAnswer([])[0] });
}

const hermes = { id: "agent-hermes", name: "Hermes desk", status: "registered", runtime: "Hermes", role: "Operator", hostId: "machine-studio", soulPath: "/home/ada/.hermes/SOUL.md", workingDirectory: "/home/ada", messageCommand: "hermes send", risk: "medium" };

// Stands in for the developer tools' hook of the page's React: at each commit, the lines of the
// machine lists on the page, and those drawn again (given new props) with the same text as at the
// commit before.
const commitRecorder = `
(() => {
  const commits = [];
  window.__orvelCommits = commits;
  const lists = ["Known machines being checked", "Unreachable known hosts"];
  let before = new Map();
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject() { return 1; },
    checkDCE() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    onCommitFiberRoot(_renderer, root) {
      const now = new Map();
      const redrawn = [];
      const stack = [root.current];
      while (stack.length) {
        const fiber = stack.pop();
        if (fiber.child) stack.push(fiber.child);
        if (fiber.sibling) stack.push(fiber.sibling);
        if (fiber.tag !== 5 || fiber.type !== "li" || !fiber.stateNode.isConnected) continue;
        const list = fiber.stateNode.parentElement && fiber.stateNode.parentElement.getAttribute("aria-label");
        if (!lists.includes(list)) continue;
        const line = list + ": " + fiber.stateNode.textContent;
        now.set(line, fiber.memoizedProps);
        if (before.has(line) && before.get(line) !== fiber.memoizedProps) redrawn.push(line);
      }
      before = now;
      const count = (list) => document.querySelectorAll('[aria-label="' + list + '"] li').length;
      commits.push({ asking: count(lists[0]), notReached: count(lists[1]), redrawn });
    },
  };
})();
`;

describe("Runtimes page", () => {
  it("surveys the known hosts once each, scans one again and explains an unreachable one, in both themes", async () => {
    for (const [theme, storage] of themes) {
      const attic = { id: "machine-attic", name: "Attic", status: "configured", sshHost: "ada@attic" };
      const twin = { id: "machine-twin", name: "Studio twin", status: "configured", sshHost: "ada@studio" };
      const state = { snapshot: snapshotWith({ machines: [studio, twin, attic] }) };
      const { page, shell, context } = await openView(
        "Agents",
        core(state, {
          pellion_list_sessions: () => ({ value: [{ id: "s1", sourceHost: "ada@studio" }, { id: "s2", sourceHost: "ci-box" }] }),
          pellion_runtime_hosts: (args) => ({ value: surveyAnswer(args.machines as Row[]) }),
        }),
        { ...storage, orvel_pellion_extra_runtime_hosts: JSON.stringify([{ id: "extra-gpu", label: "GPU", sshHost: "gpu" }]) },
      );
      await expect.poll(() => runtimesText(page)).toContain("Runtime Registry");
      expect(await page.locator(".topbar h1").innerText()).toBe("Runtimes");
      await expect.poll(() => page.getByRole("region", { name: "Runtime Registry" }).locator(".runtimes-card").count()).toBe(4);
      // Every host in one call once the sessions are listed; two machines on one host and a session on it
      // give one survey host.
      await expect.poll(() => page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer", "Studio · ada@studio", "Attic · ada@attic", "GPU · gpu", "ci-box · ci-box"]);
      expect(calls(shell, "pellion_runtime_hosts").map((args) => ({ ...args, surveyId: typeof args?.surveyId }))).toEqual([
        {
          machines: [
            { id: "machine-studio", label: "Studio", sshHost: "ada@studio" },
            { id: "machine-attic", label: "Attic", sshHost: "ada@attic" },
            { id: "extra-gpu", label: "GPU", sshHost: "gpu" },
            { id: "thread:ci-box", label: "ci-box", sshHost: "ci-box" },
          ],
          surveyId: "string",
        },
      ]);
      const discover = page.getByRole("region", { name: "Discover ORVEL Core Runtimes" });
      expect(await discover.innerText()).toContain("codex login");
      expect(await discover.innerText()).toContain("Needs sign-in");
      const primary = await page.getByRole("region", { name: "Primary Runtime" }).innerText();
      expect(primary).toContain("Claude Code is ready on Studio. ORVEL Core can select it when permissioned work starts.");
      expect(primary).toContain("Available: Claude Code · Studio");
      expect(primary).toContain("Ready · not attached");
      const ready = page.getByRole("article", { name: "Claude Code on Studio" });
      expect(await ready.innerText()).toContain("Studio · ada@studio");
      expect(await ready.locator("code").count()).toBe(0);
      expect(await page.getByRole("article", { name: "Codex on This computer" }).locator("code").innerText()).toBe("codex login");
      await page.screenshot({ path: screenshotPath(`runtimes-survey-${theme}.jpg`), animations: "disabled", fullPage: true });

      // Each host the survey could not reach is listed with its reason, whichever is selected.
      expect(await page.getByRole("list", { name: "Unreachable known hosts" }).getByRole("listitem").allInnerTexts()).toEqual(["Attic · ada@attic is unreachable. ssh: connect to host attic port 22: Connection timed out."]);
      await page.getByLabel("Machine").selectOption("machine-attic");
      expect(await discover.innerText()).toContain("Attic is unreachable");
      expect(await discover.innerText()).toContain("Connection timed out. Check the connection with `ssh ada@attic`, then scan again.");
      await discover.getByRole("button", { name: "Search Machine" }).click();
      await expect.poll(() => noticeText(page)).toBe("Attic could not be reached. ssh: connect to host attic port 22: Connection timed out.");
      expect(calls(shell, "pellion_runtime_hosts").at(-1)).toEqual({ machines: [{ id: "machine-attic", label: "Attic", sshHost: "ada@attic" }] });
      await page.screenshot({ path: screenshotPath(`runtimes-unreachable-${theme}.jpg`), animations: "disabled" });

      await page.getByLabel("Machine").selectOption("local");
      await discover.getByRole("button", { name: "Search Machine" }).click();
      await expect.poll(() => noticeText(page)).toBe("Runtime scan complete for This computer.");
      expect(calls(shell, "pellion_runtime_hosts").at(-1)).toEqual({ machines: [] });
      await context.close();
    }
  });

  it("shows an answer past the core's minute with its age while the core asks again, keeps Scan usable, and reads the fresh answer after", async () => {
    const state = { snapshot: snapshotWith({ machines: [studio] }) };
    const taken = new Date(Date.now() - 3 * 60_000 - 5_000).toISOString().replace(/\.\d+Z$/, "Z");
    let asked = 0;
    const { page, shell, context, errors } = await openView(
      "Agents",
      core(state, {
        pellion_runtime_hosts: (args) => {
          asked += 1;
          const answer = surveyAnswer(args.machines as Row[]);
          // The first survey finds the minute's answer gone: the core answers the last one with its time.
          return { value: asked === 1 ? answer.map((host) => (host.local ? host : { ...host, checkedAt: taken, checkingAgain: true })) : answer };
        },
      }),
    );
    const discover = page.getByRole("region", { name: "Discover ORVEL Core Runtimes" });
    await expect.poll(() => page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer", "Studio · ada@studio"]);
    await page.getByLabel("Machine").selectOption("machine-studio");
    await expect.poll(() => discover.innerText()).toContain("Last checked 3 min ago · checking again…");
    expect(await discover.innerText()).not.toContain("checking…\n");
    expect(await page.locator(".runtimes-asking").count()).toBe(0);
    await expect(discover.getByRole("button", { name: "Search Machine" }).isEnabled()).resolves.toBe(true);
    // The fresh answer is read once the core has had a silent machine's time, and the age goes.
    await expect.poll(() => asked, { timeout: 30_000 }).toBeGreaterThanOrEqual(2);
    await expect.poll(() => discover.innerText()).not.toContain("Last checked");
    expect(calls(shell, "pellion_runtime_hosts").at(-1)).toEqual({ machines: [{ id: "machine-studio", label: "Studio", sshHost: "ada@studio" }] });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("shows this computer while a machine stays silent, and adds the machine when it answers", async () => {
    const attic = { id: "machine-attic", name: "Attic", status: "configured", sshHost: "ada@attic" };
    const state = { snapshot: snapshotWith({ machines: [attic] }) };
    let answerAttic: () => void = () => undefined;
    const atticAnswered = new Promise<void>((done) => (answerAttic = done));
    const { page, shell, context } = await openView(
      "Agents",
      core(state, {
        pellion_runtime_hosts: async (args) => {
          const machines = args.machines as Row[];
          if (machines.length) await atticAnswered;
          return { value: surveyAnswer(machines) };
        },
      }),
    );
    const discover = page.getByRole("region", { name: "Discover ORVEL Core Runtimes" });
    await expect.poll(() => calls(shell, "pellion_runtime_hosts").length).toBe(1);
    await tellThisComputer(shell, calls(shell, "pellion_runtime_hosts")[0]?.surveyId);
    await expect.poll(() => page.getByRole("article", { name: "Codex on This computer" }).count()).toBe(1);
    expect(await discover.innerText()).not.toContain("Checking known machines");
    expect(await page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer"]);
    expect(await discover.getByRole("button", { name: "Scanning…" }).isDisabled()).toBe(true);
    await page.screenshot({ path: screenshotPath("runtimes-machine-pending-orvel-dark.jpg"), animations: "disabled", fullPage: true });

    answerAttic();
    await expect.poll(() => page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer", "Attic · ada@attic"]);
    await expect.poll(() => discover.getByRole("button", { name: "Search Machine" }).isDisabled()).toBe(false);
    await page.getByLabel("Machine").selectOption("machine-attic");
    expect(await discover.innerText()).toContain("Attic is unreachable");
    await context.close();
  });

  it("draws each burst of machine answers once, moving only the machines that answered and keeping every other machine as asked", async () => {
    const racks = Array.from({ length: 60 }, (_, index) => ({ id: `machine-rack-${index + 1}`, name: `Rack ${String(index + 1).padStart(2, "0")}`, status: "configured", sshHost: `nobody@10.0.0.${index + 2}` }));
    const state = { snapshot: snapshotWith({ machines: racks }) };
    let answerMachines: () => void = () => undefined;
    const machinesAnswered = new Promise<void>((done) => (answerMachines = done));
    const unreachable = (machine: Row) => ({ id: machine.id, label: machine.label, sshHost: machine.sshHost, local: false, reachable: false, detail: `ssh: connect to host ${machine.sshHost.split("@")[1]} port 22: Connection timed out.`, connections: [] });
    const { page, shell, context } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Agents" },
      initScript: commitRecorder,
      ipc: core(state, {
        pellion_runtime_hosts: async (args) => {
          await machinesAnswered;
          return { value: [surveyAnswer([])[0], ...(args.machines as Row[]).map(unreachable)] };
        },
      }),
    });
    await page.goto("/");
    const asking = page.getByRole("list", { name: "Known machines being checked" }).getByRole("listitem");
    const notReached = page.getByRole("list", { name: "Unreachable known hosts" }).getByRole("listitem");
    const listening = () => [...shell.listeners.values()].find((entry) => entry.event === "pellion-runtime-host-answered");
    await expect.poll(() => Boolean(listening() && calls(shell, "pellion_runtime_hosts").length)).toBe(true);
    const asked = calls(shell, "pellion_runtime_hosts")[0]!;
    const listener = listening()!;
    await tellThisComputer(shell, asked.surveyId);
    await expect.poll(() => page.getByRole("article", { name: "Codex on This computer" }).count()).toBe(1);
    await expect.poll(() => asking.count()).toBe(60);
    await page.evaluate(() => ((window as any).__orvelCommits.length = 0));

    // The answers of a wave come together, as when a batch of silent machines is given up at once.
    const bursts = [racks.slice(0, 20), racks.slice(20, 45), racks.slice(45)];
    let answered = 0;
    for (const burst of bursts) {
      const hosts = burst.map((rack) => unreachable({ id: rack.id, label: rack.name, sshHost: rack.sshHost }));
      await page.evaluate(
        ({ handler, surveyId, hosts }) => {
          for (const host of hosts) (window as any).__orvelDeliver(handler, { event: "pellion-runtime-host-answered", id: 1, payload: { surveyId, host } });
        },
        { handler: listener.handler, surveyId: asked.surveyId as string, hosts },
      );
      answered += burst.length;
      await expect.poll(() => notReached.count()).toBe(answered);
      expect(await asking.count()).toBe(60 - answered);
    }
    expect(await notReached.allInnerTexts()).toEqual(racks.map((rack) => `${rack.name} · ${rack.sshHost} is unreachable. ssh: connect to host ${rack.sshHost.split("@")[1]} port 22: Connection timed out.`));

    const commits: { asking: number; notReached: number; redrawn: string[] }[] = await page.evaluate(() => (window as any).__orvelCommits);
    const moved = commits.filter((commit, index) => commit.notReached !== (commits[index - 1]?.notReached ?? 0));
    // One drawing per burst, each machine on one list or the other at every drawing.
    expect(moved.map((commit) => commit.notReached)).toEqual([20, 45, 60]);
    for (const commit of commits) expect(commit.asking + commit.notReached).toBe(60);
    // A machine whose line did not change was not drawn again.
    expect(commits.flatMap((commit) => commit.redrawn)).toEqual([]);

    answerMachines();
    await expect.poll(() => asking.count()).toBe(0);
    expect(await notReached.count()).toBe(60);
    // The list scrolls in its own box: the keys reach it and scroll it to its last machine.
    const list = page.getByRole("list", { name: "Unreachable known hosts" });
    await list.focus();
    await page.keyboard.press("End");
    await expect.poll(() => list.evaluate((element) => element.scrollTop + element.clientHeight >= element.scrollHeight - 1 && element.scrollTop > 0)).toBe(true);
    await context.close();
  });

  it("draws answers that trickle in over a wave a few times, not once a frame", async () => {
    const racks = Array.from({ length: 60 }, (_, index) => ({ id: `machine-rack-${index + 1}`, name: `Rack ${String(index + 1).padStart(2, "0")}`, status: "configured", sshHost: `nobody@10.0.1.${index + 2}` }));
    const state = { snapshot: snapshotWith({ machines: racks }) };
    const unreachable = (machine: Row) => ({ id: machine.id, label: machine.label, sshHost: machine.sshHost, local: false, reachable: false, detail: "ssh to the machine did not finish in time.", connections: [] });
    const { page, shell, context } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Agents" },
      initScript: commitRecorder,
      ipc: core(state, {
        pellion_runtime_hosts: async () => new Promise(() => undefined),
      }),
    });
    await page.goto("/");
    const asking = page.getByRole("list", { name: "Known machines being checked" }).getByRole("listitem");
    const notReached = page.getByRole("list", { name: "Unreachable known hosts" }).getByRole("listitem");
    await expect.poll(() => asking.count()).toBe(60);
    const listening = () => [...shell.listeners.values()].find((entry) => entry.event === "pellion-runtime-host-answered");
    await expect.poll(() => Boolean(listening() && calls(shell, "pellion_runtime_hosts").length)).toBe(true);
    const asked = calls(shell, "pellion_runtime_hosts")[0]!;
    const listener = listening()!;
    await tellThisComputer(shell, asked.surveyId);
    await expect.poll(() => page.getByRole("article", { name: "Codex on This computer" }).count()).toBe(1);
    await page.evaluate(() => ((window as any).__orvelCommits.length = 0));

    // Machines given up one after another, as the core begins their waits one by one: an answer every 10 ms.
    const hosts = racks.map((rack) => unreachable({ id: rack.id, label: rack.name, sshHost: rack.sshHost }));
    const spentMs: number = await page.evaluate(
      async ({ handler, surveyId, hosts }) => {
        const began = performance.now();
        for (const host of hosts) {
          (window as any).__orvelDeliver(handler, { event: "pellion-runtime-host-answered", id: 1, payload: { surveyId, host } });
          await new Promise((done) => setTimeout(done, 10));
        }
        return performance.now() - began;
      },
      { handler: listener.handler, surveyId: asked.surveyId as string, hosts },
    );
    await expect.poll(() => notReached.count()).toBe(60);
    expect(await asking.count()).toBe(0);
    const commits: { asking: number; notReached: number; redrawn: string[] }[] = await page.evaluate(() => (window as any).__orvelCommits);
    const moved = commits.filter((commit, index) => commit.notReached !== (commits[index - 1]?.notReached ?? 0));
    // A drawing at most every 400 ms while they come, and one for the last of them.
    expect(moved.length).toBeLessThanOrEqual(Math.ceil(spentMs / 400) + 2);
    for (const commit of commits) expect(commit.asking + commit.notReached).toBe(60);
    expect(commits.flatMap((commit) => commit.redrawn)).toEqual([]);
    await context.close();
  });

  it("says the survey failed when its call fails after this computer and a machine were told, listing no machine as failed alone", async () => {
    const attic = { id: "machine-attic", name: "Attic", status: "configured", sshHost: "ada@attic" };
    const studioTwo = { id: "machine-studio", name: "Studio", status: "configured", sshHost: "ada@studio" };
    const state = { snapshot: snapshotWith({ machines: [studioTwo, attic] }) };
    let refuse: () => void = () => undefined;
    const refused = new Promise<void>((done) => (refuse = done));
    const { page, shell, context } = await openView(
      "Agents",
      core(state, {
        pellion_runtime_hosts: async () => {
          await refused;
          return { error: "Pellion could not survey runtimes: the blocking pool stopped" };
        },
      }),
    );
    const discover = page.getByRole("region", { name: "Discover ORVEL Core Runtimes" });
    const listening = () => [...shell.listeners.values()].find((entry) => entry.event === "pellion-runtime-host-answered");
    await expect.poll(() => Boolean(listening() && calls(shell, "pellion_runtime_hosts").length)).toBe(true);
    const asked = calls(shell, "pellion_runtime_hosts")[0]!;
    await tellThisComputer(shell, asked.surveyId);
    await shell.emit("pellion-runtime-host-answered", { surveyId: asked.surveyId, host: surveyAnswer([{ id: "machine-studio", label: "Studio", sshHost: "ada@studio" }])[1] });
    await expect.poll(() => page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer", "Studio · ada@studio"]);
    refuse();
    await expect.poll(() => discover.innerText()).toContain("Runtime survey failed. Check the machine connection, then search again.");
    await discover.getByText("Technical details").click();
    expect(await discover.locator("pre").innerText()).toBe("Pellion could not survey runtimes: the blocking pool stopped");
    expect(await page.getByRole("list", { name: "Unreachable known hosts" }).count()).toBe(0);
    expect(await page.getByRole("list", { name: "Known machines being checked" }).count()).toBe(0);
    expect(calls(shell, "pellion_runtime_hosts")).toHaveLength(1);
    await context.close();
  });

  it("shows a failed survey with its technical details and the empty states", async () => {
    const state = { snapshot: snapshotWith() };
    let failing = true;
    const { page, context } = await openView(
      "Agents",
      core(state, {
        pellion_runtime_hosts: () => (failing ? { error: "pellion runtime is not running" } : { value: [{ id: "local", label: "This computer", sshHost: "", local: true, reachable: true, connections: [] }] }),
      }),
    );
    const discover = page.getByRole("region", { name: "Discover ORVEL Core Runtimes" });
    await expect.poll(() => discover.innerText()).toContain("Runtime survey failed. Check the machine connection, then search again.");
    await discover.getByText("Technical details").click();
    expect(await discover.locator("pre").innerText()).toBe("pellion runtime is not running");
    expect(await discover.innerText()).toContain("No machines available");
    expect(await runtimesText(page)).toContain("No runtime survey available");
    expect(await runtimesText(page)).toContain("No agent runtime capabilities configured");
    expect(await runtimesText(page)).toContain("No agent runtime capability selected");
    expect(await page.getByRole("region", { name: "Primary Runtime" }).innerText()).toContain("Runtime survey pending");
    expect(await discover.getByRole("button", { name: "Search Machine" }).isDisabled()).toBe(true);
    await page.screenshot({ path: screenshotPath("runtimes-failed-orvel-dark.jpg"), animations: "disabled", fullPage: true });

    // A survey that lists this computer without connections.
    failing = false;
    await page.getByRole("button", { name: "Runtimes" }).click();
    await page.getByRole("button", { name: "Systems" }).click();
    await page.getByRole("button", { name: "Runtimes" }).click();
    await expect.poll(() => discover.innerText()).toContain("This computer answered, but no runtime status was returned. Scan again after checking the host shell.");
    expect(await page.getByRole("region", { name: "Primary Runtime" }).innerText()).toContain("No runtime available");
    await context.close();
  });

  it("names a machine the core's answer left out as failed, and says a list drawn under a failure is not this survey's", async () => {
    const attic = { id: "machine-attic", name: "Attic", status: "configured", sshHost: "ada@attic" };
    const state = { snapshot: snapshotWith({ machines: [studio, attic] }) };
    let scanFails = false;
    const { page, context } = await openView(
      "Agents",
      core(state, {
        pellion_runtime_hosts: (args) => {
          if (scanFails) return { error: "Pellion could not survey runtimes: the blocking pool stopped" };
          // The answer lacks Attic, with no word on why.
          return { value: surveyAnswer((args.machines as Row[]).filter((machine) => machine.id !== "machine-attic")) };
        },
      }),
    );
    const discover = page.getByRole("region", { name: "Discover ORVEL Core Runtimes" });
    await expect.poll(() => page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer", "Studio · ada@studio"]);
    await expect.poll(() => page.getByRole("list", { name: "Unreachable known hosts" }).locator("li").allInnerTexts()).toEqual([
      "Attic · ada@attic is unreachable. ORVEL Core did not return a runtime survey for Attic.",
    ]);
    expect(await discover.innerText()).not.toContain("may be out of date");

    scanFails = true;
    await page.getByLabel("Machine").selectOption({ label: "Studio · ada@studio" });
    await discover.getByRole("button", { name: "Search Machine" }).click();
    const failure = discover.getByRole("alert");
    await expect.poll(() => failure.innerText()).toContain("Runtime survey failed. Check the machine connection, then search again.");
    expect(await failure.innerText()).toContain("The machines listed below were heard before this survey failed and may be out of date.");
    await context.close();
  });

  it("attaches a runtime capability, loads and saves its file and sends a message after consent, in both themes", async () => {
    for (const [theme, storage] of themes) {
      const state = { snapshot: snapshotWith({ machines: [studio] }) };
      let teams: Row = { dispatchAuthorities: [], dispatchAcknowledgments: [] };
      const { page, shell, context } = await openView(
        "Agents",
        core(state, {
          save_agent: (args) => {
            const input = args.input as Row;
            state.snapshot = { ...state.snapshot, agents: [...state.snapshot.agents, { id: "agent-hermes", status: "registered", ...input }] };
            return { value: state.snapshot };
          },
          read_agent_file: (args) => ({ value: { content: "# Hermes\nBe kind.", path: String(args.path), source: "ssh:ada@studio" } }),
          save_agent_file: () => ({ value: state.snapshot }),
          send_agent_message: () => ({ value: state.snapshot }),
          read_teams_state: () => ({ value: teams }),
          save_teams_state: (args) => {
            teams = args.state as Row;
            return { value: teams };
          },
        }),
        storage,
      );
      const attach = page.getByRole("form", { name: "Attach runtime capability" });
      await attach.waitFor();
      expect(await attach.getByLabel("Runtime").inputValue()).toBe("Hermes");
      expect(await attach.getByLabel("Risk").inputValue()).toBe("medium");
      expect(await attach.getByLabel("Host").locator("option").allInnerTexts()).toEqual(["Unassigned", "Studio"]);
      await attach.getByLabel("Name").fill(hermes.name);
      await attach.getByLabel("Host").selectOption("machine-studio");
      await attach.getByLabel("Role").fill(hermes.role);
      await attach.getByLabel("Default File").fill(hermes.soulPath);
      await attach.getByLabel("Working Dir").fill(hermes.workingDirectory);
      await attach.getByLabel("Message Command").fill(hermes.messageCommand);
      await attach.getByRole("button", { name: "Save Runtime" }).click();
      await expect.poll(() => noticeText(page)).toBe("Agent saved: Hermes desk.");
      expect(calls(shell, "save_agent")).toEqual([
        { input: { name: "Hermes desk", runtime: "Hermes", hostId: "machine-studio", role: "Operator", soulPath: hermes.soulPath, workingDirectory: "/home/ada", messageCommand: "hermes send", risk: "medium" } },
      ]);
      expect(await attach.getByLabel("Name").inputValue()).toBe("");

      // The saved agent is selected with its default file.
      const bench = page.getByRole("region", { name: "Runtime Workbench" });
      await expect.poll(() => bench.innerText()).toContain("Default file path configured.");
      expect(await bench.getByLabel("File Path").inputValue()).toBe(hermes.soulPath);
      await bench.getByRole("button", { name: "Load File" }).click();
      await expect.poll(() => bench.innerText()).toContain(`Loaded ${hermes.soulPath} from ssh:ada@studio.`);
      expect(await bench.getByLabel("File content").inputValue()).toBe("# Hermes\nBe kind.");
      expect(await bench.getByLabel("File content").getAttribute("spellcheck")).toBe("false");
      await bench.getByLabel("File content").fill("# Hermes\nBe brief.");
      await bench.getByRole("button", { name: "Save File" }).click();
      const confirmSave = page.getByRole("dialog", { name: "Save file?" });
      await confirmSave.waitFor();
      expect(await confirmSave.locator("dd").allInnerTexts()).toEqual(["Hermes desk", "Hermes", "file write", "not requested", "required"]);
      await confirmSave.getByRole("button", { name: "Confirm" }).click();
      await expect.poll(() => bench.innerText()).toContain(`Saved ${hermes.soulPath}.`);
      expect(calls(shell, "save_agent_file")).toEqual([{ agentId: "agent-hermes", path: hermes.soulPath, content: "# Hermes\nBe brief." }]);

      // Sending waits for the message, then asks for the dispatch consent of the host.
      const send = bench.getByRole("button", { name: "Send Message" });
      expect(await send.isDisabled()).toBe(true);
      await bench.getByLabel("Message runtime").fill("Summarise the day");
      await bench.getByLabel("Use Admin Mode for this command").check();
      await page.screenshot({ path: screenshotPath(`runtimes-workbench-${theme}.jpg`), animations: "disabled", fullPage: true });
      await send.click();
      const confirmSend = page.getByRole("dialog", { name: "Send message to agent?" });
      await confirmSend.waitFor();
      expect(await confirmSend.locator("dd").allInnerTexts()).toEqual(["Hermes desk", "Hermes", "runtime command with sudo", "machine password may be used", "required"]);
      await confirmSend.getByRole("button", { name: "Confirm" }).click();
      const consent = page.getByRole("dialog", { name: "Acknowledge this machine?" });
      await consent.waitFor();
      expect(await consent.innerText()).toContain("Studio · ada@studio");
      await consent.getByRole("button", { name: "Cancel this dispatch" }).click();
      await consent.waitFor({ state: "detached" });
      expect(calls(shell, "send_agent_message")).toEqual([]);
      expect(await bench.getByLabel("Message runtime").inputValue()).toBe("Summarise the day");

      await send.click();
      await page.getByRole("dialog", { name: "Send message to agent?" }).getByRole("button", { name: "Confirm" }).click();
      await consent.getByRole("button", { name: "Acknowledge and dispatch" }).click();
      await expect.poll(() => calls(shell, "send_agent_message")).toEqual([{ agentId: "agent-hermes", message: "Summarise the day", allowSudo: true }]);
      await expect.poll(() => bench.getByLabel("Message runtime").inputValue()).toBe("");
      expect(await bench.getByLabel("Use Admin Mode for this command").isChecked()).toBe(false);
      await context.close();
    }
  });

  it("asks consent for the configured message command where its machine is, and on this computer for a machine without an SSH host", async () => {
    const cases = [
      { machine: studio, present: ["Remote dispatch", "Studio · ada@studio", "Configured message command", "Approvals", "Disabled for this runtime's dispatch command."], absent: ["We could not derive"] },
      { machine: laptop, present: ["Local dispatch", "This computer", "Configured message command", "We could not derive this runtime's dispatch authority."], absent: ["Laptop", "Disabled for this runtime's dispatch command."] },
    ];
    for (const { machine, present, absent } of cases) {
      const agent = { ...hermes, hostId: machine.id };
      const state = { snapshot: snapshotWith({ machines: [studio, laptop], agents: [agent] }) };
      // Read for the message command's kind alone: a Hermes entry must not decide it.
      const teams: Row = {
        dispatchAuthorities: [
          { runtimeKind: "agent:message", remote: true, approvalsDisabled: true, sandboxDisabled: false, hookReviewDisabled: false },
          { runtimeKind: "agent:hermes", remote: false, approvalsDisabled: false, sandboxDisabled: true, hookReviewDisabled: false },
        ],
        dispatchAcknowledgments: [],
      };
      const { page, shell, context } = await openView(
        "Agents",
        core(state, { read_teams_state: () => ({ value: teams }), send_agent_message: () => ({ value: state.snapshot }) }),
      );
      await page.getByRole("button", { name: /Hermes desk/ }).click();
      const bench = page.getByRole("region", { name: "Runtime Workbench" });
      await bench.getByLabel("Message runtime").fill("Summarise the day");
      await bench.getByRole("button", { name: "Send Message" }).click();
      await page.getByRole("dialog", { name: "Send message to agent?" }).getByRole("button", { name: "Confirm" }).click();
      const consent = page.getByRole("dialog", { name: "Acknowledge this machine?" });
      await consent.waitFor();
      const text = await consent.innerText();
      for (const words of present) expect(text, machine.name).toContain(words);
      for (const words of absent) expect(text, machine.name).not.toContain(words);
      await consent.getByRole("button", { name: "Cancel this dispatch" }).click();
      await consent.waitFor({ state: "detached" });
      expect(calls(shell, "send_agent_message")).toEqual([]);
      await context.close();
    }
  });

  it("reports file paths it cannot use and the core's refusals", async () => {
    const state = { snapshot: snapshotWith({ machines: [studio], agents: [{ ...hermes, soulPath: "", messageCommand: "" }] }) };
    const { page, shell, context } = await openView(
      "Agents",
      core(state, { read_agent_file: () => ({ error: "Agent file path must stay inside the working directory." }) }),
    );
    const bench = page.getByRole("region", { name: "Runtime Workbench" });
    await expect.poll(() => bench.innerText()).toContain("No agent runtime capability selected");
    expect(await runtimesText(page)).toContain("Select an agent runtime capability");
    await page.getByRole("button", { name: /Hermes desk/ }).click();
    await expect.poll(() => bench.innerText()).toContain("Choose a file path.");
    expect(await bench.innerText()).toContain("Message Cmd");
    expect(await bench.locator("dd").allInnerTexts()).toEqual(["medium", "not configured", "/home/ada", "not configured"]);
    await bench.getByRole("button", { name: "Load File" }).click();
    await expect.poll(() => bench.innerText()).toContain("Choose a file path before loading.");
    await bench.getByRole("button", { name: "Save File" }).click();
    await page.getByRole("dialog", { name: "Save file?" }).getByRole("button", { name: "Confirm" }).click();
    await expect.poll(() => bench.innerText()).toContain("Choose a file path before saving.");
    expect(calls(shell, "save_agent_file")).toEqual([]);
    // Without a message command nothing can be sent.
    await bench.getByLabel("Message runtime").fill("hello");
    expect(await bench.getByRole("button", { name: "Send Message" }).isDisabled()).toBe(true);
    await bench.getByLabel("File Path").fill("../../etc/passwd");
    await bench.getByRole("button", { name: "Load File" }).click();
    await expect.poll(() => page.locator(".error-strip .strip-text").innerText()).toBe("Agent file path must stay inside the working directory.");
    expect(await bench.getByLabel("File Path").inputValue()).toBe("../../etc/passwd");
    await context.close();
  });
});
