import { describe, expect, it } from "vitest";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { screenshotPath } from "../browser/harness";
import {
  binary,
  required,
  sqlite,
} from "./core";
import { watchPageCalls, type PageCalls } from "./pageCalls";
import { openSignedInPage, signedInSuiteMissing, useSignedInServices } from "./signedIn";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";

// A signed-in user starts fresh from Settings, clearing Quarn history too: the core's answer names a
// backup that exists, hashes as it says and passes SQLite's check; the account stays signed in, the
// reset's receipt is stored and the page shows it as the latest.

if (!insideNetworkNamespace) {
  describeRunInNetworkNamespace("start fresh through the browser shell", "tests/e2e/settingsReset.test.ts", signedInSuiteMissing, required, { ORVEL_E2E_BINARY: binary });
} else {
  describe("start fresh through the browser shell", () => {
    const user = "reset-e2e@example.test";
    const services = useSignedInServices(user);

    it("backs up, clears Memory and re-reads the workspace only once RESET is typed exactly", async () => {
      const running = services.core;
      const database = join(running.workspace, "system", "orvel.db");
      let calls: PageCalls | undefined;
      const { context, page, pageErrors, nav } = await openSignedInPage(services, { prepare: async (context) => (calls = await watchPageCalls(context)) });
      try {

        await nav("Settings").click();
        await page.locator(".settings-row").filter({ has: page.getByText("Local reset", { exact: true }) }).click();
        const sheet = page.getByRole("dialog", { name: "Local reset" });
        await sheet.waitFor();
        const field = sheet.getByLabel("Type RESET to confirm");
        const button = sheet.getByRole("button", { name: "Back up and start fresh" });
        await sheet.getByRole("switch", { name: /Also clear Quarn history/ }).check();
        await field.fill("RESET ");
        await expect(button.isDisabled()).resolves.toBe(true);
        await field.fill("RESET");

        const sent = page.waitForRequest((request) => request.url().includes("/__orvel/ipc") && (request.postData() ?? "").includes('"start_fresh_app"'));
        await button.click();
        expect(JSON.parse((await sent).postData() ?? "{}")).toMatchObject({ cmd: "start_fresh_app", args: { input: { confirm: "RESET", clearQuarn: true, clearMemory: false } } });
        const body = await calls!.answer("start_fresh_app");
        expect(body.ok, JSON.stringify(body)).toBe(true);
        const result = body.value as { receiptId: string; backupPath: string; backupSha256: string; sqliteIntegrity: string; cleared: { scope: string; rowCount: number }[] };
        expect(result.receiptId).toMatch(/\S/);
        expect(result.sqliteIntegrity).toBe("ok");
        expect(existsSync(result.backupPath)).toBe(true);
        expect(createHash("sha256").update(readFileSync(result.backupPath)).digest("hex")).toBe(result.backupSha256.toLowerCase());
        await expect(sqlite(result.backupPath, "PRAGMA integrity_check;")).resolves.toBe("ok");
        expect(result.cleared.map((scope) => scope.scope)).toEqual([
          "Continuity ledger, projections, pairing/trust, sessions, cursors, cached messages and contacts",
          "Quarn runs, conversations, messages, tool calls, approvals, and run receipts",
        ]);

        await sheet.locator(".notice-strip .strip-text", { hasText: `ORVEL OS started fresh. Backup written to ${result.backupPath}` }).waitFor();
        await expect(sheet.locator(".local-reset-result").innerText()).resolves.toBe(`Backup verified and local state cleared.\n${result.backupPath}`);
        await expect(field.inputValue()).resolves.toBe("");
        await page.screenshot({ path: screenshotPath("e2e-settings-start-fresh.jpg") });

        await expect(sqlite(database, `SELECT action || '|' || result FROM receipts WHERE id = '${result.receiptId}';`)).resolves.toBe("Start fresh|completed");
        await expect(sqlite(database, "SELECT signed_in FROM account_state WHERE id = 'default';")).resolves.toBe("1");
        await page.keyboard.press("Escape");
        await expect
          .poll(() => page.locator(".settings-row").filter({ has: page.getByText("Latest receipt", { exact: true }) }).locator("strong").textContent())
          .toBe("Start fresh · Completed");
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
