import { expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshotPath } from "../browser/harness";
import { patience, testLimit } from "../patience";
import { withRestartingApp } from "./restartingApp";
import { binary, binaryMissing, describeAgainstTheCore } from "./core";

// A message to Pellion the page keeps while the app is stopped: every line that speaks of the
// conversation says it waits unsent, none that Pellion answers it, and the box is free meanwhile;
// once the app is back and the page has its address, the message goes, and a press made while it
// waited says it was kept.

const heldReplyLine = "Not sent yet: ORVEL OS is not running. This message goes once it is back.";
const heldHint = "Your last message is not sent yet. Send once it has gone.";
const answeringHint = "Pellion is still answering. Send once the reply ends.";
const pressedWhileHeld = "Not sent: your last message had not gone yet when you pressed. Press Enter to send it now.";
const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";
const readyPlanning = `section[aria-label="Pellion planning workspace"]`;

async function openRail(page: Page, label: string) {
  await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true }).click();
}

// What each line says now: the box's hint, why Send waits, the corner's word, the reply's line.
async function lines(page: Page) {
  return page.evaluate(() => {
    const send = document.querySelector<HTMLButtonElement>('button[aria-label="Send message"]');
    const why = send?.getAttribute("aria-describedby");
    return {
      hint: document.querySelector(".pellion-composer-hint")?.textContent ?? null,
      sendWaits: send?.getAttribute("aria-disabled") === "true",
      why: why ? (document.getElementById(why)?.textContent ?? null) : null,
      corner: document.querySelector(".pellion-presence-status")?.textContent ?? null,
      reply: [...document.querySelectorAll(".pellion-stream .pellion-message-assistant")].at(-1)?.textContent ?? null,
    };
  });
}

describeAgainstTheCore("the lines of a planning message kept over a stop", binaryMissing ? `the core binary ${binary} does not exist` : "", () => {
  it("say it waits unsent while the app is away, keep what is pressed meanwhile, and say so once the message went", withRestartingApp({ signedIn: "held-lines-e2e@example.test", provider: true }, async (app) => {
    const { context, page, pageErrors } = await app.openPage();
    await page.goto(app.running.url);
    await openRail(page, "Pellion");
    await page.locator(readyPlanning).waitFor();
    await app.stop();
    const composer = page.getByLabel("Message Pellion");
    await composer.fill("Plan the east wing");
    await composer.press("Enter");
    await expect.poll(async () => (await lines(page)).reply, { timeout: patience }).toContain(heldReplyLine);
    // The box is free while the message waits: what is typed then is kept, and Send says why it waits.
    await composer.fill("and the west wing");
    const held = await lines(page);
    expect(held).toMatchObject({ hint: heldHint, sendWaits: true, why: heldHint, corner: "Waiting" });
    expect(held.hint).not.toBe(answeringHint);
    expect(held.corner).not.toBe("Thinking");
    await composer.press("Enter");
    await expect.poll(async () => (await lines(page)).hint).toBe(heldHint);
    await expect(composer.inputValue()).resolves.toBe("and the west wing");
    // Each line stays readable at every size the app is used at.
    for (const [width, height] of [[1920, 1080], [1440, 900], [1280, 800], [1024, 700]]) {
      await page.setViewportSize({ width, height });
      expect(await lines(page), `${width}x${height}`).toMatchObject({ hint: heldHint, corner: "Waiting" });
      await page.screenshot({ path: screenshotPath(`e2e-pellion-held-lines-${width}x${height}.png`) });
    }
    await page.setViewportSize({ width: 1440, height: 900 });

    await app.start();
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor({ timeout: patience });
    await page.goto(app.running.url);
    await page.locator(readyPlanning).waitFor();
    await expect.poll(async () => (await lines(page)).reply, { timeout: patience }).not.toContain(heldReplyLine);
    // The press made while it waited is kept, and says so in its own words once the box can send.
    await expect.poll(async () => (await lines(page)).hint, { timeout: patience }).toBe(pressedWhileHeld);
    await expect(composer.inputValue()).resolves.toBe("and the west wing");
    expect((await lines(page)).corner).not.toBe("Waiting");
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);
});
