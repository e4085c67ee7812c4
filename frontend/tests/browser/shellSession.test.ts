import { describe, expect, it } from "vitest";
import { openPage, openTab, signedInShellAnswer, signedInSnapshot } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();
const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";
const noSessionLine = "This page has no valid ORVEL OS session: open the address ORVEL OS printed when it started.";
const awayLine = "ORVEL OS is not running: start it again, and what you did here is made once it is back.";
const holdingLine = "Another tab waits for what you did here, done before what was done there: open the address ORVEL OS printed in this tab too, or close it.";
const otherAccountLine = "A message to Pellion written in this tab was not sent: another account is signed in now.";
const signedOutLine = "A message to Pellion written in this tab was not sent: its account is signed out now.";

// The browser shell's bridge fires these window events; the page answers with one line over the
// screens, which stay as they were, and reads the workspace again once a new token was taken.
describe("the page's shell session", () => {
  it("shows one line over the page while its token is refused, and keeps the page and its draft under a new one", async () => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: (command) => signedInShellAnswer(command) ?? { error: `unknown command ${command}` },
      storage: { orvel_last_view: "Overview" },
    });
    await page.goto("/");
    const rail = page.getByRole("navigation", { name: "Primary navigation" });
    await rail.waitFor();
    const bootstraps = () => shell.calls.filter((call) => call.command === "bootstrap_workspace").length;
    expect(bootstraps()).toBe(1);
    const heading = await page.locator("h1").first().innerText();
    await page.evaluate(() => {
      const draft = document.createElement("textarea");
      draft.setAttribute("aria-label", "Draft kept over a restart");
      document.querySelector("main")!.append(draft);
    });
    const draft = page.getByLabel("Draft kept over a restart");
    await draft.fill("half a thought");

    await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvel:session-refused", { detail: { restarted: true } })));
    const line = page.getByRole("alert").filter({ hasText: restartedLine });
    await line.waitFor();
    expect(await rail.count()).toBe(1);
    expect(await page.locator("h1").first().innerText()).toBe(heading);
    expect(await draft.inputValue()).toBe("half a thought");

    await page.evaluate(() => window.dispatchEvent(new Event("orvel:session-renewed")));
    await line.waitFor({ state: "detached" });
    await expect.poll(bootstraps).toBe(2);
    expect(await draft.inputValue()).toBe("half a thought");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("stands above an open dialog, which keeps its draft through the refusal and after it", async () => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: (command) => signedInShellAnswer(command) ?? { error: `unknown command ${command}` },
      storage: { orvel_last_view: "Settings" },
    });
    await page.goto("/");
    await page.getByRole("button", { name: /Local reset/ }).click();
    const dialog = page.getByRole("dialog", { name: "Local reset" });
    const field = dialog.getByLabel("Type RESET to confirm");
    await field.fill("RES");

    await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvel:session-refused", { detail: { restarted: true } })));
    const line = page.getByRole("alert").filter({ hasText: restartedLine });
    await line.waitFor();
    // What the pointer and the eye meet at the line's centre and both ends is the line, not the backdrop.
    const hits = await line.evaluate((element) => {
      const box = element.getBoundingClientRect();
      const y = box.top + box.height / 2;
      return [box.left + 4, box.left + box.width / 2, box.right - 4].map((x) => element.contains(document.elementFromPoint(x, y)));
    });
    expect(hits).toEqual([true, true, true]);
    expect(await field.inputValue()).toBe("RES");

    await page.evaluate(() => window.dispatchEvent(new Event("orvel:session-renewed")));
    await line.waitFor({ state: "detached" });
    await expect(dialog.isVisible()).resolves.toBe(true);
    expect(await field.inputValue()).toBe("RES");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("says the page has no session when the refused token never worked", async () => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: (command) => signedInShellAnswer(command) ?? { error: `unknown command ${command}` },
      storage: { orvel_last_view: "Overview" },
    });
    await page.goto("/");
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    for (const detail of [undefined, { restarted: false }]) {
      await page.evaluate((value) => window.dispatchEvent(new CustomEvent("orvel:session-refused", { detail: value })), detail);
      await page.getByRole("alert").filter({ hasText: noSessionLine }).waitFor();
      expect(await page.getByText(restartedLine).count()).toBe(0);
      await page.evaluate(() => window.dispatchEvent(new Event("orvel:session-renewed")));
      await page.getByText(noSessionLine).waitFor({ state: "detached" });
    }
    expect(errors).toEqual([]);
    await context.close();
  });

  // What the bridge says, and what the page shows over its screens: each line true as the page stands.
  const cases = [
    { name: "a message refused as another account's, with that account signed in", signedIn: true, events: [["orvel:not-sent", { text: otherAccountLine }]], shown: [otherAccountLine] },
    { name: "a message refused as another account's, with nobody signed in", signedIn: false, events: [["orvel:not-sent", { text: otherAccountLine }]], shown: [signedOutLine] },
    { name: "a refused tab another tab waits for", signedIn: true, events: [["orvel:session-refused", { restarted: true }], ["orvel:holding-others", { holding: true }]], shown: [restartedLine, holdingLine] },
    { name: "a tab the app is away from, another tab waiting for it", signedIn: true, events: [["orvel:app-away", { away: true }], ["orvel:holding-others", { holding: true }]], shown: [awayLine, holdingLine] },
    { name: "a refused tab no other tab waits for", signedIn: true, events: [["orvel:session-refused", { restarted: true }], ["orvel:holding-others", { holding: true }], ["orvel:holding-others", { holding: false }]], shown: [restartedLine] },
  ] as const;
  it.each(cases)("says the held lines truly: $name", async ({ signedIn, events, shown }) => {
    const snapshot = () => (signedIn ? signedInSnapshot() : signedInSnapshot({ account: { signedIn: false, status: "signed_out", accountId: null, authorityRevision: 4 } }));
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: (command, args) => signedInShellAnswer(command, snapshot, args) ?? { error: `unknown command ${command}` },
      storage: { orvel_last_view: "Overview" },
    });
    await page.goto("/");
    await page.locator("main").first().waitFor();
    await page.evaluate((fired) => {
      for (const [name, detail] of fired) window.dispatchEvent(new CustomEvent(name, { detail }));
    }, events as unknown as [string, unknown][]);
    const line = page.getByRole("alert").filter({ hasText: shown[0] });
    await line.waitFor();
    const said = await line.innerText();
    for (const text of [restartedLine, awayLine, holdingLine, otherAccountLine, signedOutLine])
      expect(said.includes(text), text).toBe((shown as readonly string[]).includes(text));
    expect(errors).toEqual([]);
    await context.close();
  });

  // Tab 1 showed account A and can no longer read the workspace; tab 2 then found account B signed
  // in: tab 1 shows nothing of A's from then on, only the line that it must take the new address.
  it("a refused tab shows nothing of its account once another tab found another account signed in", async () => {
    const account = (accountId: number) => () =>
      signedInSnapshot({ account: { signedIn: true, accountId, status: "active", email: `user${accountId}@example.org`, displayName: `User ${accountId}`, authorityRevision: 3 } });
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: (command, args) => signedInShellAnswer(command, account(12), args) ?? { error: `unknown command ${command}` },
      storage: { orvel_last_view: "Overview" },
    });
    await page.goto("/");
    const rail = page.getByRole("navigation", { name: "Primary navigation" });
    await rail.waitFor();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvel:session-refused", { detail: { restarted: true } })));
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    expect(await rail.isVisible()).toBe(true);

    const other = await openTab(context, (command, args) => signedInShellAnswer(command, account(13), args) ?? { error: `unknown command ${command}` });
    await other.page.goto("/");
    await other.page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    await expect.poll(() => rail.isVisible()).toBe(false);
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    // Taken back by its own account, the tab shows its screens again.
    await other.page.evaluate(() => localStorage.setItem("orvel.signedInAccount", "account.12"));
    await expect.poll(() => rail.isVisible()).toBe(true);
    expect([...errors, ...other.errors]).toEqual([]);
    await context.close();
  });
});
