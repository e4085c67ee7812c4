import { describe, expect, it } from "vitest";
import { openPage, screenshotPath } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const signedInPreview = JSON.stringify({
  account: { signedIn: true, accountId: 1, status: "active", email: "preview@example.org", displayName: "Preview Operator", authorityRevision: 1 },
});

describe("the same page in a plain browser", () => {
  it("runs the frame on the preview backend with no IPC object", async () => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_os_mock_state: signedInPreview, orvel_last_view: "Settings" } });
    await page.goto("/");
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    expect(await page.evaluate(() => "__ORVEL_IPC__" in window)).toBe(false);
    await page.getByRole("button", { name: "Refresh workspace" }).click();
    await expect(page.locator(".notice-strip .strip-text").textContent()).resolves.toBe("Workspace state refreshed.");
    // The page's clock may pass an hour while the greeting is drawn: the greeting of either side counts.
    const greeting = () =>
      page.evaluate(() => {
        const hour = new Date().getHours();
        return `${hour < 12 ? "Good morning" : hour < 18 ? "Good afternoon" : "Good evening"}, Preview`;
      });
    const before = await greeting();
    await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Overview" }).click();
    await expect(page.locator(".topbar h1").textContent()).resolves.toBe("Overview");
    const shown = await page.locator(".home-copy h2").textContent();
    expect([before, await greeting()]).toContain(shown);
    await page.locator(".theme-switch").click();
    await expect(page.evaluate(() => document.documentElement.dataset.theme)).resolves.toBe("orvel-light");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("shows the Messages visual fixture, which transmits nothing", async () => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_os_mock_state: signedInPreview, orvel_last_view: "Messages" } });
    await page.goto("/?messages-visual-fixture=1");
    await page.locator('.conversation-row[data-conversation-id="conversation.fixture.atlas"]').click();
    await expect.poll(() => page.locator("article.message").count()).toBe(12);
    await expect(page.locator("article.message.own").count()).resolves.toBe(6);
    await page.locator(".conversation-head").getByText("Online · Thinking · Voice available").waitFor();
    await page.getByRole("textbox", { name: "Message" }).fill("Hello");
    await page.getByRole("button", { name: "Send" }).click();
    await page.getByText("Your message couldn’t be sent. Please try again.").waitFor();
    await page.locator('.conversation-row.pinned[data-conversation-id="transfer.self"]').click();
    await page.locator(".attachment-row", { hasText: "site-photo.png" }).waitFor();
    await page.screenshot({ path: screenshotPath("preview-messages-visual-fixture.jpg") });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("traps focus in the appearance sheet as in the shell", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_os_mock_state: signedInPreview, orvel_last_view: "Settings" } });
    await page.goto("/");
    const opener = page.locator(".settings-row", { hasText: "Surface opacity" });
    await opener.click();
    const dialog = page.getByRole("dialog", { name: "Appearance" });
    await dialog.getByRole("button", { name: "Close Appearance" }).focus();
    await page.keyboard.press("Shift+Tab");
    await expect(page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.type)).resolves.toBe("range");
    await page.keyboard.press("Tab");
    await expect(page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).resolves.toBe("Close Appearance");
    await dialog.getByRole("button", { name: /Ombrel Dark/ }).click();
    await expect(page.locator(".settings-row", { hasText: "Surface opacity" }).locator("strong").textContent()).resolves.toBe("Cards 100% · Sidebar 94%");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await expect(opener.evaluate((element) => element === document.activeElement)).resolves.toBe(true);
    await context.close();
  });

  it("signs out through the preview and shows the relay's failure on sign-in", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_os_mock_state: signedInPreview, orvel_last_view: "Settings" } });
    await page.goto("/");
    await page.locator(".settings-row", { hasText: /^Account/ }).click();
    await page.getByRole("button", { name: "Sign Out" }).click();
    await page.getByText("Sign in to ORVEL OS").waitFor();
    await page.getByLabel("Email").fill("ada@example.org");
    await page.getByLabel("Password", { exact: true }).fill("not-a-real-password");
    await page.getByRole("button", { name: "Sign in" }).click();
    // The test server answers every path with the page itself: no session, so no sign-in.
    await expect(page.locator(".form-error").textContent()).resolves.toBe("Vaskerune request failed with 200");
    expect(await page.locator(".rail").count()).toBe(0);
    // A failed sign-in keeps what was typed, so a wrong handle can be corrected.
    await expect(page.getByLabel("Password", { exact: true }).isEnabled()).resolves.toBe(true);
    await context.close();
  });

  it("resets the preview from the address", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_os_mock_state: signedInPreview, orvel_oauth_callback: "x" } });
    await page.goto("/?resetPreview=1");
    await page.getByText("Sign in to ORVEL OS").waitFor();
    expect(await page.evaluate(() => [location.pathname + location.search, localStorage.getItem("orvel_oauth_callback")])).toEqual(["/", null]);
    await context.close();
  });

  it("captures an OAuth callback address on the landing and completes it", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_os_mock_state: signedInPreview, orvel_last_view: "Settings" } });
    // The preview answers after a delay; a paused clock holds the completion until the capture is checked.
    await page.clock.install({ time: new Date("2026-12-16T09:00:00Z") });
    await page.clock.pauseAt(new Date("2026-12-16T09:00:01Z"));
    await page.goto("/oauth/callback?code=abc&state=s");
    await page.getByText("OAuth callback captured. Return to the original ORVEL tab to continue.").waitFor();
    expect(await page.evaluate(() => localStorage.getItem("orvel_oauth_callback"))).toBe(`${suite.server.origin}/oauth/callback?code=abc&state=s`);
    // The preview completes the captured callback, then leaves the landing for the workspace.
    await page.clock.resume();
    await expect(page.locator(".notice-strip .strip-text").textContent()).resolves.toBe("OAuth provider verified. Continue to ORVEL OS when ready.");
    expect(await page.evaluate(() => [location.pathname + location.search, localStorage.getItem("orvel_oauth_callback")])).toEqual(["/", null]);
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    await context.close();
  });

  it("saves an API key through the preview and skips set-up", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_os_mock_state: signedInPreview, orvel_last_view: "Settings" } });
    await page.goto("/");
    await page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
    const dialog = page.getByRole("dialog", { name: "Providers" });
    await dialog.getByRole("button", { name: "Continue without a provider" }).click();
    await expect(dialog.locator(".notice-strip .strip-text").textContent()).resolves.toBe("Provider setup skipped. Structured local controls remain available.");
    await dialog.getByLabel("API Key", { exact: true }).fill("sk-preview");
    await dialog.getByRole("button", { name: "Connect ORVEL Core" }).click();
    await expect(dialog.locator(".notice-strip .strip-text").textContent()).resolves.toBe(
      "Provider saved. ORVEL Core can use the credential reference across native agents.",
    );
    await dialog.getByText("Verification required").waitFor();
    await context.close();
  });
});
