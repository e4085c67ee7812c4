import { expect, it } from "vitest";
import { launchChromium, screenshotPath } from "../browser/harness";
import { signInThroughPage } from "./core";
import { interruptedText, composer, replies, pendingReplies, openPellion, countTurnAsks, signedInCore, describePlanningReplies, quietTurn } from "./planningReplies";

// A sign-out with a reply pending: the tab stops following the account's replies.

describePlanningReplies("every planning reply ends over a sign-out", "tests/e2e/planningRepliesSignOut.test.ts", () => {
  it("stops following the account's replies at a sign-out, and says nothing closed that did not", async () => {
    // Nothing of the answer comes for a long while.
    const whole = Array.from({ length: 20 }, (_, index) => `s${String(index).padStart(2, "0")} `);
    const running = await signedInCore("sign-out-e2e@example.test", () => ({ pieces: whole, pieceMs: 20, firstPieceMs: 100_000 }), quietTurn.setting);
    const browser = await launchChromium();
    try {
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
      const page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      const asks = countTurnAsks(page);
      await page.goto(running.core.url);
      await openPellion(page);
      await composer(page).fill("Plan the archive");
      await composer(page).press("Enter");
      await expect.poll(() => pendingReplies(page).count()).toBe(1);
      // Reloaded, the tab follows the reply by asking the core how it stands while nothing of it comes.
      await page.reload();
      await openPellion(page);
      await expect.poll(() => pendingReplies(page).count()).toBe(1);
      await expect.poll(asks).toBeGreaterThan(1);

      // Signed out with the reply pending, through Settings.
      await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Settings", exact: true }).click();
      await page.locator('section[aria-label="Account"] .settings-row').first().click();
      await page.getByRole("button", { name: "Sign Out", exact: true }).click();
      await page.locator(".sign-in-panel h1").waitFor();
      // The tab asks no more of that account's turns, nor stores that the app closed.
      const askedThen = asks();
      await page.waitForTimeout(quietTurn.watchMs);
      expect(asks() - askedThen).toBe(0);
      const stored = await page.evaluate(() => Object.keys(localStorage).map((key) => localStorage.getItem(key) ?? "").join("\n"));
      expect(stored).not.toContain(interruptedText);
      expect(stored).toContain("Plan the archive");

      // Signed in again, the reply is followed afresh: never said to be cut off by a close of the app.
      await signInThroughPage(page, running.user, running.password);
      // The provider is checked again for the account signed in to; the page reads it afresh.
      await running.verifyProvider();
      await page.reload();
      await openPellion(page);
      await expect(page.locator(".pellion-stream").innerText()).resolves.not.toContain(interruptedText);
      await page.screenshot({ path: screenshotPath("e2e-planning-after-sign-out.jpg") });
      expect(pageErrors).toEqual([]);
      await context.close();
    } finally {
      await browser.close();
      await running.stop();
    }
  });
});
