import { describe, expect, it } from "vitest";
import { screenshotPath } from "../browser/harness";
import { binary, ipc, required } from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";
import { openSignedInPage, signedInSuiteMissing, useSignedInServices } from "./signedIn";

// Through the real page of the browser shell: a fact added in User.md shows in the memory page's
// counts and profile facts below it without pressing Refresh.

if (!insideNetworkNamespace) {
  describeRunInNetworkNamespace("Memory facts through the browser shell", "tests/e2e/memoryFacts.test.ts", signedInSuiteMissing, required, { ORVEL_E2E_BINARY: binary });
} else {
  describe("Memory facts through the browser shell", () => {
    const services = useSignedInServices("memory-facts-e2e@example.test");

    it("shows an added fact in the counts and the fact list without Refresh", async () => {
      const { context, page, pageErrors, nav } = await openSignedInPage(services);
      try {
        await nav("Memory").click();
        const memory = page.locator(".memory-node-page");
        await memory.getByRole("button", { name: "List" }).click();
        const counts = (graph: any) => `${graph.counts.nodeCount} nodes, ${graph.counts.edgeCount} edges, ${graph.counts.eventCount} events`;
        const before = await ipc(services.core, "read_memory_node_graph");
        await memory.getByText(counts(before)).waitFor();

        await page.getByLabel("New fact key").fill("home_city");
        await page.getByLabel("New fact value").fill("Lisbon by the river");
        await page.getByRole("button", { name: "Add fact" }).click();
        await page.getByText("User.md fact saved: home_city.").waitFor();

        // What the core now holds is what the page shows.
        const after = await ipc(services.core, "read_memory_node_graph");
        const fact = after.nodes.find((node: any) => node.nodeId === "profile_fact:home_city");
        expect(fact, JSON.stringify(after.nodes.map((node: any) => node.nodeId))).toBeDefined();
        expect(after.nodes.length).toBe(before.nodes.length + 1);
        await memory.getByText(counts(after)).waitFor();
        const row = memory.locator('.fact-row[data-node-id="profile_fact:home_city"]');
        await row.waitFor();
        expect(await row.innerText()).toContain("Lisbon by the river");
        await page.screenshot({ path: screenshotPath("e2e-memory-fact-added.png"), fullPage: true });
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
