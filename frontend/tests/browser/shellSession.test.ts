import { describe, expect, it } from "vitest";
import { openPage, signedInShellAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();
const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";

// The browser shell's bridge fires these window events; the page answers with one line in
// place of every screen, and mounts the screens afresh once a new token was taken.
describe("the page's shell session", () => {
  it("shows one line while its token is refused and reads again under a new one", async () => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: (command) => signedInShellAnswer(command) ?? { error: `unknown command ${command}` },
      storage: { orvel_last_view: "Overview" },
    });
    await page.goto("/");
    const rail = page.getByRole("navigation", { name: "Primary navigation" });
    await rail.waitFor();
    const bootstraps = () => shell.calls.filter((call) => call.command === "bootstrap_workspace").length;
    expect(bootstraps()).toBe(1);

    await page.evaluate(() => window.dispatchEvent(new Event("orvel:session-refused")));
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    expect(await rail.count()).toBe(0);
    expect(await page.locator("body").innerText()).toBe(restartedLine);

    await page.evaluate(() => window.dispatchEvent(new Event("orvel:session-renewed")));
    await rail.waitFor();
    expect(await page.getByText(restartedLine).count()).toBe(0);
    await expect.poll(bootstraps).toBe(2);
    expect(errors).toEqual([]);
    await context.close();
  });
});
