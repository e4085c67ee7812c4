import { describe, expect, it } from "vitest";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { testDist } from "./globalSetup";
import { openPage, signedInShellAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();
const mainChunkLimit = 690 * 1024;

describe("lazily loaded screens", () => {
  it("keeps the main chunk within its budget and the Messages and Ombrel screens out of it", () => {
    const html = readFileSync(join(testDist, "index.html"), "utf8");
    const main = /<script type="module" crossorigin src="\/(assets\/index-[^"]+\.js)"/.exec(html)?.[1];
    expect(main).toBeDefined();
    expect(statSync(join(testDist, main!)).size).toBeLessThanOrEqual(mainChunkLimit);
    const assets = readdirSync(join(testDist, "assets"));
    for (const screen of ["MessagesDomain", "SyncView", "FilesScreen", "AutomationsScreen"]) {
      const chunk = assets.find((name) => name.startsWith(`${screen}-`) && name.endsWith(".js"));
      expect(chunk, screen).toBeDefined();
      expect(html.includes(chunk!), `${screen} is preloaded by the page`).toBe(false);
    }
  });

  // Every screen's chunk is fetched once the page is up, so that a screen opens while the app
  // is away; it stays a chunk of its own, asked for once, and its route opens from it.
  it("fetches the Ombrel page's chunk apart from the main one, once, and opens the route from it", async () => {
    const ipc = (command: string) => signedInShellAnswer(command) ?? { value: {} };
    const { context, page } = await openPage(suite.browser, suite.server.origin, { ipc, storage: { orvel_last_view: "Home" } });
    const requested: string[] = [];
    page.on("request", (request) => requested.push(new URL(request.url()).pathname));
    await page.goto("/");
    await page.locator(".topbar h1", { hasText: "Overview" }).waitFor();
    await page.locator('[data-nav-key="Sync"]').click();
    await page.locator("#ombrel-agent-pairing").waitFor();
    expect(requested.filter((path) => /\/SyncView-[^/]+\.js$/.test(path))).toHaveLength(1);
    expect(requested.filter((path) => /\/index-[^/]+\.js$/.test(path))).toHaveLength(1);
    await context.close();
  });
});
