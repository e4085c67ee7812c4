import { describe, expect, it } from "vitest";
import { rmSync } from "node:fs";
import { launchChromium, screenshotPath } from "../browser/harness";
import { binary, binaryMissing, required, startCore, stopCore, type RunningCore } from "./core";

// A browser keeps a page's storage per origin: the core started again on the same workspace
// comes back on the same port, so what the page stored is still there.

if (binaryMissing && required) {
  describe("the browser shell over a restart", () => {
    it("finds the core binary", () => {
      throw new Error(`the core binary ${binary} does not exist; build it with the front end embedded (scripts/test does) or set ORVEL_E2E_BINARY`);
    });
  });
} else {
  describe.skipIf(binaryMissing)("the browser shell over a restart", () => {
    it("comes back on the workspace's port, and the page keeps its theme and its stored hosts", async () => {
      const browser = await launchChromium();
      let core: RunningCore | undefined = await startCore({}, { port: null });
      const folder = core.folder;
      try {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const first = await context.newPage();
        await first.goto(core.url);
        await first.waitForFunction(() => document.documentElement.getAttribute("data-theme") !== null);
        await first.evaluate(() => {
          localStorage.setItem("orvel_theme", "orvel-light");
          localStorage.setItem("orvel_pellion_extra_runtime_hosts", JSON.stringify([{ id: "extra-kept", label: "Kept box", sshHost: "ada@kept" }]));
        });
        await first.close();
        const origin = core.origin;
        await stopCore(core);
        core = undefined;

        core = await startCore({}, { folder, port: null });
        expect(core.origin).toBe(origin);
        const again = await context.newPage();
        await again.goto(core.url);
        await again.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "orvel-light");
        expect(await again.evaluate(() => localStorage.getItem("orvel_pellion_extra_runtime_hosts"))).toContain("Kept box");
        await again.screenshot({ path: screenshotPath("e2e-browser-shell-restart.png") });
        await context.close();
      } finally {
        await browser.close();
        if (core) await stopCore(core);
        rmSync(folder, { recursive: true, force: true });
      }
    });
  });
}
