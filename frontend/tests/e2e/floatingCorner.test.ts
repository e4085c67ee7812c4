import { describe, expect, it } from "vitest";
import { pageSizes, pageSettled, screenshotPath, watchCoreCommands } from "../browser/harness";
import { fillThrough, sweep } from "../browser/floatingSweep";
import { binary, required } from "./core";
import { openSignedInPage, signedInSuiteMissing, useSignedInServices } from "./signedIn";
import { describeRunInNetworkNamespace, insideNetworkNamespace, peersBin } from "./pellion";

// The real page with the core's own rows (Settings' services, this computer's runtimes) and the
// presence head with its pills, at the four browser sizes and the desktop window's smallest:
// a row's action may pass under the floating corner while the page scrolls, never rest there;
// tabbing through Add machine, the field with the focus and the next one are never covered.

const sizes = pageSizes;

const screens = [["Settings", "Settings"], ["Agents", "Runtimes"], ["Stack", "Systems"]] as const;

// Row actions that have rested under the corner: the sweep must have reached each.
const named: Record<string, RegExp[]> = {
  Settings: [/^ORVEL Node\b.*Open$/, /^Overwatch\b.*Open$/],
  Runtimes: [/^Not installed$/],
  Systems: [/^Save Machine$/],
};

if (!insideNetworkNamespace) {
  describeRunInNetworkNamespace("the floating corner over the real rows and forms", "tests/e2e/floatingCorner.test.ts", signedInSuiteMissing, required, { ORVEL_E2E_BINARY: binary, ORVEL_TEST_PEERS_BIN: peersBin });
} else {
  describe("the floating corner over the real rows and forms", () => {
    const services = useSignedInServices("floating-corner-e2e@example.test");

    it("leaves every row action reachable and the focused field and the next one clear, at every size", async () => {
      const { context, page, pageErrors } = await openSignedInPage(services, { viewport: sizes[0] });
      const commands = watchCoreCommands(page);
      try {
        const faults: string[] = [];
        for (const size of sizes) {
          await page.setViewportSize(size);
          for (const [key, label] of screens) {
            // In the desktop window's top bar a rail item shows its icon only.
            await page.locator(`[data-nav-key="${key}"]`).click();
            await page.locator(".topbar h1", { hasText: label }).waitFor();
            // Swept again while a sweep leaves the screen otherwise than it found it.
            let layout = await pageSettled(page, commands);
            let found = await sweep(page);
            await expect
              .poll(async () => {
                const after = await pageSettled(page, commands);
                if (after === layout) return true;
                layout = after;
                found = await sweep(page);
                return false;
              }, { message: `${label} stays as a sweep found it` })
              .toBe(true);
            const where = `${size.width}x${size.height} ${label}`;
            for (const offender of found.offenders) faults.push(`${where} (${offender.scroller} scrolled to ${offender.scroll}): "${offender.label}" rests under ${offender.under}`);
            for (const pattern of named[label]) if (!found.reached.some((reached) => pattern.test(reached))) faults.push(`${where}: the sweep never reached ${pattern}`);
            if (label === "Systems") {
              const form = page.getByRole("form", { name: "Add machine" });
              await form.waitFor();
              for (const fault of await fillThrough(page, form)) faults.push(`${where} Add machine: ${fault}`);
              // Seen as the walk left it at "Show password", with Tags next.
              await form.locator("input").first().focus();
              for (let step = 0; step < 24 && !(await form.getByRole("button", { name: "Show password" }).evaluate((button) => button === document.activeElement)); step += 1) await page.keyboard.press("Tab");
              await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
              await page.screenshot({ path: screenshotPath(`e2e-floating-corner-${size.width}-systems-show-password.jpg`) });
            }
            await page.screenshot({ path: screenshotPath(`e2e-floating-corner-${size.width}-${label.toLowerCase()}.jpg`) });
          }
        }
        expect(faults).toEqual([]);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
