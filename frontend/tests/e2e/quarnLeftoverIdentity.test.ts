import { expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { execFile } from "node:child_process";
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { launchChromium } from "../browser/harness";
import {
  binary,
  binaryMissing,
  fakeAccountService,
  ipc,
  sqlite,
  startAccountService,
  startCore,
  stopAccountService,
  stopCore,
  type RunningCore,
  describeAgainstTheCore,
} from "./core";

const runFile = promisify(execFile);

const readyMessage = "ORVEL OS workspace is ready.";
const repairMessage = "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.";
const quarnSentence =
  "The Quarn conversations store needs repair because some of its saved data does not open: restore the workspace from a backup, then start ORVEL OS again.";
const defaultPersonality = "Direct, proof-first, local-control oriented.";

// The account's identity row as an earlier build's first Quarn opening left it when it was cut
// between its seeding and its sealing: the plain default, never updated, seeded with the settings.
const asCutBeforeItsSeal = `UPDATE quarn_identity SET display_name = 'Quarn', personality = '${defaultPersonality}', avatar_uri = NULL,
  voice = NULL, presentation_ciphertext = NULL, updated_at = created_at;
UPDATE quarn_runtime_settings SET updated_at = (SELECT created_at FROM quarn_identity);`;

const missing = binaryMissing ? `the core binary ${binary} does not exist` : !existsSync(fakeAccountService) ? `${fakeAccountService} does not exist` : "";

describeAgainstTheCore("the start after a cut first Quarn opening", missing, () => {
  it("is ready with the identity sealed and Quarn answering; an identity stripped of its sealed value stays refused", async () => {
    const user = "cut-opening@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const accounts = await startAccountService(user, password);
    const env = { ORVEL_ACCOUNT_SERVICE_URL: accounts.url };
    let core: RunningCore | undefined = await startCore(env, { port: null });
    const folder = core.folder;
    const database = join(folder, "workspace", "system", "orvel.db");
    const row = () => sqlite(database, "SELECT display_name || '|' || personality || '|' || (presentation_ciphertext IS NULL) FROM quarn_identity;");
    const browser = await launchChromium();
    try {
      await ipc(core, "sign_in_account", { input: { handle: user, password } });
      const first = await ipc(core, "read_quarn_runtime_snapshot");
      expect(first.identity.displayName).toBe("Quarn");
      await stopCore(core);
      core = undefined;
      await runFile("sqlite3", ["-batch", database, asCutBeforeItsSeal]);
      expect(await row()).toBe(`Quarn|${defaultPersonality}|1`);

      core = await startCore(env, { folder, port: null });
      const status = await ipc(core, "read_workspace_repair_status");
      expect(status).toEqual({ required: false, message: readyMessage, details: [] });
      expect(core.stderr()).not.toContain(repairMessage);
      expect(await row()).toBe("[sealed]|[sealed]|0");
      const snapshot = await ipc(core, "read_quarn_runtime_snapshot");
      expect(snapshot.identity).toMatchObject({ displayName: "Quarn", personality: defaultPersonality, avatarUri: null, voice: null });
      expect(snapshot.identity.createdAt).toBe(first.identity.createdAt);
      // The page opens on the workspace, not on the repair screen.
      const page = await browser.newPage();
      await page.goto(core.url);
      await page.getByRole("navigation").first().waitFor();
      expect(await page.getByRole("heading", { level: 1, name: repairMessage }).count()).toBe(0);
      await page.close();
      await stopCore(core);
      core = undefined;

      // Its sealed value alone taken away, '[sealed]' kept in its plain columns.
      await runFile("sqlite3", ["-batch", database, "UPDATE quarn_identity SET presentation_ciphertext = NULL;"]);
      core = await startCore(env, { folder, port: null });
      const refused = await ipc(core, "read_workspace_repair_status");
      expect(refused.message).toBe(repairMessage);
      expect(refused.details[0]).toBe(quarnSentence);
      expect(await row()).toBe("[sealed]|[sealed]|1");
    } finally {
      await browser.close();
      if (core) await stopCore(core);
      await stopAccountService(accounts);
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
