import { describe, expect, it } from "vitest";
import { openPage, signedInSnapshot } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

// Records the root element's theme at the moment the first style sheet link appears.
const stampWatcher = `
  window.__stampAtFirstSheet = null;
  new MutationObserver((records, observer) => {
    for (const record of records) for (const node of record.addedNodes) {
      if (node.nodeName === "LINK" && node.rel === "stylesheet" && window.__stampAtFirstSheet === null) {
        window.__stampAtFirstSheet = { theme: document.documentElement.getAttribute("data-theme"), light: document.documentElement.classList.contains("theme-light") };
        observer.disconnect();
      }
    }
  }).observe(document, { childList: true, subtree: true });
`;

describe("page start", () => {
  it("stamps the stored theme before any style sheet applies", async () => {
    const cases: { storage: Record<string, string>; theme: string; light: boolean }[] = [
      { storage: { orvel_theme_mode: "light" }, theme: "orvel-light", light: true },
      { storage: { orvel_theme: "light" }, theme: "orvel-light", light: true },
      { storage: { orvel_theme: "vaskerune-light" }, theme: "vaskerune-light", light: true },
      { storage: { orvel_theme: "sepia" }, theme: "orvel-dark", light: false },
      { storage: {}, theme: "orvel-dark", light: false },
    ];
    for (const { storage, theme, light } of cases) {
      const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { storage, initScript: stampWatcher });
      await page.goto("/");
      await page.waitForFunction(() => (window as any).__stampAtFirstSheet !== null);
      expect(await page.evaluate(() => (window as any).__stampAtFirstSheet), JSON.stringify(storage)).toEqual({ theme, light });
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("shows the start-up placeholder until the Pellion transport has loaded", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin);
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    await page.route(/\/assets\/mockBrain-[^/]+\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto("/");
    const placeholder = page.locator("section.panel[aria-busy='true']");
    await expect(placeholder.getByRole("status").textContent()).resolves.toBe("Preparing ORVEL OS…");
    release();
    await page.getByText("Sign in to ORVEL OS").waitFor();
    expect(await placeholder.count()).toBe(0);
    await context.close();
  });

  it("keeps the page dark without errors when storage throws", async () => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, {
      initScript: `Storage.prototype.getItem = function () { throw new Error("storage is unavailable"); };`,
    });
    await page.goto("/");
    await page.getByText("Sign in to ORVEL OS").waitFor();
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("orvel-dark");
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(13, 18, 16)");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("shows the core's bootstrap failure text exactly", async () => {
    const text = "account_authority_repair_required: durable authority record is missing";
    const { context, page } = await openPage(suite.browser, suite.server.origin, { ipc: () => ({ error: text }) });
    await page.goto("/");
    await expect(page.getByRole("alert").textContent()).resolves.toBe(text);
    await context.close();
  });

  it("opens a standalone coding window only for a non-blank session", async () => {
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, { ipc: () => ({ value: signedInSnapshot() }) });
    await page.goto("/?orvel-window=coding&session=ses-42");
    await page.locator(".coding-window-shell").waitFor();
    expect(shell.calls.some((call) => call.command === "bootstrap_workspace")).toBe(false);
    await page.goto("/?orvel-window=coding&session=%20%20");
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    expect(shell.calls.some((call) => call.command === "bootstrap_workspace")).toBe(true);
    await context.close();
  });
});
