import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { pageQuiet, screenshotPath, watchCoreCommands } from "../browser/harness";
import {
  binary,
  ipc,
  required,
  signInThroughPage,
} from "./core";
import { openSignedInPage, signedInSuiteMissing, useSignedInServices } from "./signedIn";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";
import { navigationGroups, pageTitle } from "../../src/shell/frame/navigation";

// Through the real page of the browser shell: a project saved in Projects is kept by the core and
// listed in the Project Hub, and the Proof page lists the core's own receipts, the save's among them.
// Walking the whole rail against the real core, no screen shows a command the core has not built.

if (!insideNetworkNamespace) {
  describeRunInNetworkNamespace("Projects and Proof through the browser shell", "tests/e2e/projectsAndProof.test.ts", signedInSuiteMissing, required, { ORVEL_E2E_BINARY: binary });
} else {
  describe("Projects and Proof through the browser shell", () => {
    const user = "projects-e2e@example.test";
    const services = useSignedInServices(user);
    const { password } = services;

    it("saves a project, edits it, and lists the core's receipts on the Proof page", async () => {
      const running = services.core;
      const { context, page, pageErrors, nav } = await openSignedInPage(services);
      try {

        await nav("Projects").click();
        await page.getByText("No projects tracked").waitFor();
        await page.getByText("Add project").click();
        await page.getByLabel("Name").fill("Orbit site");
        await page.getByLabel("Kind").fill("Website");
        await page.getByLabel("Source Host").fill("studio");
        await page.getByLabel("Source Path").fill("/srv/orbit");
        await page.getByLabel("Overall goal").fill("Ship the public site before the launch.");
        await page.getByRole("button", { name: "Save Project" }).click();
        await page.getByText("Project saved: Orbit site.").waitFor();

        const stored = (await ipc(running, "bootstrap_workspace")).projects;
        expect(stored).toHaveLength(1);
        expect(stored[0]).toMatchObject({ name: "Orbit site", kind: "Website", sourceHost: "studio", sourcePath: "/srv/orbit", goalMd: "Ship the public site before the launch.", status: "registered" });
        const row = page.locator(`[data-project-id="${stored[0].id}"]`);
        await row.waitFor();
        expect(await row.innerText()).toContain("remote path unset");
        // The core has no asset under this reference: the default icon stays.
        expect(await row.locator(".project-logo").getAttribute("data-logo")).toBe("default");

        await row.getByRole("button", { name: "Edit Orbit site" }).click();
        await page.getByLabel("Status").fill("active");
        await page.getByLabel("Logo asset ref").fill("asset:missing-logo");
        await page.getByRole("button", { name: "Save Project Changes" }).click();
        await page.getByText("Project saved: Orbit site.").waitFor();
        const edited = (await ipc(running, "bootstrap_workspace")).projects;
        expect(edited).toHaveLength(1);
        expect(edited[0]).toMatchObject({ id: stored[0].id, status: "active", logoRef: "asset:missing-logo" });
        await expect.poll(() => row.innerText()).toContain("Active");
        await expect.poll(() => row.locator(".project-logo").getAttribute("data-logo")).toBe("default");
        await page.screenshot({ path: screenshotPath("e2e-projects-orvel-dark.jpg"), animations: "disabled" });

        await nav("Proof").click();
        const receipts: { id: string; action: string; proof: string }[] = (await ipc(running, "bootstrap_workspace")).receipts;
        expect(receipts.filter((receipt) => receipt.action === "project.saved")).toHaveLength(2);
        await page.locator(".receipt-block").first().waitFor();
        const shown = await page.locator(".receipt-block").evaluateAll((blocks) => blocks.map((block) => block.getAttribute("data-receipt-id")));
        expect(shown).toEqual(receipts.map((receipt) => receipt.id));
        const saved = receipts.find((receipt) => receipt.action === "project.saved")!;
        const block = page.locator(`[data-receipt-id="${saved.id}"]`);
        // A receipt card is laid out only near the view, so it has no text until a frame has placed it.
        await expect.poll(() => block.innerText()).toContain(saved.proof);
        await block.getByRole("button", { name: "Open in drawer" }).click();
        const drawer = page.getByRole("dialog", { name: "Project saved" });
        await drawer.waitFor();
        expect(await drawer.innerText()).toContain(stored[0].id);
        await page.screenshot({ path: screenshotPath("e2e-proof-orvel-dark.jpg"), animations: "disabled" });
        await page.getByRole("button", { name: "Close details" }).click();

        await nav("Timeline").click();
        await page.locator(`[data-activity-id="project:${stored[0].id}"]`).waitFor();
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });

    it("shows no not-built text on any rail item", async () => {
      const context = await services.browser.newContext({ viewport: { width: 1440, height: 900 } });
      const page: Page = await context.newPage();
      const commands = watchCoreCommands(page);
      try {
        await page.goto(services.core.url);
        // The core keeps the session of the test before; a fresh core would ask to sign in.
        const start = await Promise.race([
          page.locator(".sign-in-panel h1").waitFor().then(() => "sign-in"),
          page.locator(".topbar h1").waitFor().then(() => "signed-in"),
        ]);
        if (start === "sign-in") await signInThroughPage(page, user, password);
        const seen: string[] = [];
        for (const item of navigationGroups.flatMap((group) => group.items)) {
          await page.locator(`[data-nav-key="${item.key}"]`).click();
          await page.locator(".topbar h1", { hasText: pageTitle(item.key).title }).waitFor();
          // The screen's first reads answer before the page is read.
          await pageQuiet(page, commands);
          if (/not built yet/i.test(await page.locator("body").innerText())) seen.push(item.key);
        }
        expect(seen).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
