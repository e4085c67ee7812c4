import { describe, expect, it } from "vitest";
import { pageSettled, pageSizes, screenshotPath, watchCoreCommands } from "../browser/harness";
import { coveredAtRest } from "../browser/floatingSweep";
import { navigationGroups, pageTitle } from "../../src/shell/frame/navigation";
import { binary, ipc, required } from "./core";
import { openSignedInPage, signedInSuiteMissing, useSignedInServices } from "./signedIn";
import { describeRunInNetworkNamespace, insideNetworkNamespace, peersBin } from "./pellion";

// Every rail page of the real application, scrolled to its end, leaves nothing a user must reach
// under the floating Pellion head (or the voice orb on Messages), and the rail never says something
// is not available. The page test sweeps every scroll position at three window sizes.

const pages = ["Overview", "Projects", "Files & Folvane", "Dashboards", "Memory", "Teams", "Runtimes", "Systems", "Skills", "Automations", "Timeline", "Proof", "Vault", "Ombrel", "Settings", "Messages"];

if (!insideNetworkNamespace) {
  describeRunInNetworkNamespace("the floating head over every page", "tests/e2e/floatingHead.test.ts", signedInSuiteMissing, required, { ORVEL_E2E_BINARY: binary, ORVEL_TEST_PEERS_BIN: peersBin });
} else {
  describe("the floating head over every page", () => {
    const services = useSignedInServices("floating-head-e2e@example.test");

    it("covers no control of any page, and the rail offers nothing as unavailable", async () => {
      const { context, page, pageErrors, nav } = await openSignedInPage(services);
      const commands = watchCoreCommands(page);
      try {
        const covered: Record<string, string[]> = {};
        for (const label of pages) {
          await nav(label).click();
          // Swept once the screen has settled, and again while a sweep leaves it otherwise than it
          // found it: a part that loads once scrolled into view moves the page's end.
          const sweep = () => page.evaluate(async () => {
            const inner = Array.from(document.querySelectorAll<HTMLElement>(".workspace-scroller, main *")).filter((element) => element.scrollHeight > element.clientHeight + 1 && ["auto", "scroll"].includes(getComputedStyle(element).overflowY));
            const scrollers = [document.scrollingElement!, ...inner];
            for (const element of scrollers) element.scrollTop = element.scrollHeight;
            // Laid out and painted at the scrolled position.
            await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
            const head = document.querySelector(".pellion-presence-head, .voice-corner");
            if (!head) return [];
            // What the head paints: its pills, buttons and notes, not the box around them.
            const parts = Array.from(head.querySelectorAll("button, p, img, svg, [class*=status], [class*=label]"))
              .filter((element) => element.checkVisibility())
              .map((element) => element.getBoundingClientRect())
              .filter((rect) => rect.width > 0 && rect.height > 0);
            const controls = Array.from(document.querySelectorAll<HTMLElement>("main button, main input, main select, main textarea, main a[href], main [role=button]")).filter((element) => !head.contains(element));
            const names: string[] = [];
            for (const control of controls) {
              const box = control.getBoundingClientRect();
              // Closed disclosures keep their content laid out, unseen.
              if (box.width === 0 || box.height === 0 || !control.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true, contentVisibilityAuto: true })) continue;
              const under = parts.some((rect) => box.left < rect.right && box.right > rect.left && box.top < rect.bottom && box.bottom > rect.top);
              if (under) names.push(control.getAttribute("aria-label") || control.textContent?.trim() || control.tagName);
            }
            return names;
          });
          let layout = await pageSettled(page, commands);
          let hidden = await sweep();
          await expect
            .poll(async () => {
              const after = await pageSettled(page, commands);
              if (after === layout) return true;
              layout = after;
              hidden = await sweep();
              return false;
            }, { message: `${label} stays as a sweep found it` })
            .toBe(true);
          if (hidden.length) covered[label] = hidden;
          await page.screenshot({ path: screenshotPath(`e2e-floating-head-${label.replace(/[^A-Za-z]+/g, "-").toLowerCase()}.jpg`) });
        }
        expect(covered, JSON.stringify(covered)).toEqual({});
        const rail = await page.getByRole("navigation", { name: "Primary navigation" }).innerText();
        expect(rail).not.toMatch(/not available|unavailable|isn’t available/i);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });

    // As each page opens, before any scroll: the head shows in its place and no control of the
    // page lies under it, at the four sizes and the desktop window's smallest, one notice strip
    // shown above the page too.
    it("shows the head on every page as it opens with no control under it, at every size", async () => {
      // The sign-in the page before left behind.
      await ipc(services.core, "sign_out_account", {}).catch(() => undefined);
      const { context, page, pageErrors } = await openSignedInPage(services, { viewport: pageSizes[0] });
      const commands = watchCoreCommands(page);
      // In the desktop window's top bar a rail item shows its icon only.
      const open = async (label: string) => {
        const key = navigationGroups.flatMap((group) => group.items).find((item) => item.label === label)!.key;
        await page.locator(`[data-nav-key="${key}"]`).click();
        await page.locator(".topbar h1", { hasText: pageTitle(key).title }).waitFor();
      };
      try {
        const faults: string[] = [];
        for (const size of pageSizes) {
          await page.setViewportSize(size);
          for (const label of pages) {
            await open(label);
            await pageSettled(page, commands);
            const where = `${size.width}x${size.height} ${label}`;
            const rest = await coveredAtRest(page);
            if (!rest.shown) faults.push(`${where}: the head does not show`);
            for (const control of rest.covered) faults.push(`${where}: "${control}"`);
            await page.screenshot({ path: screenshotPath(`e2e-floating-head-rest-${size.width}-${label.replace(/[^A-Za-z]+/g, "-").toLowerCase()}.jpg`) });
          }
          // Settings with the notice strip its "Refresh workspace" leaves above the page.
          await open("Settings");
          await page.getByRole("button", { name: "Refresh workspace" }).click();
          await page.locator(".notice-strip").waitFor();
          await pageSettled(page, commands);
          const rest = await coveredAtRest(page);
          for (const control of rest.covered) faults.push(`${size.width}x${size.height} Settings with a notice: "${control}"`);
          await page.screenshot({ path: screenshotPath(`e2e-floating-head-rest-${size.width}-settings-notice.jpg`) });
          await page.locator(".notice-strip").getByRole("button", { name: "Dismiss" }).click();
        }
        expect(faults).toEqual([]);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
