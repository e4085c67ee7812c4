import { describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { screenshotPath } from "../browser/harness";
import {
  binary,
  ipc,
  required,
} from "./core";
import { openSignedInPage, signedInSuiteMissing, useSignedInServices } from "./signedIn";
import { describeRunInNetworkNamespace, insideNetworkNamespace, peersBin } from "./pellion";

// A signed-in user opens Runtimes: the core surveys this computer, where the pinned coding CLIs
// are on the search path, and an SSH host kept from the Coding screen that nothing answers for in
// the private network; then registers an agent, writes its soul file through the workbench and
// reads it back. Systems shows the locked vault as the Vault screen does and unlocks it, then lists its credential index.

if (!insideNetworkNamespace) {
  describeRunInNetworkNamespace("Systems and Runtimes through the browser shell", "tests/e2e/systemsRuntimes.test.ts", signedInSuiteMissing, required, {
    ORVEL_E2E_BINARY: binary,
    ORVEL_TEST_PEERS_BIN: peersBin,
  });
} else {
  describe("Systems and Runtimes through the browser shell", () => {
    const user = "runtimes-e2e@example.test";
    const services = useSignedInServices(user, { PATH: `${peersBin}:${process.env.PATH ?? "/usr/bin:/bin"}` });

    it("surveys the runtimes, registers an agent and round-trips its file, and lists the credential index", async () => {
      const running = services.core;
      // Nothing listens for SSH inside the private network, so this host is unreachable.
      const { context, page, pageErrors, nav } = await openSignedInPage(services, {
        prepare: (context) =>
          context.addInitScript(() => {
            if (!localStorage.getItem("orvel_pellion_extra_runtime_hosts")) {
              localStorage.setItem("orvel_pellion_extra_runtime_hosts", JSON.stringify([{ id: "extra-loopback", label: "Loopback box", sshHost: "nobody@127.0.0.1" }]));
            }
          }),
      });
      try {
        await nav("Runtimes").click();
        const registry = page.getByRole("region", { name: "Runtime Registry" });
        const codex = registry.getByRole("article", { name: "Codex on This computer" });
        await codex.waitFor();
        const surveys = await ipc(running, "pellion_runtime_hosts", { machines: [] });
        const local = surveys.find((host: { id: string }) => host.id === "local");
        const codexConnection = local.connections.find((connection: { runtime: string }) => connection.runtime === "codex");
        expect(codexConnection.installed).toBe(true);
        const label = { ready: "Ready", "sign-in-required": "Needs sign-in" }[codexConnection.state as string] ?? "Not installed";
        expect(await codex.locator(".status-badge").innerText()).toBe(label);
        // One card per connection the core reported for this computer.
        await expect.poll(() => registry.locator(".runtimes-card").count()).toBe(local.connections.length);
        // A CLI that is not on the search path is missing from this computer, in this platform's words.
        expect(await registry.innerText()).toContain("Grok CLI is not installed or is not discoverable on this computer.");
        expect(await page.locator("body").innerText()).not.toMatch(/\bPC\b/);
        // Each machine joins the choice when its own answer is in.
        await expect.poll(() => page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer", "Loopback box · nobody@127.0.0.1"]);

        const discover = page.getByRole("region", { name: "Discover ORVEL Core Runtimes" });
        await page.getByLabel("Machine").selectOption("extra-loopback");
        await expect.poll(() => discover.innerText()).toContain("Loopback box is unreachable");
        expect(await discover.innerText()).toContain("Check the connection with `ssh nobody@127.0.0.1`, then scan again.");
        await discover.getByRole("button", { name: "Search Machine" }).click();
        await expect.poll(() => page.locator(".notice-strip .strip-text").innerText()).toMatch(/^Loopback box could not be reached\./);
        await page.screenshot({ path: screenshotPath("e2e-runtimes-survey.jpg"), fullPage: true });

        // Register an agent on this computer and write its soul file through the workbench.
        const agentHome = join(running.folder, "home", "hermes");
        mkdirSync(agentHome, { recursive: true });
        const soulPath = join(agentHome, "SOUL.md");
        writeFileSync(soulPath, "# Hermes\nFirst draft.\n");
        const attach = page.getByRole("form", { name: "Attach runtime capability" });
        await attach.getByLabel("Name").fill("Hermes desk");
        await attach.getByLabel("Role").fill("Operator");
        await attach.getByLabel("Default File").fill(soulPath);
        await attach.getByLabel("Working Dir").fill(agentHome);
        await attach.getByRole("button", { name: "Save Runtime" }).click();
        const bench = page.getByRole("region", { name: "Runtime Workbench" });
        await expect.poll(() => bench.innerText()).toContain("Default file path configured.");
        const stored = (await ipc(running, "bootstrap_workspace")).agents.find((agent: { name: string }) => agent.name === "Hermes desk");
        expect(stored).toMatchObject({ runtime: "Hermes", role: "Operator", risk: "medium", soulPath, workingDirectory: agentHome });

        await bench.getByRole("button", { name: "Load File" }).click();
        await expect.poll(() => bench.getByLabel("File content").inputValue()).toBe("# Hermes\nFirst draft.\n");
        expect(await bench.locator(".runtimes-file-status").innerText()).toMatch(new RegExp(`^Loaded ${soulPath.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} from .+\\.$`));
        const draft = `# Hermes\nSecond draft ${randomBytes(4).toString("hex")}.\n`;
        await bench.getByLabel("File content").fill(draft);
        await bench.getByRole("button", { name: "Save File" }).click();
        await page.getByRole("dialog", { name: "Save file?" }).getByRole("button", { name: "Confirm" }).click();
        await expect.poll(() => bench.locator(".runtimes-file-status").innerText()).toBe(`Saved ${soulPath}.`);
        expect(readFileSync(soulPath, "utf8")).toBe(draft);
        await page.screenshot({ path: screenshotPath("e2e-runtimes-workbench.jpg"), fullPage: true });

        // The credential index reads the signed-in account's vault.
        await nav("Systems").click();
        const vaultCard = page.getByRole("region", { name: "API Vault" });
        const status = vaultCard.locator(".systems-index-status");
        // The core refuses the read while the vault is locked; the card says so as the Vault screen does, never
        // with the refusal's code, offers the same unlock, and machine credentials stay listed.
        await expect.poll(() => status.innerText()).toBe("Vault locked");
        expect(await vaultCard.innerText()).toContain("Your provider keys stay encrypted in this desktop's secure credential store.");
        expect(await page.locator(".systems-screen").innerText()).not.toContain("vault_locked");
        expect(await page.getByRole("region", { name: "Machine Admin" }).innerText()).toContain("No machine credentials");
        await page.screenshot({ path: screenshotPath("e2e-systems-vault-locked.jpg"), fullPage: true });
        await vaultCard.getByRole("button", { name: "Unlock this Vault" }).click();
        await expect.poll(() => status.innerText()).toBe("No API Vault credentials saved.");
        expect(await vaultCard.innerText()).not.toContain("Unlock this Vault");
        const account = (await ipc(running, "bootstrap_workspace")).account;
        const binding = { expectedAccountRef: `account.${account.accountId}`, expectedAuthorityRevision: account.authorityRevision };
        expect(await ipc(running, "read_api_vault_lock_state", { input: binding })).toMatchObject({ unlocked: true });
        // The Vault screen finds it unlocked.
        await nav("Vault").click();
        await page.locator(".vault-domain").getByText("Your Vault is ready").waitFor();
        await nav("Systems").click();
        expect(await page.getByRole("region", { name: "Machines" }).innerText()).toContain("No machines registered");
        // A machine on this computer takes this computer's own system as its OS, as its shell reads it.
        const system = spawnSync("/bin/sh", ["-c", '. /etc/os-release; printf %s "${PRETTY_NAME:-${NAME:-Linux}}"'], { encoding: "utf8" }).stdout;
        expect((await ipc(running, "bootstrap_workspace")).thisComputerOs).toBe(system);
        const add = page.getByRole("form", { name: "Add machine" });
        await add.getByLabel("Connection").selectOption("local");
        expect(await add.getByLabel("OS").inputValue()).toBe(system);
        await page.screenshot({ path: screenshotPath("e2e-systems.jpg"), fullPage: true });
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
