import { expect, it } from "vitest";
import { launchChromium, screenshotPath } from "../browser/harness";
import { interruptedText, composer, pendingReplies, openPellion, countTurnAsks, signedInCore, describePlanningReplies, quietTurn } from "./planningReplies";

// A sign-out in one tab with a reply pending: every tab stops following it.

describePlanningReplies("every planning reply ends in every tab over a sign-out in one", "tests/e2e/planningRepliesSignOutTabs.test.ts", () => {
  it("ends in every tab what it follows of an account signed out in one of them, and says nothing closed that did not", async () => {
    const whole = Array.from({ length: 20 }, (_, index) => `t${String(index).padStart(2, "0")} `);
    const running = await signedInCore("sign-out-tabs-e2e@example.test", () => ({ pieces: whole, pieceMs: 20, firstPieceMs: 100_000 }), quietTurn.setting);
    const browser = await launchChromium();
    try {
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
      const tabs = [await context.newPage(), await context.newPage()];
      const pageErrors: string[] = [];
      for (const tab of tabs) {
        tab.on("pageerror", (error) => pageErrors.push(error.message));
        await tab.goto(running.core.url);
        await openPellion(tab);
      }
      const [asking, other] = tabs;
      const asks = countTurnAsks(other);
      await composer(asking).fill("Plan the tape library");
      await composer(asking).press("Enter");
      // The other tab follows the reply, asking the core how it stands while nothing of it comes.
      for (const tab of tabs) await expect.poll(() => pendingReplies(tab).count()).toBe(1);
      await expect.poll(asks).toBeGreaterThan(0);

      await asking.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Settings", exact: true }).click();
      await asking.locator('section[aria-label="Account"] .settings-row').first().click();
      await asking.getByRole("button", { name: "Sign Out", exact: true }).click();
      await asking.locator(".sign-in-panel h1").waitFor();
      // Once the other tab has heard of it (it shows the account signed out), it asks no more of
      // that account's turns, shows no note of a close that did not happen, and stores none. An
      // ask it sent before it heard may still be answered on a busy machine.
      await other.locator(".sign-in-panel h1").waitFor();
      await expect.poll(async () => {
        const before = asks();
        await other.waitForTimeout(1500);
        return asks() - before;
      }).toBe(0);
      const askedThen = asks();
      await other.waitForTimeout(quietTurn.watchMs);
      expect(asks() - askedThen).toBe(0);
      const shown = await other.locator("body").innerText();
      expect(shown).not.toContain(interruptedText);
      expect(shown).not.toContain("ORVEL OS did not say what became of this reply.");
      const stored = await other.evaluate(() => Object.keys(localStorage).map((key) => localStorage.getItem(key) ?? "").join("\n"));
      expect(stored).not.toContain(interruptedText);
      expect(stored).toContain("Plan the tape library");
      // It shows the account signed out, as it is.
      await other.locator(".sign-in-panel h1").waitFor();
      await other.screenshot({ path: screenshotPath("e2e-planning-sign-out-other-tab.jpg") });
      expect(pageErrors).toEqual([]);
      await context.close();
    } finally {
      await browser.close();
      await running.stop();
    }
  });
});
