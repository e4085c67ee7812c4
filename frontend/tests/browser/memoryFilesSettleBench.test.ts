// Settle time of the Memory and Files screens on a nearly empty account beside a seasoned one
// (5,140 memory records, 208 documents), with the longest main-thread task, and on Memory the
// time from typing a search to its true count. Medians over the rounds. Goals: settled within
// 1.5 s, no task over 200 ms. The fake core answers at once; the core's own reads are benchmarked
// beside it (scripts/bench). It measures and prints, and runs only when asked:
//   ORVEL_SETTLE_BENCH=5 npx vitest run tests/browser/memoryFilesSettleBench.test.ts
import { describe, it } from "vitest";
import { launchChromium, openPage, signedInShellAnswer, signedInSnapshot, startStaticServer, type IpcAnswer } from "./harness";
import { readMemoryGraphView } from "../../src/memory/memoryDisplay";
import { answerMemoryQuery } from "../../src/preview/previewMemoryQuery";

const rounds = Number(process.env.ORVEL_SETTLE_BENCH ?? 0);
const types = ["task", "project", "agent", "document", "decision", "profile_fact", "event"];

function memoryNodes(count: number) {
  const start = Date.parse("2026-06-01T00:00:00Z");
  return readMemoryGraphView({
    nodes: Array.from({ length: count }, (_, index) => ({
      nodeId: `memory.${index}`, label: index % 9 === 4 ? `Garage shelf ${index}` : `Entity ${String(index).padStart(5, "0")}`, nodeType: types[index % 7],
      summary: `Record ${index} of the account.`, provenance: "seed", confidence: "medium", updatedAt: new Date(start - index * 60_000).toISOString(),
      suppressed: false, connectedItems: [], advancedMetadata: {},
    })),
  }).nodes;
}

function documents(count: number) {
  return Array.from({ length: count }, (_, index) => ({
    artifactId: `document.orvel.${String(index).padStart(4, "0")}`, ownerAccountRef: "account.12", kind: "document", title: `Note ${index}`,
    projectId: index % 3 ? "project.home" : null, tags: [], documentType: "note",
    blocks: Array.from({ length: 4 }, (_, block) => ({ blockId: `b${index}.${block}`, kind: "paragraph", text: "x".repeat(480), checked: false, attributes: {} })),
    provenance: { sourceKind: "user", sourceId: null, sourceMessageIds: [], metadata: {} }, authoringAgentId: null, localPath: null, blobId: null,
    contentHash: "a".repeat(64), revision: 1, tombstone: false, conflictState: "clean", createdAt: "2026-01-01T00:00:00.000Z",
    updatedAt: new Date(Date.parse("2026-06-01T00:00:00Z") - index * 60_000).toISOString(),
  }));
}

function filesAnswer(records: ReturnType<typeof documents>, page: { offset?: number; limit?: number } | undefined) {
  const offset = page?.offset ?? 0;
  const shown = page ? records.slice(offset, offset + (page.limit ?? 50)) : records;
  return { records: shown, conflicts: [], blobs: [], outbox: [], total: records.length, activeCount: records.length, deletedCount: 0, offset, nextOffset: offset + shown.length < records.length ? offset + shown.length : null };
}

const longTasks = `window.__longTasks = []; new PerformanceObserver((list) => { for (const entry of list.getEntries()) window.__longTasks.push(entry.duration); }).observe({ type: "longtask", buffered: true });`;

// The screen has settled at its last change of the document before a second without any; the
// time is since the navigation started.
const settledAt = `new Promise((done) => {
  let last = performance.now();
  const watch = new MutationObserver(() => (last = performance.now()));
  watch.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  const check = () => (performance.now() - last > 1000 || performance.now() > 20000 ? (watch.disconnect(), done(last)) : setTimeout(check, 50));
  check();
})`;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

describe.skipIf(rounds === 0)("Memory and Files settle times", () => {
  it("prints the medians", async () => {
    const server = await startStaticServer();
    const browser = await launchChromium();
    try {
      for (const [screen, sizes] of [["Memory", [10, 5140]], ["Files", [2, 208]]] as const) {
        for (const size of sizes) {
          const settle: number[] = [];
          const longest: number[] = [];
          const searched: number[] = [];
          for (let round = 0; round < rounds; round += 1) {
            const nodes = screen === "Memory" ? memoryNodes(size) : [];
            const records = screen === "Files" ? documents(size) : [];
            const graph = { nodes: nodes.slice(0, 500), edges: [], counts: { nodeCount: nodes.length, edgeCount: 0, eventCount: 0 }, latestInjectionTrace: null };
            const { context, page } = await openPage(browser, server.origin, {
              ipc: (command, args): IpcAnswer => {
                const shell = signedInShellAnswer(command, () => signedInSnapshot());
                if (shell) return shell;
                if (command === "read_memory_node_graph") return { value: graph };
                if (command === "query_memory_records") return { value: answerMemoryQuery(nodes, (args as { request?: unknown } | null)?.request) };
                if (command === "read_artifact_snapshot") return { value: filesAnswer(records, (args as { page?: { offset?: number; limit?: number } } | null)?.page) };
                if (command === "read_identity_documents") return { value: { quarn: { markdown: "", revision: 0 }, user: { markdown: "", facts: [] } } };
                return { value: null };
              },
              storage: { orvel_last_view: screen },
              initScript: longTasks,
            });
            await page.goto("/");
            await page.locator(screen === "Memory" ? ".memory-node-header" : ".files-explorer").waitFor();
            settle.push(Math.round((await page.evaluate(settledAt)) as number));
            if (screen === "Memory") {
              await page.getByRole("button", { name: "List" }).click();
              await page.evaluate(settledAt);
              const typed = Date.now();
              await page.getByLabel("Search ORVEL Node").pressSequentially("garage", { delay: 30 });
              const expected = nodes.filter((node) => node.label.toLowerCase().includes("garage")).length;
              await page.locator(".memory-node-header .muted", { hasText: `· ${expected} matching` }).waitFor();
              searched.push(Date.now() - typed);
            }
            longest.push(Math.max(0, ...(await page.evaluate(() => (window as any).__longTasks as number[]))));
            await context.close();
          }
          const search = searched.length ? `, typed search to its count ${median(searched)} ms` : "";
          console.log(`${screen}, ${size} items: settled in ${median(settle)} ms, longest task ${median(longest).toFixed(0)} ms${search} (median of ${rounds})`);
        }
      }
    } finally {
      await browser.close();
      await server.close();
    }
  });
});
