import { expect, it } from "vitest";
import { randomBytes, randomUUID } from "node:crypto";
import type { Page } from "playwright-core";
import { screenshotPath } from "../browser/harness";
import { patience, testLimit } from "../patience";
import { withRestartingApp, type RestartingApp } from "./restartingApp";
import {
  binary,
  binaryMissing,
  coreRequest,
  freePort,
  ipc,
  signInThroughPage,
  type RunningCore,
  describeAgainstTheCore,
} from "./core";

// A Send kept while the app was away is made under the account that made it, for the
// conversation it was made in, or not at all, and the tab says which was not made.

const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";
const awayLine = "ORVEL OS is not running: start it again, and what you did here is made once it is back.";
const otherAccountLine = "A message to Pellion written in this tab was not sent: another account is signed in now.";
const deletedLine = "A message to Pellion written in this tab was not sent: its conversation was deleted meanwhile.";
const readyPlanning = `section[aria-label="Pellion planning workspace"]`;
const heldReplyLine = "Not sent yet: ORVEL OS is not running. This message goes once it is back.";
const awayElsewhereLine =
  "ORVEL OS has not answered at this address for a while: what you did here is made only if it is started again here. Started at another address, it cannot have it: open the address it printed and do those again there.";
const heldElsewhereLine =
  "Not sent yet: ORVEL OS has not answered at this address for a while. This message goes only if it is started again here; started at another address, send it again there.";
const heldInAnotherTabLine = "Not sent yet: this message waits in another tab, which sends it once ORVEL OS takes it.";
const unsentReplyLine = "Not sent: the tab keeping this message was closed or reloaded before ORVEL OS was back. Send it again.";
const interruptedLine = "This reply was interrupted when ORVEL OS closed.";
const cutOffNote = "[This reply was cut off before its end.]";

const composer = (page: Page) => page.getByLabel("Message Pellion");
const replies = (page: Page) => page.locator(".pellion-stream .pellion-message-assistant");
const rail = (page: Page) => page.getByRole("complementary", { name: "Planning sessions" });
const nav = (page: Page, label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });

async function openPellion(page: Page) {
  await nav(page, "Pellion").click();
  await page.locator(readyPlanning).waitFor();
}

// Sends and waits for the whole reply.
async function ask(page: Page, text: string) {
  const before = await replies(page).count();
  await composer(page).fill(text);
  await composer(page).press("Enter");
  await expect.poll(() => replies(page).count(), { timeout: patience }).toBe(before + 1);
  await expect.poll(() => page.locator(".pellion-stream .pellion-message.pending").count(), { timeout: patience }).toBe(0);
}

async function connectProvider(core: RunningCore) {
  await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
  await ipc(core, "verify_quarn_provider");
}

// The account signed in since in another tab.
const second = { user: "held-second-e2e@example.test", password: `pw ${randomBytes(9).toString("base64url")}`, id: 42 };

// The app stops, and the user sends a message meanwhile: the tab keeps it and says the app is away.
async function sendWhileStopped(app: RestartingApp, tab: Page, text: string) {
  await app.stop();
  await composer(tab).fill(text);
  await composer(tab).press("Enter");
  await tab.getByRole("alert").filter({ hasText: awayLine }).waitFor();
}

describeAgainstTheCore("actions kept while the app is away, and whose they are", binaryMissing ? `the core binary ${binary} does not exist` : "", () => {
  it("a Send kept over a restart is not made under the account signed in since in another tab, and the tab says so and shows nothing of the first", withRestartingApp({ signedIn: "held-first-e2e@example.test", provider: true, otherAccounts: [second] }, async (app) => {
    const { context, page: tab, pageErrors } = await app.openPage();
    await tab.goto(app.running.url);
    await openPellion(tab);
    await ask(tab, "Plan the first shelf of the archive");

    await sendWhileStopped(app, tab, "Plan the second shelf of the archive");

    await app.start();
    await tab.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    // In another tab: the first account signs out, the second signs in and connects its own key.
    const other = await context.newPage();
    other.on("pageerror", (error) => pageErrors.push(error.message));
    await other.goto(app.running.url);
    await nav(other, "Settings").click();
    await other.locator('section[aria-label="Account"] .settings-row').first().click();
    await other.getByRole("button", { name: "Sign Out", exact: true }).click();
    await signInThroughPage(other, second.user, second.password);
    await connectProvider(app.running);
    // Read again, the workspace shows the provider just connected.
    await other.reload();
    const acceptedBefore = (await app.provider.seen()).accepted.length;

    await tab.goto(app.running.url);
    await tab.getByRole("alert").filter({ hasText: otherAccountLine }).waitFor();
    await tab.screenshot({ path: screenshotPath("e2e-held-send-other-account.jpg") });
    // The second account's own message goes, answered: anything of the first one's would have gone before it.
    await openPellion(other);
    await ask(other, "Plan the reading room");
    const sent = JSON.stringify((await app.provider.seen()).accepted.slice(acceptedBefore));
    expect(sent).toContain("Plan the reading room");
    for (const text of ["second shelf", "first shelf"]) expect(sent, text).not.toContain(text);
    // The tab shows the account signed in now, and nothing of the one before.
    await expect.poll(() => tab.locator("body").innerText(), { timeout: patience }).not.toContain("first shelf");
    expect(await tab.locator("body").innerText()).not.toContain("second shelf");

    // The app.running itself makes no turn for an account other than the one signed in.
    const refused = await coreRequest(app.running, "/__orvel/ipc", {
      cmd: "pellion_native_turn",
      args: { conversationId: randomUUID(), messages: [{ role: "user", content: "Plan the map room" }], turnId: randomUUID(), accountRef: "account.41" },
    });
    expect(refused.body).toEqual({ ok: false, error: "account_authority_denied: request belongs to another account" });
    expect(JSON.stringify((await app.provider.seen()).accepted)).not.toContain("map room");
    expect((await app.provider.seen()).refusals).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  it("a Send one tab keeps while the app is away shows as not sent in every tab, is never taken for a reply cut off, and is left out of the next message once that tab goes", withRestartingApp({ signedIn: "held-unsent-e2e@example.test", provider: true }, async (app) => {
    const context = await app.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const pageErrors: string[] = [];
    const [keeping, other] = [await context.newPage(), await context.newPage()];
    for (const page of [keeping, other]) {
      page.on("pageerror", (error) => pageErrors.push(error.message));
      await page.goto(app.running.url);
      await openPellion(page);
    }
    await ask(keeping, "Plan the first shelf of the library");
    await expect.poll(() => replies(other).count(), { timeout: patience }).toBe(1);

    await sendWhileStopped(app, keeping, "Plan the second shelf of the library");
    // Both tabs say the message waits, unsent, each in words true there; neither says Pellion is thinking about it.
    for (const [name, page, line] of [["the tab keeping it", keeping, heldReplyLine], ["the other tab", other, heldInAnotherTabLine]] as const) {
      await expect.poll(() => replies(page).last().innerText(), { timeout: patience, message: name }).toContain(line);
      expect(await replies(page).last().innerText()).not.toContain("Thinking");
    }

    await app.start();
    await keeping.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    // The tab keeping it goes before taking the new address: the message can no longer be sent.
    await keeping.close();
    await other.goto(app.running.url);
    await openPellion(other);
    await expect.poll(() => replies(other).last().innerText(), { timeout: patience }).toContain(unsentReplyLine);
    expect(await other.locator(".pellion-stream").innerText()).toContain("Plan the second shelf of the library");
    const acceptedBefore = (await app.provider.seen()).accepted.length;
    await ask(other, "Plan the third shelf of the library");
    const sent = JSON.stringify((await app.provider.seen()).accepted.slice(acceptedBefore));
    expect(sent).toContain("Plan the third shelf");
    expect(sent).toContain("Plan the first shelf");
    expect(sent).not.toContain("second shelf");
    expect(sent).not.toContain(JSON.stringify(cutOffNote).slice(1, -1));
    const stream = await other.locator(".pellion-stream").innerText();
    expect(stream).not.toContain(interruptedLine);
    expect(stream).not.toContain(heldReplyLine);
    await other.screenshot({ path: screenshotPath("e2e-held-send-tab-left.jpg") });
    expect((await app.provider.seen()).refusals).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  it("a tab that keeps nothing, connected to the app started again, says another tab's kept Send waits there, not that the app is away, and shows the reply once that tab sends it", withRestartingApp({ signedIn: "held-elsewhere-tab-e2e@example.test", provider: true }, async (app) => {
    const context = await app.browser.newContext({ viewport: { width: 1024, height: 700 } });
    const pageErrors: string[] = [];
    const keeping = await context.newPage();
    keeping.on("pageerror", (error) => pageErrors.push(error.message));
    await keeping.goto(app.running.url);
    await openPellion(keeping);
    await ask(keeping, "Plan the first room of the museum");

    await sendWhileStopped(app, keeping, "Plan the second room of the museum");
    await expect.poll(() => replies(keeping).last().innerText(), { timeout: patience }).toContain(heldReplyLine);
    await app.start();
    await keeping.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    // A tab opened at the new address is connected to the running app and keeps nothing.
    const other = await context.newPage();
    other.on("pageerror", (error) => pageErrors.push(error.message));
    await other.goto(app.running.url);
    await openPellion(other);
    await expect.poll(() => replies(other).last().innerText(), { timeout: patience }).toContain(heldInAnotherTabLine);
    expect(await other.locator(".pellion-stream").innerText()).not.toContain(heldReplyLine);
    expect(await other.locator(".pellion-stream").innerText()).toContain("Plan the second room of the museum");
    await other.screenshot({ path: screenshotPath("e2e-held-send-in-another-tab.png") });
    // The keeping tab has not taken the new address: the message goes once it does, as it says.
    await expect.poll(() => replies(keeping).last().innerText(), { timeout: patience }).toContain(restartedLine);

    // The keeping tab takes the new address: the message goes, and both tabs show its reply.
    await keeping.goto(app.running.url);
    for (const page of [keeping, other])
      await expect.poll(() => page.locator(".pellion-stream .pellion-message.pending").count(), { timeout: patience }).toBe(0);
    for (const page of [keeping, other]) expect(await page.locator(".pellion-stream").innerText()).not.toContain("Not sent");
    expect(JSON.stringify((await app.provider.seen()).accepted)).toContain("second room");
    expect((await app.provider.seen()).refusals).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  it("once the app is back at another port, every tab of the old address says of a kept Send what the keeping tab says: it goes only if the app is started again there", withRestartingApp({ signedIn: "held-other-port-e2e@example.test", provider: true, env: { ORVEL_PAGE_AWAY_ELSEWHERE_MS: "1500" } }, async (app) => {
    const context = await app.browser.newContext({ viewport: { width: 1024, height: 700 } });
    const pageErrors: string[] = [];
    const [keeping, other] = [await context.newPage(), await context.newPage()];
    for (const page of [keeping, other]) {
      page.on("pageerror", (error) => pageErrors.push(error.message));
      await page.goto(app.running.url);
      await openPellion(page);
    }
    await ask(keeping, "Plan the first hall of the station");
    await expect.poll(() => replies(other).count(), { timeout: patience }).toBe(1);

    const oldPort = Number(new URL(app.running.origin).port);
    await sendWhileStopped(app, keeping, "Plan the second hall of the station");
    await expect.poll(() => replies(other).last().innerText(), { timeout: patience }).toContain(heldInAnotherTabLine);
    await app.start(await freePort());
    expect(Number(new URL(app.running.origin).port)).not.toBe(oldPort);
    await keeping.getByRole("alert").filter({ hasText: awayElsewhereLine }).waitFor({ timeout: patience });
    for (const [name, page] of [["the tab keeping it", keeping], ["the other tab", other]] as const) {
      await expect.poll(() => replies(page).last().innerText(), { timeout: patience, message: name }).toContain(heldElsewhereLine);
      expect(await page.locator(".pellion-stream").innerText(), name).not.toContain(heldReplyLine);
    }
    await other.screenshot({ path: screenshotPath("e2e-held-send-other-port.png") });
    expect(JSON.stringify((await app.provider.seen()).accepted)).not.toContain("second hall");
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  it("a Send kept while the app is away and then dropped by a reload is shown as not sent with its words when the app is back, not as Pellion thinking or cut off", withRestartingApp({ signedIn: "held-reload-e2e@example.test", provider: true }, async (app) => {
    const { context, page: tab, pageErrors } = await app.openPage({ width: 1024, height: 700 });
    await tab.goto(app.running.url);
    await openPellion(tab);
    await ask(tab, "Plan the west wing");

    await sendWhileStopped(app, tab, "Plan the east wing after it");
    await expect.poll(() => replies(tab).last().innerText(), { timeout: patience }).toContain(heldReplyLine);
    // The user leaves anyway: the browser asks, and the user goes.
    tab.on("dialog", (dialog) => void dialog.accept());
    await tab.reload().catch(() => undefined);

    await app.start();
    // With nothing listening, the reload ends on the browser's own error page, which can commit
    // after the reload's refusal and cut off the next navigation: opened again once it has.
    for (let tries = 0; ; tries += 1) {
      const opened = await tab.goto(app.running.url).then(() => null, (error: Error) => error);
      if (!opened) break;
      if (tries >= 4 || !/interrupted by another navigation/.test(opened.message)) throw opened;
    }
    await openPellion(tab);
    await expect.poll(() => replies(tab).last().innerText(), { timeout: patience }).toContain(unsentReplyLine);
    const stream = () => tab.locator(".pellion-stream").innerText();
    expect(await stream()).toContain("Plan the east wing after it");
    expect(await stream()).not.toContain("Thinking");
    const acceptedBefore = (await app.provider.seen()).accepted.length;
    await ask(tab, "Plan the north wing");
    const sent = JSON.stringify((await app.provider.seen()).accepted.slice(acceptedBefore));
    expect(sent).toContain("Plan the west wing");
    expect(sent).not.toContain("east wing");
    expect(sent).not.toContain(JSON.stringify(cutOffNote).slice(1, -1));
    expect(await stream()).not.toContain(interruptedLine);
    await tab.screenshot({ path: screenshotPath("e2e-held-send-reloaded.jpg") });
    expect((await app.provider.seen()).refusals).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  it("a Send kept over a restart for a conversation another tab deleted meanwhile is not sent, and the tab says so", withRestartingApp({ signedIn: "held-deleted-e2e@example.test", provider: true }, async (app) => {
    const { context, page: tab, pageErrors } = await app.openPage();
    await tab.goto(app.running.url);
    await openPellion(tab);
    await tab.getByRole("button", { name: "New Pellion session" }).click();
    await ask(tab, "Plan the garden beds");

    await sendWhileStopped(app, tab, "Plan the greenhouse after them");

    await app.start();
    await tab.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    const other = await context.newPage();
    other.on("pageerror", (error) => pageErrors.push(error.message));
    await other.goto(app.running.url);
    await openPellion(other);
    await rail(other).getByRole("button", { name: /^Options for Plan the garden beds/ }).click();
    await other.getByRole("menuitem", { name: "Delete" }).click();
    await other.getByRole("alertdialog").getByRole("button", { name: "Delete", exact: true }).click();
    await expect.poll(() => rail(tab).getByRole("button", { name: /^Plan the garden beds/ }).count()).toBe(0);
    const acceptedBefore = (await app.provider.seen()).accepted.length;

    await tab.goto(app.running.url);
    await tab.getByRole("alert").filter({ hasText: deletedLine }).waitFor();
    // A message of the tab's own afterwards goes, answered: the kept one would have gone before it.
    await tab.getByRole("alert").getByRole("button", { name: "Dismiss" }).click();
    await ask(tab, "Plan the orchard");
    const sent = JSON.stringify((await app.provider.seen()).accepted.slice(acceptedBefore));
    expect(sent).toContain("Plan the orchard");
    expect(sent).not.toContain("greenhouse");
    expect((await app.provider.seen()).refusals).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);
});
