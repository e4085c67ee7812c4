import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, screenshotPath, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

// The answers a signed-in desktop core gives to the shell's own reads.
function coreFixture(overrides: Record<string, (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>> = {}) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args);
    switch (command) {
      case "bootstrap_workspace":
        return { value: signedInSnapshot() };
      case "read_ombrel_messages_snapshot":
        return { value: { conversations: [{ unreadCount: 3 }, { unreadCount: 4 }, {}] } };
      case "event:listen":
      case "apply_window_chrome":
      case "hide_dashboard_webview":
        return { value: null };
      case "refresh_provider_recovery_state":
        return { value: signedInSnapshot() };
      case "list_quarn_models":
        return { value: [] };
      case "sign_out_account":
        return { value: signedInSnapshot({ account: { signedIn: false, accountId: null, status: "signed_out", authorityRevision: 4 } }) };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

const heading = (page: Page) => page.locator(".topbar h1");
const nav = (page: Page, label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: false });

describe("app shell inside the desktop shell", () => {
  it("navigates, remembers the view and shows the unread badge", async () => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ipc: coreFixture(), storage: { orvel_last_view: "NotAView" } });
    await page.goto("/");
    await expect(heading(page).textContent()).resolves.toBe("Messages");
    await page.getByLabel("7 unread messages").waitFor();
    for (const [label, title, eyebrow] of [
      ["Overview", "Overview", "Local command room"],
      ["Files & Folvane", "Files & Folvane", "Workspace"],
      ["Proof", "Proof", "Proof"],
      ["Skills", "Skills", "Skills"],
    ]) {
      await nav(page, label).click();
      await expect(heading(page).textContent()).resolves.toBe(title);
      await expect(page.locator(".breadcrumb").getAttribute("aria-label")).resolves.toBe(`ORVEL OS, ${eyebrow}`);
    }
    await expect(page.locator("[data-capability-id]").evaluateAll((cards) => cards.map((card) => card.getAttribute("data-capability-id")))).resolves.toEqual([
      "android-preview-publish", "website-audit", "hermes-profile-review", "orvel-visual-qa",
    ]);
    await expect(page.evaluate(() => localStorage.getItem("orvel_last_view"))).resolves.toBe("Skills");
    await page.reload();
    await expect(heading(page).textContent()).resolves.toBe("Skills");
    expect(shell.calls.filter((call) => call.command === "bootstrap_workspace").every((call) => JSON.stringify(call.args) === "{}")).toBe(true);
    // The unread count, the provider sign-in window, the Pellion picker and a phone unpairing itself each listen.
    await expect.poll(() => shell.listeners.size).toBe(4);
    await shell.emit("ombrel://messages-updated", { reason: "new" });
    await expect.poll(() => shell.calls.filter((call) => call.command === "read_ombrel_messages_snapshot").length).toBeGreaterThanOrEqual(3);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("caps the unread badge, hides it at zero and collapses the rail", async () => {
    let unread = 150;
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      ipc: coreFixture({ read_ombrel_messages_snapshot: () => ({ value: { conversations: [{ unreadCount: unread }] } }) }),
      storage: { orvel_last_view: "Home" },
    });
    await page.goto("/");
    await expect(page.getByLabel("150 unread messages").textContent()).resolves.toBe("99+");
    unread = 0;
    await expect.poll(() => shell.listeners.size).toBe(4);
    await shell.emit("ombrel://messages-updated", {});
    await page.locator(".unread-badge").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Collapse navigation" }).click();
    await page.locator(".brand-mark").waitFor();
    await expect(nav(page, "Overview").getAttribute("title")).resolves.toBe("Overview");
    await expect(page.evaluate(() => localStorage.getItem("orvel_nav_collapsed"))).resolves.toBe("true");
    await expect.poll(() => page.locator(".rail").evaluate((rail) => rail.getBoundingClientRect().width)).toBe(74);
    await page.getByRole("button", { name: "Expand navigation" }).click();
    await page.locator(".brand-logo").waitFor();
    await context.close();
  });

  it("shows errors verbatim until dismissed and notices for four seconds", async () => {
    let refreshes = 0;
    const text = "account_authority_changed: retry under the current account";
    const { context, page } = await openPage(suite.browser, suite.server.origin, {
      ipc: coreFixture({
        bootstrap_workspace: () => {
          refreshes += 1;
          if (refreshes === 1) return { value: signedInSnapshot({ provider: { status: "oauth_error", oauthError: "Provider login expired. Start a new login to continue." } }) };
          if (refreshes === 2) return { error: text };
          return { value: signedInSnapshot() };
        },
      }),
      storage: { orvel_last_view: "Settings" },
    });
    // The page's clock stands still unless the test moves it.
    await page.clock.install({ time: new Date("2026-12-16T09:00:00Z") });
    await page.clock.pauseAt(new Date("2026-12-16T09:00:01Z"));
    await page.goto("/");
    const alert = page.locator(".error-strip");
    await expect(alert.locator(".strip-text").textContent()).resolves.toBe("Provider login expired. Start a new login to continue.");
    await alert.getByRole("button", { name: "Dismiss" }).click();
    await page.getByRole("button", { name: "Refresh workspace" }).click();
    await expect(alert.locator(".strip-text").textContent()).resolves.toBe(text);
    await page.getByRole("button", { name: "Refresh workspace" }).click();
    await expect(page.locator(".notice-strip .strip-text").textContent()).resolves.toBe("Workspace state refreshed.");
    expect(await alert.count()).toBe(0);
    await page.clock.runFor(3900);
    expect(await page.locator(".notice-strip").count()).toBe(1);
    await page.clock.runFor(200);
    await page.locator(".notice-strip").waitFor({ state: "detached" });
    await context.close();
  });

  it("keeps Tab inside the appearance sheet and restores focus on Escape", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { ipc: coreFixture(), storage: { orvel_last_view: "Settings" } });
    await page.goto("/");
    const opener = page.locator(".settings-row", { hasText: "Theme" });
    await opener.click();
    const dialog = page.getByRole("dialog", { name: "Appearance" });
    await dialog.waitFor();
    await expect(page.evaluate(() => document.activeElement?.className)).resolves.toBe("theme-card");
    await dialog.getByRole("slider").focus();
    await page.keyboard.press("Tab");
    await expect(page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).resolves.toBe("Close Appearance");
    await page.keyboard.press("Shift+Tab");
    await expect(page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.type)).resolves.toBe("range");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await expect(opener.evaluate((element) => element === document.activeElement)).resolves.toBe(true);
    await context.close();
  });

  it("keeps Tab inside a sheet whose last control is not drawn", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { ipc: coreFixture(), storage: { orvel_last_view: "Settings" } });
    await page.goto("/");
    await page.locator(".settings-row", { hasText: "Theme" }).click();
    const dialog = page.getByRole("dialog", { name: "Appearance" });
    await dialog.waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.className)).toBe("theme-card");
    // Controls the browser's Tab skips, after the last one it stops on.
    await dialog.evaluate((sheet) => {
      const body = sheet.querySelector(".ui-modal-body")!;
      const hidden = document.createElement("button");
      hidden.hidden = true;
      const invisible = document.createElement("button");
      invisible.style.visibility = "hidden";
      const folded = document.createElement("details");
      folded.innerHTML = "<summary hidden>More</summary><input aria-label='folded'>";
      body.append(hidden, invisible, folded);
    });
    await dialog.getByRole("slider").focus();
    await page.keyboard.press("Tab");
    await expect(page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).resolves.toBe("Close Appearance");
    await page.keyboard.press("Shift+Tab");
    await expect(page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.type)).resolves.toBe("range");
    await context.close();
  });

  it("keeps the focus inside a sheet when the control that had it is removed", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { ipc: coreFixture(), storage: { orvel_last_view: "Settings" } });
    await page.goto("/");
    await page.locator(".settings-row", { hasText: "Theme" }).click();
    const dialog = page.getByRole("dialog", { name: "Appearance" });
    await dialog.waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.className)).toBe("theme-card");
    // The focused control goes, as a row's button does once its row is removed.
    await dialog.evaluate((sheet) => {
      const gone = document.createElement("button");
      gone.textContent = "Remove this row";
      gone.onclick = () => gone.remove();
      sheet.querySelector(".ui-modal-body")!.append(gone);
    });
    await dialog.getByRole("button", { name: "Remove this row" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => dialog.getByRole("button", { name: "Remove this row" }).count()).toBe(0);
    await expect.poll(() => dialog.evaluate((sheet) => sheet.contains(document.activeElement))).toBe(true);
    // Tab and Shift+Tab still go round the sheet's own controls.
    for (const key of ["Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      await expect(dialog.evaluate((sheet) => sheet.contains(document.activeElement) && document.activeElement !== sheet)).resolves.toBe(true);
    }
    await context.close();
  });

  it("closes a sheet opened from another on one Escape, leaving the first open", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { ipc: coreFixture(), storage: { orvel_last_view: "Settings" } });
    await page.goto("/");
    await page.locator(".settings-row", { hasText: "Account" }).first().click();
    const account = page.getByRole("dialog", { name: "Vaskerune Account" });
    await account.waitFor();
    const info = account.getByRole("button", { name: "How reconnecting and signing out treat your data" });
    await info.click();
    const note = page.getByRole("dialog").filter({ hasNot: page.locator("#never") }).nth(1);
    await note.waitFor();
    await expect(page.getByRole("dialog").count()).resolves.toBe(2);
    // Tab goes round the note's own controls, not the sheet beneath.
    await page.keyboard.press("Shift+Tab");
    await expect(note.evaluate((sheet) => sheet.contains(document.activeElement))).resolves.toBe(true);
    await page.keyboard.press("Escape");
    await note.waitFor({ state: "detached" });
    await expect(account.isVisible()).resolves.toBe(true);
    await expect(info.evaluate((element) => element === document.activeElement)).resolves.toBe(true);
    await page.keyboard.press("Escape");
    await account.waitFor({ state: "detached" });
    await context.close();
  });

  it("removes a listener whose registration arrives after the component is gone", async () => {
    let releaseListen: () => void = () => undefined;
    const listenArrived = new Promise<void>((resolve) => {
      releaseListen = resolve;
    });
    let listenRequested = false;
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      ipc: coreFixture({
        "event:listen": async () => {
          listenRequested = true;
          await listenArrived;
          return { value: null };
        },
      }),
      storage: { orvel_last_view: "Settings" },
    });
    await page.goto("/");
    await expect.poll(() => listenRequested).toBe(true);
    await page.locator(".settings-row", { hasText: /^Account/ }).click();
    await page.getByRole("button", { name: "Sign Out" }).click();
    await page.getByText("Sign in to ORVEL OS").waitFor();
    expect(shell.calls.some((call) => call.command === "event:unlisten")).toBe(false);
    releaseListen();
    await expect.poll(() => shell.calls.filter((call) => call.command === "event:unlisten").length).toBe(1);
    const listen = shell.calls.find((call) => call.command === "event:listen" && call.args?.event === "ombrel://messages-updated")!;
    await expect.poll(() => shell.unregistered).toContain(listen.args!.handler);
    // Only the provider sign-in, Pellion picker and phone-unpaired listeners, which live as long as the page, remain.
    await expect.poll(() => [...shell.listeners.values()].map((listener) => listener.event).sort()).toEqual(["ombrel://pairing-revoked", "pellion://execution-availability", "provider://oauth-completed"]);
    await context.close();
  });

  it("opens an explainer note in a large sheet from its info button", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { ipc: coreFixture(), storage: { orvel_last_view: "Skills" } });
    await page.goto("/");
    await page.getByRole("button", { name: "Information about skills, runtimes, access boundaries, and proof" }).click();
    const dialog = page.getByRole("dialog", { name: "Skills, runtimes and proof" });
    await dialog.waitFor();
    await expect(dialog.locator(".explainer-lede").textContent()).resolves.toBe(
      "Reusable capabilities, each tied to a runtime that executes it and a boundary it cannot cross.",
    );
    await expect(dialog.locator("dt").allTextContents()).resolves.toEqual(["Skill", "Runtime", "Proof"]);
    await expect(dialog.evaluate((element) => element.classList.contains("ui-modal-lg"))).resolves.toBe(true);
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: "detached" });
    await context.close();
  });

  it("toggles between the ORVEL themes and sends the caption colours once per change", async () => {
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, { ipc: coreFixture(), storage: { orvel_theme: "bigblock-dark", orvel_last_view: "Home" } });
    await page.goto("/");
    const toggle = page.locator(".theme-switch");
    await expect(toggle.getAttribute("aria-label")).resolves.toBe("Theme Big Block. Switch to ORVEL Light.");
    await toggle.click();
    await expect(toggle.getAttribute("aria-label")).resolves.toBe("Theme ORVEL Light. Switch to ORVEL Dark.");
    await expect(toggle.getAttribute("aria-pressed")).resolves.toBe("true");
    await expect(page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.className, localStorage.getItem("orvel_theme_mode")])).resolves.toEqual([
      "orvel-light", "theme-light", "light",
    ]);
    await toggle.click();
    await expect(toggle.getAttribute("aria-label")).resolves.toBe("Theme ORVEL Dark. Switch to ORVEL Light.");
    const chrome = shell.calls.filter((call) => call.command === "apply_window_chrome").map((call) => call.args);
    expect(chrome).toEqual([
      { captionColor: "#0b0c10", textColor: "#f5f7fb" },
      { captionColor: "#eef1ea", textColor: "#14180f" },
      { captionColor: "#0d1210", textColor: "#f7faf3" },
    ]);
    await context.close();
  });

  it("keeps Vault mounted across views, starts Teams afresh and loads its module once", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { ipc: coreFixture(), storage: { orvel_last_view: "Home" } });
    const teamsRequests: string[] = [];
    page.on("request", (request) => {
      if (/\/assets\/TeamsDomain-[^/]+\.js$/.test(request.url())) teamsRequests.push(request.url());
    });
    await page.goto("/");
    await nav(page, "Vault").click();
    await page.locator(".vault-host").waitFor();
    await nav(page, "Overview").click();
    await expect(page.locator(".vault-host").count()).resolves.toBe(1);
    await expect(page.locator(".kept-view:has(.vault-host)").getAttribute("aria-hidden")).resolves.toBe("true");
    await nav(page, "Teams").click();
    await page.locator(".teams-host").waitFor();
    await nav(page, "Overview").click();
    await expect(page.locator(".teams-host").count()).resolves.toBe(0);
    await nav(page, "Teams").click();
    await page.locator(".teams-host").waitFor();
    expect(teamsRequests).toHaveLength(1);
    await context.close();
  });

  it("contains a view that fails to load, retries it, and leaves to Overview", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { ipc: coreFixture(), storage: { orvel_last_view: "Home" } });
    // Refused from the start: the page loads each screen's module as soon as it is up.
    const dashboards = /\/assets\/DashboardsView-[^/]+\.js$/;
    await page.route(dashboards, (route) => route.abort());
    await page.route(/\/assets\/TeamsDomain-[^/]+\.js$/, (route) => route.abort());
    await page.goto("/");
    await nav(page, "Dashboards").click();
    const failure = page.locator(".route-failure");
    await expect(failure.locator("h2").textContent()).resolves.toBe("Dashboards could not open");
    await expect(failure.locator("p").textContent()).resolves.toMatch(/^ORVEL contained the failure here\. /);
    await expect(page.locator(".rail").count()).resolves.toBe(1);
    await page.unroute(dashboards);
    await failure.getByRole("button", { name: "Try again" }).click();
    await page.locator(".dashboards-host").waitFor();
    await nav(page, "Teams").click();
    await failure.getByRole("button", { name: "Return to Overview" }).click();
    await expect(heading(page).textContent()).resolves.toBe("Overview");
    await context.close();
  });

  it("saves screenshots of the shell in a dark and a light theme", async () => {
    for (const theme of ["orvel-dark", "orvel-light"]) {
      const { context, page } = await openPage(suite.browser, suite.server.origin, { ipc: coreFixture(), storage: { orvel_theme: theme, orvel_last_view: "Home" } });
      await page.goto("/");
      await page.locator(".home-nebula").waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: screenshotPath(`shell-${theme}.jpg`), animations: "disabled" });
      await nav(page, "Skills").click();
      await page.locator("[data-capability-id]").first().waitFor();
      await page.screenshot({ path: screenshotPath(`skills-${theme}.jpg`), animations: "disabled" });
      await context.close();
    }
  });
});
