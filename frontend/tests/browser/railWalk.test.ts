import { describe, expect, it } from "vitest";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { testDist } from "./globalSetup";
import { navigationGroups, pageTitle, type NavigationKey } from "../../src/shell/frame/navigation";
import { openPage, pageQuiet, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const realKeys: NavigationKey[] = navigationGroups.flatMap((group) => group.items.map((item) => item.key));

function core() {
  let snapshot: ReturnType<typeof signedInSnapshot> | Record<string, unknown> = { ...signedInSnapshot(), account: { signedIn: false, status: "signed_out" } };
  return (command: string, args: Record<string, unknown> | null): IpcAnswer => {
    switch (command) {
      case "bootstrap_workspace":
      case "refresh_provider_recovery_state":
        return { value: snapshot };
      case "sign_in_account": {
        const input = args?.input as { handle?: string; password?: string };
        if (input?.handle !== "ada@example.org" || input?.password !== "correct horse") return { error: "Vaskerune rejected the email or password." };
        snapshot = signedInSnapshot();
        return { value: snapshot };
      }
      case "read_ombrel_messages_snapshot":
        return { value: { conversations: [] } };
      case "event:listen":
      case "event:unlisten":
      case "apply_window_chrome":
      case "hide_dashboard_webview":
        return { value: null };
      default:
        return { error: `${command} is unavailable in this test` };
    }
  };
}

describe("the rail", () => {
  it("opens a real screen for every item after signing in", async () => {
    const { page, shell, context } = await openPage(suite.browser, suite.server.origin, { ipc: core(), storage: { orvel_last_view: "Home" } });
    await page.goto("/");
    const form = page.getByRole("form", { name: "Sign in to ORVEL OS" });
    await form.getByLabel("Email").fill("ada@example.org");
    await form.getByLabel("Password", { exact: true }).fill("correct horse");
    await form.getByRole("button", { name: "Sign in" }).click();
    await page.locator(".topbar h1", { hasText: "Overview" }).waitFor();

    const unfinished: string[] = [];
    for (const group of navigationGroups) {
      for (const item of group.items) {
        await page.locator(`[data-nav-key="${item.key}"]`).click();
        await page.locator(".topbar h1", { hasText: pageTitle(item.key).title }).waitFor();
        // Lazily loaded screens and their first reads settle before the page is read.
        await pageQuiet(page, shell);
        const text = await page.locator("body").innerText();
        expect(text, item.key).not.toMatch(/not built yet/i);
        if (realKeys.includes(item.key) && (await page.locator(".workspace .pending-view").count()) > 0) unfinished.push(item.key);
      }
    }
    expect(unfinished).toEqual([]);
    await context.close();
  });

  it("loads the Projects, Proof, Timeline and Dashboards screens and the memory canvas on first use", () => {
    const html = readFileSync(join(testDist, "index.html"), "utf8");
    const assets = readdirSync(join(testDist, "assets"));
    for (const screen of ["ProjectsView", "ProofView", "TimelineView", "DashboardsView", "NebulaCanvas"]) {
      const chunk = assets.find((name) => name.startsWith(`${screen}-`) && name.endsWith(".js"));
      expect(chunk, screen).toBeDefined();
      expect(html.includes(chunk!), `${screen} is preloaded by the page`).toBe(false);
    }
  });
});
