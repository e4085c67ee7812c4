import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { pageSizes, openPage, screenshotPath, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const repairMessage = "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.";
const quarnSentence =
  "The Quarn conversations store needs repair because some of its saved data does not open: restore the workspace from a backup, then start ORVEL OS again.";
const guardSentence = "ORVEL OS could not acquire its local single-instance guard. Close the other ORVEL OS process and try again.";
// A long folder name, as a user's home may give one: it wraps rather than running off the panel.
const root = "/home/ada-lovelace-with-a-rather-long-name/.local/share/orvel-os/profiles/profile-3f9a2c71/workspace";
const restoreDetails = [
  `The workspace to restore is the folder ${root}. It holds 100 Quarn conversations, 5,000 phone-continuity events, 0 work events and 5 machines now.`,
  `ORVEL OS keeps a copy of the workspace database from before its migration, taken 2026-11-02 08:09 UTC: ${root}/system/legacy-backups/account-authority-v1/orvel.db.sqlite3. It holds 0 Quarn conversations, 0 phone-continuity events, 0 work events and 0 machines, against 100 Quarn conversations, 5,000 phone-continuity events, 0 work events and 5 machines in the workspace now: it is older than the workspace's data, and restoring it loses everything saved since it was taken.`,
  `ORVEL OS keeps a copy of the workspace database from before a start fresh, taken 2026-12-17 10:00 UTC: ${root}/backups/start-fresh-20261217T100000Z-1a2b3c4d. It holds 100 Quarn conversations, 5,000 phone-continuity events, 0 work events and 5 machines, against 100 Quarn conversations, 5,000 phone-continuity events, 0 work events and 5 machines in the workspace now. Restoring it still loses every change made since it was taken.`,
  "To keep what was saved since any copy was taken, restore the folder instead from a copy of your own made after it was saved, or leave the workspace as it is: ORVEL OS changes nothing in it while it stops in repair mode.",
];
const nothingChanged = "Nothing was changed: ORVEL OS stopped before it changed any of the workspace's data, and it keeps what it could not open exactly as it found it.";
// Never "restore from a backup" alone: what the workspace holds now is kept first.
const restoreStep =
  "Before you restore or move anything, copy the whole workspace folder named above somewhere else, with ORVEL OS closed: that copy keeps everything the workspace holds now.";
const startAgain = "Then quit ORVEL OS and start it again: every start checks the workspace again, and opens it as usual once it is sound.";

const sizes = pageSizes;

// A core that stopped in repair mode: every call but the status read answers the status's sentence.
function repairCore(details: string[]) {
  return (command: string): IpcAnswer => {
    if (command === "read_workspace_repair_status") return { value: { required: true, message: repairMessage, details } };
    return { error: `${repairMessage} ${details[0]}` };
  };
}

// Each text of the screen whole on the page: none cut at a side, none hidden, the page
// scrolling down (never sideways) to the last of them.
async function cutTexts(page: Page, texts: string[]): Promise<string[]> {
  return page.evaluate((wanted) => {
    const problems: string[] = [];
    const scroller = document.scrollingElement!;
    if (scroller.scrollWidth > innerWidth + 1) problems.push(`the page scrolls sideways by ${scroller.scrollWidth - innerWidth} px`);
    const items = [...document.querySelectorAll<HTMLElement>("h1, h2, p, li")];
    for (const text of wanted) {
      const item = items.find((element) => element.textContent === text);
      if (!item) {
        problems.push(`missing: ${text}`);
        continue;
      }
      item.scrollIntoView({ block: "nearest" });
      const box = item.getBoundingClientRect();
      if (box.left < 0 || box.right > innerWidth + 1) problems.push(`cut at a side: ${text}`);
      if (box.top < 0 || box.bottom > innerHeight + 1) problems.push(`out of reach: ${text}`);
      if (item.scrollWidth > item.clientWidth + 1 || item.scrollHeight > item.clientHeight + 1) problems.push(`clipped: ${text}`);
    }
    scroller.scrollTo(0, 0);
    return problems;
  }, texts);
}

describe("the repair screen", () => {
  it("is the first screen of a start in repair mode: the status, each detail and what the user can do, whole at every size", async () => {
    const details = [quarnSentence, ...restoreDetails];
    for (const viewport of sizes) {
      const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ipc: repairCore(details), viewport });
      await page.goto("/");
      const screen = page.getByRole("main");
      await page.getByRole("heading", { level: 1, name: repairMessage }).waitFor();
      await expect(page.getByRole("alert").textContent()).resolves.toBe(quarnSentence);
      for (const detail of restoreDetails) await screen.getByText(detail, { exact: true }).waitFor();
      for (const option of [nothingChanged, restoreStep, startAgain]) await screen.getByText(option, { exact: true }).waitFor();
      expect(await page.getByRole("navigation").count(), "no rail in repair mode").toBe(0);
      expect(await page.getByText("does not own the single-instance authority guard").count()).toBe(0);
      expect(await cutTexts(page, [repairMessage, ...details, nothingChanged, restoreStep, startAgain]), `${viewport.width}x${viewport.height}`).toEqual([]);
      await page.screenshot({ path: screenshotPath(`repair-screen-${viewport.width}x${viewport.height}.jpg`), fullPage: true });
      expect(shell.calls.filter((call) => call.command === "read_workspace_repair_status").length).toBe(1);
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("says only what the status says: no restore for a start that stopped for another reason", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { ipc: repairCore([guardSentence]) });
    await page.goto("/");
    await page.getByRole("heading", { level: 1, name: repairMessage }).waitFor();
    await expect(page.getByRole("alert").textContent()).resolves.toBe(guardSentence);
    expect(await page.getByText(restoreStep).count()).toBe(0);
    expect(await page.getByRole("heading", { name: "The workspace and its copies" }).count()).toBe(0);
    await page.getByText(startAgain, { exact: true }).waitFor();
    await context.close();
  });

  it("leaves a failed start that is not repair mode to the start-up screen, with the call's own text", async () => {
    const text = "account_authority_repair_required: durable authority record is missing";
    const statuses: IpcAnswer[] = [
      { value: { required: true, message: "ORVEL OS started safely. Some preserved account or legacy repair work remains pending.", details: ["x"] } },
      { value: { required: false, message: "ORVEL OS workspace is ready.", details: [] } },
      { error: "state not managed" },
    ];
    for (const status of statuses) {
      const { context, page } = await openPage(suite.browser, suite.server.origin, {
        ipc: (command) => (command === "read_workspace_repair_status" ? status : { error: text }),
      });
      await page.goto("/");
      await expect(page.getByRole("alert").textContent()).resolves.toBe(text);
      expect(await page.getByRole("heading", { level: 1 }).count()).toBe(0);
      await context.close();
    }
  });

  it("a ready start that carried out a pending wipe says so on its first screen; one that said nothing shows no notice", async () => {
    const wiped = "Wipe everything completed: the previous workspace was removed and ORVEL OS restarted clean.";
    const base = signedInSnapshot();
    const signedOut = { ...base, account: { ...base.account, signedIn: false, accountId: null, status: "signed_out", email: "", displayName: "" } };
    for (const details of [[wiped], []]) {
      const { context, page, errors } = await openPage(suite.browser, suite.server.origin, {
        ipc: (command) => {
          if (command === "bootstrap_workspace") return { value: signedOut };
          if (command === "read_workspace_repair_status") return { value: { required: false, message: "ORVEL OS workspace is ready.", details } };
          return { error: "not part of this test" };
        },
      });
      await page.goto("/");
      await page.getByRole("button", { name: /sign in/i }).first().waitFor();
      if (details.length > 0) await page.getByText(wiped, { exact: true }).waitFor();
      else expect(await page.getByText("Wipe everything", { exact: false }).count()).toBe(0);
      expect(await page.getByText("Failed to fetch").count()).toBe(0);
      expect(errors).toEqual([]);
      await context.close();
    }
  });
});
