// Frame time of the memory nebula with 500 nodes and 500 edges on Chromium's software WebGL, per theme: median
// and 95th percentile of 110 animation frames after the first 10. Goal: a median under 50 ms.
// Run from frontend/ after the page tests' build (test-output/dist):
//   npx vite-node tests/browser/nebulaFrameBench.ts [rounds, default 3]
import { launchChromium, openPage, signedInSnapshot, startStaticServer } from "./harness";
import { answerMemoryQuery } from "../../src/preview/previewMemoryQuery";

const rounds = Number(process.argv[2] ?? 3);
const types = ["task", "project", "agent", "document", "decision", "profile_fact", "event"];
const nodes = Array.from({ length: 500 }, (_, index) => ({
  nodeId: `mem-${index}`, label: `Memory ${index}`, nodeType: types[index % types.length], summary: `Summary ${index}`, provenance: "bench",
  confidence: "0.8", updatedAt: new Date(Date.now() - index * 60_000).toISOString(), suppressed: false, connectedItems: index % 5 ? [] : ["x", "y"], advancedMetadata: {},
}));
const edges = Array.from({ length: 500 }, (_, index) => ({ edgeId: `edge-${index}`, fromNodeId: `mem-${index}`, toNodeId: `mem-${(index * 37 + 11) % 500}` }));
const graph = { nodes, edges, counts: { nodeCount: 500, edgeCount: 500, eventCount: 0 } };

function percentile(values: number[], fraction: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * fraction))];
}

const server = await startStaticServer();
const browser = await launchChromium({ softwareWebGl: true });
try {
  for (const [theme, storage] of [["orvel-dark", {}], ["orvel-light", { orvel_theme: "orvel-light" }]] as const) {
    const medians: number[] = [];
    const tails: number[] = [];
    for (let round = 0; round < rounds; round += 1) {
      const { context, page } = await openPage(browser, server.origin, {
        ipc: (command, args) => {
          if (command === "bootstrap_workspace") return { value: signedInSnapshot() };
          if (command === "read_memory_node_graph") return { value: graph };
          if (command === "query_memory_records") return { value: answerMemoryQuery(nodes, (args as { request?: unknown } | null)?.request) };
          if (command === "read_ombrel_messages_snapshot") return { value: { conversations: [] } };
          return { value: null };
        },
        storage: { orvel_last_view: "Memory", ...storage },
      });
      await page.goto("/");
      await page.locator(".nebula-canvas[data-rendered-nodes='500']").waitFor();
      const frames = await page.evaluate(
        () =>
          new Promise<number[]>((done) => {
            const times: number[] = [];
            let last = performance.now();
            const step = (now: number) => {
              times.push(now - last);
              last = now;
              if (times.length < 120) requestAnimationFrame(step);
              else done(times.slice(10));
            };
            requestAnimationFrame(step);
          }),
      );
      medians.push(percentile(frames, 0.5));
      tails.push(percentile(frames, 0.95));
      await context.close();
    }
    console.log(`nebula ${theme}: frame median ${percentile(medians, 0.5).toFixed(1)} ms, p95 ${percentile(tails, 0.5).toFixed(1)} ms over ${rounds} rounds`);
  }
} finally {
  await browser.close();
  await server.close();
}
