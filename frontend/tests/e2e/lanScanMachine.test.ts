import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { screenshotPath } from "../browser/harness";
import {
  binary,
  ipc,
  required,
  type RunningCore,
} from "./core";
import { openSignedInPage, signedInSuiteMissing, useSignedInServices } from "./signedIn";
import { describeRunInNetworkNamespace, insideNetworkNamespace, peersBin } from "./pellion";
import { patience } from "../patience";

// A signed-in user opens Systems inside a private network with three hosts beside this computer,
// scans it, watches the progress, sees each host with the ports that answered, adds one as a
// machine and then gives it an admin password through the machines form. The password lands in
// the core's keyring, never in the page's snapshot.

const here = dirname(fileURLToPath(import.meta.url));
const systemPath = `/usr/sbin:/sbin:${process.env.PATH ?? "/usr/bin:/bin"}`;

const layout = {
  scanner: "192.168.77.1/24",
  gateway: "192.168.77.254",
  hosts: ["192.168.77.10/24", "192.168.77.20/24", "192.168.77.30/24"],
  listeners: [
    { address: "192.168.77.10", port: 22, greeting: "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n" },
    { address: "192.168.77.10", port: 3001, greeting: "HTTP/1.1 200 OK\r\n\r\n" },
    { address: "192.168.77.20", port: 443, greeting: "" },
    { address: "192.168.77.30", port: 19789, greeting: "" },
  ],
};

interface LanHosts {
  child: ChildProcess;
  accepted(): string[];
  stop(): Promise<void>;
}

// The hosts' namespace and its veth pair, made by the helper; it ends when its input closes.
async function startLanHosts(): Promise<LanHosts> {
  const child = spawn("python3", [join(here, "lanHosts.py"), JSON.stringify(layout)], {
    env: { ...process.env, PATH: systemPath },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stdout = "";
  let stderr = "";
  child.stdout!.setEncoding("utf8").on("data", (text: string) => (stdout += text));
  child.stderr!.setEncoding("utf8").on("data", (text: string) => (stderr += text));
  const exited = new Promise<void>((done) => child.once("exit", () => done()));
  await new Promise<void>((done, failed) => {
    const timer = setTimeout(() => failed(new Error(`the LAN hosts were not ready in ${patience / 1000} s\n${stdout}\n${stderr}`)), patience);
    const look = () => {
      if (!stdout.includes("ready\n")) return;
      clearTimeout(timer);
      done();
    };
    child.stdout!.on("data", look);
    void exited.then(() => {
      clearTimeout(timer);
      failed(new Error(`the LAN hosts' helper ended before it was ready\n${stdout}\n${stderr}`));
    });
  });
  return {
    child,
    accepted: () => [...stdout.matchAll(/^accepted (\S+)$/gm)].map((match) => match[1]),
    stop: async () => {
      child.stdin!.end();
      await Promise.race([exited, new Promise((done) => setTimeout(done, patience))]);
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    },
  };
}

// The private session bus the core runs on, read from its environment, so secret-tool asks the
// same keyring; undefined where that environment cannot be read.
function coreBusAddress(core: RunningCore): string | undefined {
  try {
    const pid = Number(readFileSync(core.pidFile, "utf8").trim());
    const environment = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
    return environment.find((entry) => entry.startsWith("DBUS_SESSION_BUS_ADDRESS="))?.slice("DBUS_SESSION_BUS_ADDRESS=".length);
  } catch {
    return undefined;
  }
}

function hasSecretTool(): boolean {
  return spawnSync("secret-tool", ["--version"], { stdio: "ignore" }).error === undefined;
}

if (!insideNetworkNamespace) {
  describeRunInNetworkNamespace("A LAN scan and a saved machine through the browser shell", "tests/e2e/lanScanMachine.test.ts", signedInSuiteMissing, required, {
    ORVEL_E2E_BINARY: binary,
    ORVEL_TEST_PEERS_BIN: peersBin,
  });
} else {
  describe("A LAN scan and a saved machine through the browser shell", () => {
    const user = "lan-scan-e2e@example.test";
    const adminPassword = `sudo ${randomBytes(9).toString("base64url")}`;
    let hosts: LanHosts | undefined;

    // Chromium drops its requests in flight when it sees the network change, so the
    // private network is made before it starts (hooks run in order, and stop in reverse).
    beforeAll(async () => {
      hosts = await startLanHosts();
    });

    afterAll(async () => {
      await hosts?.stop();
    });

    const services = useSignedInServices(user);

    it("scans the private LAN with progress, lists each host's evidence, and saves one as a machine with an admin password", async () => {
      const running = services.core;
      const { context, page, pageErrors, nav } = await openSignedInPage(services, { viewport: { width: 1440, height: 1600 } });
      try {
        await nav("Systems").click();

        const scan = page.getByRole("region", { name: "Scan Local Network" });
        // A notice stays four seconds: each is awaited from before the step that shows it,
        // so a slow read after the step cannot miss it.
        const notice = (text: string) => {
          const shown = page.locator(".notice-strip").getByText(text, { exact: true }).waitFor({ timeout: 3 * patience });
          shown.catch(() => {}); // reported where it is awaited
          return shown;
        };
        const scanned = notice("Network scan complete: 3 candidate systems found on 192.168.77.0/24.");
        await scan.getByRole("button", { name: "Scan Network" }).click();
        // While it runs the button turns into Cancel Scan and the count climbs with the core's events.
        await scan.getByRole("button", { name: "Cancel Scan" }).waitFor();
        // The core's own scanning events reach the page before the answer does.
        const bar = scan.getByRole("progressbar");
        await expect.poll(() => scan.getByLabel("Scan progress").innerText(), { interval: 50 }).toMatch(/^Scanning\s+\d+ \/ 253 hosts · \d candidates$/);
        // The whole scan of 253 hosts.
        await scan.getByRole("button", { name: "Scan Network" }).waitFor({ timeout: 3 * patience });
        expect(await scan.getByLabel("Scan progress").innerText()).toMatch(/^Complete\s+253 \/ 253 hosts · 3 candidates$/);
        expect(await bar.getAttribute("aria-valuenow")).toBe("253");
        await scanned;

        const found = scan.locator(".systems-candidate");
        expect(await found.evaluateAll((rows) => rows.map((row) => row.getAttribute("aria-label")))).toEqual(["192.168.77.10", "192.168.77.20", "192.168.77.30"]);
        const evidence = (address: string) => scan.getByRole("listitem", { name: address, exact: true }).locator(".systems-evidence").innerText();
        expect(await evidence("192.168.77.10")).toBe("tcp/22 SSH · tcp/3001 OpenHands/dashboard");
        expect(await evidence("192.168.77.20")).toBe("tcp/443 HTTPS");
        expect(await evidence("192.168.77.30")).toBe("tcp/19789 OpenClaw");
        // The probes reached the hosts' own listeners over the veth pair.
        expect(new Set(hosts!.accepted())).toEqual(new Set(layout.listeners.map((listener) => `${listener.address}:${listener.port}`)));

        // Found hosts in both themes; the theme switch goes back to dark afterwards.
        await page.screenshot({ path: screenshotPath("e2e-lan-scan-found-orvel-dark.jpg"), animations: "disabled" });
        await page.locator(".theme-switch").click();
        await page.screenshot({ path: screenshotPath("e2e-lan-scan-found-orvel-light.jpg"), animations: "disabled" });
        await page.locator(".theme-switch").click();

        // Add the SSH host under a typed name: nothing else is saved, and its row turns Saved.
        const box = scan.getByRole("listitem", { name: "192.168.77.10", exact: true });
        await box.getByLabel("Name for 192.168.77.10").fill("Lab box");
        const added = notice("Machine saved: Lab box. Add credentials below only if this host needs them.");
        await box.getByRole("button", { name: "Add machine" }).click();
        await expect.poll(() => box.locator(".status-badge").innerText()).toBe("Saved");
        await added;
        const machines = page.getByRole("region", { name: "Machines" });
        const tile = machines.getByRole("article", { name: "Lab box" });
        // A tile's contents are laid out once it is found near the view, in the frame after it is added.
        await tile.scrollIntoViewIfNeeded();
        await expect.poll(() => tile.innerText()).toContain("192.168.77.10");
        expect(await scan.getByRole("listitem", { name: "192.168.77.20", exact: true }).getByRole("button", { name: "Add machine" }).isEnabled()).toBe(true);
        let stored = (await ipc(running, "bootstrap_workspace")).machines;
        expect(stored).toHaveLength(1);
        expect(stored[0]).toMatchObject({ name: "Lab box", role: "Discovered LAN system", os: "Linux / Unix", sshHost: "192.168.77.10", sudoAccess: false });
        // Only the dashboard ports become tags, SSH's does not.
        expect(stored[0].tags).toEqual(["network-discovered", "port-3001"]);
        const id: string = stored[0].id;

        // The admin password goes in through the machines form, editing the saved machine.
        await page.getByRole("region", { name: "Machine Admin" }).getByRole("listitem", { name: "Lab box credential" }).getByRole("button", { name: "Add credential" }).click();
        const form = page.getByRole("form", { name: "Edit machine credentials" });
        expect(await form.getByLabel("Name", { exact: true }).inputValue()).toBe("Lab box");
        expect(await form.getByLabel("SSH", { exact: true }).inputValue()).toBe("192.168.77.10");
        await form.getByLabel("Admin Password").fill(adminPassword);
        const updated = notice("Machine saved: Lab box. Admin Mode is available for setup work.");
        await form.getByRole("button", { name: "Update Machine" }).click();
        await updated;
        await page.getByRole("form", { name: "Add machine" }).waitFor();
        await tile.scrollIntoViewIfNeeded();
        await expect.poll(() => tile.innerText()).toMatch(/Admin Mode\s+granted/);
        const record = page.getByRole("region", { name: "Machine Admin" }).getByRole("listitem", { name: "Lab box credential" });
        await record.scrollIntoViewIfNeeded();
        await expect.poll(() => record.innerText()).toContain("Admin credential saved");

        const snapshot = await ipc(running, "bootstrap_workspace");
        stored = snapshot.machines;
        expect(stored).toHaveLength(1);
        expect(stored[0]).toMatchObject({ id, name: "Lab box", sshHost: "192.168.77.10", sudoAccess: true });
        expect(stored[0].sudoCredentialId).toBeTruthy();
        expect(JSON.stringify(snapshot)).not.toContain(adminPassword);

        // The password is in the core's own keyring under the machine's locator. Without secret-tool, or
        // where the core's environment cannot be read, that is left to the core's own machines test.
        const bus = coreBusAddress(running);
        if (bus && hasSecretTool()) {
          const lookup = spawnSync("secret-tool", ["lookup", "service", "ORVEL_OS_MACHINE_SUDO", "user", `machine:${id}:sudo`], {
            env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus },
            encoding: "utf8",
            timeout: patience,
          });
          expect(lookup.status, lookup.stderr).toBe(0);
          expect(lookup.stdout.replace(/\n$/, "")).toBe(adminPassword);
        }
        await page.screenshot({ path: screenshotPath("e2e-lan-scan-machine-saved.jpg"), animations: "disabled" });
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
