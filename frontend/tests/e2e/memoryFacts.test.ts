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
        const counted = (count: number, one: string) => `${count} ${count === 1 ? one : `${one}s`}`;
        const counts = (graph: any) =>
          `${counted(graph.counts.nodeCount, "node")}, ${counted(graph.counts.edgeCount, "edge")}, ${counted(graph.counts.eventCount, "event")}`;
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
        await page.screenshot({ path: screenshotPath("e2e-memory-fact-added.jpg"), fullPage: true });
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });

  describe("Memory search through the browser shell", () => {
    const services = useSignedInServices("memory-search-e2e@example.test");

    it("searches every record in the core: a named entity, a word's true count and the next page", async () => {
      const { context, page, pageErrors, nav } = await openSignedInPage(services);
      try {
        await nav("Memory").click();
        const memory = page.locator(".memory-node-page");
        await memory.getByRole("button", { name: "List" }).click();
        // Thousands of records written through the core, a garage in one title in nine.
        const types = ["task", "project", "agent", "document", "decision", "fact", "event"];
        for (let start = 0; start < 2400; start += 8) {
          await Promise.all(
            Array.from({ length: 8 }, (_, offset) => {
              const index = start + offset;
              const title = index % 9 === 4 ? `Garage shelf ${index}` : `Entity ${String(index).padStart(5, "0")}`;
              return ipc(services.core, "write_memory_record", {
                mutation: {
                  memoryId: null, kind: "task", title, markdown: `Record ${index}.`, data: { type: types[index % types.length] }, fieldClassification: "standard",
                  tags: [], links: [], projectId: null, threadId: null, confidence: 0.7, freshUntil: null, assertionState: "active", correctionOf: null,
                  tombstone: false, expectedRevision: 0,
                },
              });
            }),
          );
        }
        // So many records just written are indexed in the background: a search meanwhile says so, then answers whole.
        const searchGarage = () => ipc(services.core, "query_memory_records", { request: { query: "garage", memoryClass: "all", limit: 0 } });
        let garage = await searchGarage();
        await expect
          .poll(async () => (garage = await searchGarage()).indexRebuilding, { timeout: 60_000, interval: 200 })
          .toBe(false);
        const garageTotal = Object.values(garage.classCounts as Record<string, number>).reduce((sum, count) => sum + count, 0);
        expect(garageTotal).toBe(267);
        const header = memory.locator(".memory-node-header .muted");
        const search = memory.getByLabel("Search ORVEL Node");
        await search.fill("Entity 00042");
        await expect.poll(() => header.innerText(), { timeout: 20_000 }).toMatch(/· 1 matching$/);
        await memory.locator(".memory-section", { hasText: "Entity 00042" }).waitFor();

        await search.fill("garage");
        await expect.poll(() => header.innerText()).toMatch(new RegExp(`· ${garageTotal} matching$`));
        const tasks = memory.locator(".memory-section[data-memory-class='tasks']");
        const total = Number(await tasks.locator(".memory-card-header .pill").innerText());
        expect(total).toBe(garage.classCounts.tasks);
        await expect.poll(() => tasks.locator("li").count()).toBe(8);
        await tasks.getByRole("button", { name: `+${total - 8} more matching records` }).click();
        await expect.poll(() => tasks.locator("li").count()).toBe(Math.min(total, 58));
        await page.screenshot({ path: screenshotPath("e2e-memory-search-garage.jpg"), fullPage: true });
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
