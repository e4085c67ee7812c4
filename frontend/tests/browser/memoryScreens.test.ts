import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium, openPage, pageSettled, pageSizes, screenshotPath, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";
import { filterMemoryNodes, readMemoryGraphView } from "../../src/memory/memoryDisplay";
import { answerMemoryQuery } from "../../src/preview/previewMemoryQuery";

const suite = staticPageSuite();

// Without WebGL 2 the graph shell draws its own 2D canvas.
const noWebGl = `HTMLCanvasElement.prototype.getContext = ((original) => function (kind, ...rest) {
  return kind === "webgl2" || kind === "webgl" ? null : original.call(this, kind, ...rest);
})(HTMLCanvasElement.prototype.getContext);`;

const recent = new Date(Date.now() - 2 * 86_400_000).toISOString();

export function memorySnapshot(overrides: Record<string, unknown> = {}) {
  return {
    nodes: [
      {
        nodeId: "profile_fact:preferred_name", label: "Preferred name", nodeType: "profile_fact", summary: "Ada prefers to be called Ada; password=hunter2, ok",
        provenance: "Quarn conversation", confidence: "0.99", updatedAt: recent, suppressed: false, connectedItems: ["agent:quarn"],
        advancedMetadata: { key: "preferred_name", sourceConversationId: "conv-1", sourceMessageId: "msg-4", sourceMessages: ["conversation:conv-1:message:msg-4"] },
      },
      {
        nodeId: "profile_fact:review_style", label: "Review style", nodeType: "profile_fact", summary: "Wants exact proof.", provenance: "Quarn", confidence: "0.8",
        updatedAt: recent, suppressed: true, connectedItems: [], advancedMetadata: { contradictions: ["Asked once for no proof."] },
      },
      { nodeId: "mem-project", label: "ORVEL OS desktop", nodeType: "project", summary: "The Debian build.", provenance: "workspace", confidence: "0.9", updatedAt: recent, suppressed: false, connectedItems: [], advancedMetadata: {} },
      { nodeId: "mem-task", label: "Release checklist", nodeType: "task", summary: "Hashes and receipts.", provenance: "workspace", confidence: "0.7", updatedAt: recent, suppressed: false, connectedItems: [], advancedMetadata: {} },
    ],
    edges: [{ edgeId: "e1", fromNodeId: "mem-project", toNodeId: "mem-task" }],
    counts: { nodeCount: 4, edgeCount: 1, eventCount: 6, embeddingCount: 4, pendingCognitionCount: 2, suppressedFactCount: 1 },
    latestInjectionTrace: {
      injectedIntoNativePrompt: true, currentRequestLabel: "Plan the release", selectedFactIds: ["profile_fact:preferred_name"], selectedFactKeys: ["preferred_name"],
      selectedReasons: ["identity"], rejectedCandidateIds: ["profile_fact:review_style"], rejectionReasons: ["suppressed"], providerComputeStatus: "", selectorVersion: "v2", finalCardCharCount: 182,
    },
    ...overrides,
  };
}

type Handler = (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;

// The core's search, answered over the nodes of the graph the same fake core gives.
async function searchOf(graph: Handler, args: Record<string, unknown> | null): Promise<IpcAnswer> {
  const answer = await graph(null);
  if ("error" in answer) return answer;
  return { value: answerMemoryQuery(readMemoryGraphView((answer as { value: unknown }).value).nodes, args?.request) };
}

function core(overrides: Record<string, Handler> = {}) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args);
    if (command === "query_memory_records") return searchOf(overrides.read_memory_node_graph ?? (() => ({ value: memorySnapshot() })), args);
    switch (command) {
      case "bootstrap_workspace":
        return { value: signedInSnapshot() };
      case "read_ombrel_messages_snapshot":
        return { value: { conversations: [] } };
      case "read_memory_node_graph":
        return { value: memorySnapshot() };
      // The identity documents panel above the memory page reads these each time the route shows.
      case "read_identity_documents":
        return { value: { quarn: { markdown: "", revision: 0 }, user: { markdown: "", facts: [] } } };
      case "event:listen":
      case "apply_window_chrome":
      case "hide_dashboard_webview":
        return { value: null };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

async function openMemory(options: { ipc: ReturnType<typeof core>; storage?: Record<string, string>; initScript?: string }) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc: options.ipc, storage: { orvel_last_view: "Memory", ...(options.storage ?? {}) }, initScript: options.initScript ?? noWebGl });
  await opened.page.goto("/");
  return opened;
}

const mainText = (page: Page) => page.locator("main").innerText();

describe("Memory page", () => {
  it("shows loading, data, empty and error states in both themes", async () => {
    for (const [theme, storage] of themes) {
      let release: () => void = () => undefined;
      const held = new Promise<void>((done) => (release = done));
      const { context, page, errors } = await openMemory({
        storage,
        ipc: core({ read_memory_node_graph: async () => (await held, { value: memorySnapshot() }) }),
      });
      await page.getByText("Opening local ORVEL Node").waitFor();
      await page.screenshot({ path: screenshotPath(`memory-loading-${theme}.jpg`), animations: "disabled" });
      release();
      await page.getByText("4 nodes, 1 edge, 6 events").waitFor();
      await page.locator(".memory-graph-shell[data-renderer='2d']").waitFor();
      await page.screenshot({ path: screenshotPath(`memory-graph-2d-${theme}.jpg`), animations: "disabled" });
      await page.getByRole("button", { name: "List" }).click();
      await page.getByText("Plan the release").waitFor();
      const text = await mainText(page);
      for (const expected of ["Injected", "Plan the release", "Preferred name", "identity", "Review style", "suppressed", "local selector · v2 · 182 chars", "Ready", "pending passes"]) {
        expect(text).toContain(expected);
      }
      expect(text).not.toContain("hunter2");
      await page.screenshot({ path: screenshotPath(`memory-list-${theme}.jpg`), animations: "disabled", fullPage: true });
      expect(errors).toEqual([]);
      await context.close();
    }

    const empty = await openMemory({ ipc: core({ read_memory_node_graph: () => ({ value: { nodes: [], edges: [], counts: {}, latestInjectionTrace: null } }) }) });
    await empty.page.getByRole("button", { name: "List" }).click();
    for (const text of ["No injection trace yet", "No matching profile facts", "No matching sections", "0 nodes, 0 edges, 0 events"]) await empty.page.getByText(text).first().waitFor();
    await empty.page.screenshot({ path: screenshotPath("memory-empty-orvel-dark.jpg"), animations: "disabled" });
    await empty.context.close();

    const failing = await openMemory({ ipc: core({ read_memory_node_graph: () => ({ error: "Memory session is locked; password=abc123" }) }) });
    await failing.page.getByRole("alert").waitFor();
    await expect(failing.page.getByRole("alert").innerText()).resolves.toContain("Memory session is locked; password=[REDACTED]");
    await expect(mainText(failing.page)).resolves.toContain("Loading local Node counts");
    await failing.page.screenshot({ path: screenshotPath("memory-error-orvel-dark.jpg"), animations: "disabled" });
    await failing.context.close();
  });

  it("suppresses a fact, opens its source message and searches to nothing", async () => {
    let suppressed = false;
    const { context, page, shell } = await openMemory({
      ipc: core({
        read_memory_node_graph: () => {
          const now = memorySnapshot();
          (now.nodes[0] as { suppressed: boolean }).suppressed = suppressed;
          return { value: now };
        },
        suppress_memory_profile_fact: () => {
          suppressed = true;
          const next = memorySnapshot();
          (next.nodes[0] as { suppressed: boolean }).suppressed = true;
          return { value: next };
        },
      }),
    });
    await page.getByRole("button", { name: "List" }).click();
    await page.locator(".fact-row[data-node-id='profile_fact:preferred_name'] .fact-row-head").click();
    await page.getByRole("button", { name: "Suppress fact" }).click();
    await page.getByText("Suppressed Preferred name.").waitFor();
    expect(suppressed).toBe(true);
    expect(shell.calls.find((call) => call.command === "suppress_memory_profile_fact")?.args).toEqual({ request: { key: "preferred_name", reason: "user_suppressed" } });
    await expect(page.getByRole("button", { name: "Restore fact" }).count()).resolves.toBe(1);
    // One button for the message named twice in the metadata.
    await expect(page.getByRole("button", { name: "Open source message" }).count()).resolves.toBe(1);

    await page.getByLabel("Search ORVEL Node").fill("no such memory");
    await page.getByText("No matching sections").waitFor();
    await expect(mainText(page)).resolves.toContain("0 matching");
    await page.getByLabel("Search ORVEL Node").fill("");

    await page.locator(".fact-row[data-node-id='profile_fact:preferred_name'] .fact-row-head").click();
    await page.locator(".fact-row[data-node-id='profile_fact:preferred_name'] .fact-row-head").click();
    await page.getByRole("button", { name: "Open source message" }).click();
    await page.getByText("Opening the source message from ORVEL Node.").waitFor();
    expect(new URL(page.url()).hash).toBe("#messages/conv-1/msg-4");
    await context.close();
  });

  it("reads the graph again after a fact is added above it, without Refresh", async () => {
    let graph: any = memorySnapshot();
    const facts: { key: string; value: string; source: string; confidence: number; revision: number }[] = [];
    const { context, page, shell } = await openMemory({
      ipc: core({
        read_memory_node_graph: () => ({ value: graph }),
        read_identity_documents: () => ({ value: { quarn: { markdown: "", revision: 0 }, user: { markdown: "", facts } } }),
        write_user_profile_fact: (args) => {
          const { key, value } = args?.mutation as { key: string; value: string };
          facts.push({ key, value, source: "desktop", confidence: 1, revision: 1 });
          const node = { ...graph.nodes[0], nodeId: `profile_fact:${key}`, label: "Home city", summary: value, suppressed: false, advancedMetadata: { key } };
          graph = { ...graph, nodes: [...graph.nodes, node], counts: { ...graph.counts, nodeCount: graph.counts.nodeCount + 1 } };
          return { value: { markdown: `# User\n- ${key}: ${value}`, facts } };
        },
      }),
    });
    await page.getByRole("button", { name: "List" }).click();
    await page.getByText("4 nodes, 1 edge, 6 events").waitFor();
    const reads = () => shell.calls.filter((call) => call.command === "read_memory_node_graph").length;
    const before = reads();
    await page.getByLabel("New fact key").fill("home_city");
    await page.getByLabel("New fact value").fill("Lisbon");
    await page.getByRole("button", { name: "Add fact" }).click();
    await page.getByText("5 nodes, 1 edge, 6 events").waitFor();
    const factsCard = page.locator(".memory-node-page").getByText("Home city").first();
    await factsCard.waitFor();
    expect(await page.locator(".memory-node-page").innerText()).toContain("Lisbon");
    expect(reads()).toBe(before + 1);
    expect(await page.getByLabel("New fact key").inputValue()).toBe("");
    await context.close();
  });

  it("ends a cancelled export quietly and reports an import", async () => {
    const { context, page, shell } = await openMemory({
      ipc: core({
        "dialog:save": () => ({ value: null }),
        "dialog:open": () => ({ value: "/tmp/backup.json" }),
        import_memory_node_backup: () => ({ value: { nodesAdded: 2, nodesUpdated: 1, nodesSkipped: 3, edgesAdded: 1, edgesUpdated: 0, sensitiveSkippedCount: 1 } }),
      }),
    });
    await page.getByText("4 nodes, 1 edge, 6 events").waitFor();
    await page.getByRole("button", { name: "Export", exact: true }).click();
    await expect.poll(() => shell.calls.some((call) => call.command === "dialog:save")).toBe(true);
    const save = shell.calls.find((call) => call.command === "dialog:save")!.args as { options: { title: string; defaultPath: string; filters: unknown } };
    expect(save.options.title).toBe("Export ORVEL Node backup");
    expect(save.options.defaultPath).toMatch(/^orvel-node-backup-\d{4}-\d{2}-\d{2}\.json$/);
    expect(save.options.filters).toEqual([{ name: "ORVEL Node JSON", extensions: ["json"] }]);
    await expect(page.getByRole("button", { name: "Export", exact: true }).isEnabled()).resolves.toBe(true);
    await expect(page.locator(".notice-strip").count()).resolves.toBe(0);
    expect(shell.calls.some((call) => call.command === "export_memory_node_backup")).toBe(false);

    await page.getByRole("button", { name: "Import" }).click();
    await page.getByText("Merged backup: 2 nodes added, 1 updated, 3 kept; 1 edge added, 0 updated, 1 sensitive records skipped.").waitFor();
    expect(shell.calls.find((call) => call.command === "import_memory_node_backup")?.args).toEqual({ path: "/tmp/backup.json" });
    await expect.poll(() => shell.calls.filter((call) => call.command === "read_memory_node_graph").length).toBe(2);
    await context.close();
  });

  it("selects a node on the 2D canvas, zooms with the wheel and opens it in the list", async () => {
    const { context, page, shell } = await openMemory({ ipc: core() });
    const canvas = page.locator("canvas.memory-graph-canvas");
    await canvas.waitFor();
    await pageSettled(page, shell);
    const painted = await canvas.evaluate((element: HTMLCanvasElement) => {
      const data = element.getContext("2d")!.getImageData(0, 0, element.width, element.height).data;
      let lit = 0;
      for (let index = 0; index < data.length; index += 4) if (data[index] + data[index + 1] + data[index + 2] > 60) lit += 1;
      return lit;
    });
    expect(painted).toBeGreaterThan(1000);
    // The identity documents sit above the graph, so it may start below the fold.
    await canvas.scrollIntoViewIfNeeded();
    await pageSettled(page, shell);
    const box = (await canvas.boundingBox())!;
    // The core sits at (0.5 W, 0.43 H).
    await page.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.43);
    await page.getByRole("complementary", { name: "ORVEL Node details" }).waitFor();
    await expect(page.locator(".node-detail-body").innerText()).resolves.toContain("Local, account-bound semantic memory for ORVEL OS.");
    await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.2);
    await page.mouse.wheel(0, -300);
    await page.getByRole("button", { name: "Open in List" }).click();
    await page.getByText("Opened Memory: ORVEL Node").waitFor();
    await page.getByText("Injection trace").waitFor();
    await context.close();
  });
});

// A seasoned account: 5,140 records, of which 559 have a garage in their title, and far more than one read of the graph holds.
function seasonedMemory() {
  const types = ["task", "project", "agent", "document", "decision", "profile_fact", "event"];
  const start = Date.parse("2026-06-01T00:00:00Z");
  const nodes = Array.from({ length: 5140 }, (_, index) => {
    const garage = index % 9 === 4 && index < 5031;
    const label = garage ? `Garage shelf ${index}` : `Entity ${String(index).padStart(5, "0")}`;
    const nodeType = types[index % types.length];
    return {
      nodeId: nodeType === "profile_fact" ? `profile_fact:entity_${index}` : `memory.${index}`, label, nodeType, summary: `Record ${index} of the seasoned account.`,
      provenance: "seed", confidence: "medium", updatedAt: new Date(start - index * 60_000).toISOString(), suppressed: false, connectedItems: [], advancedMetadata: {},
    };
  });
  const snapshot = memorySnapshot({ nodes: nodes.slice(0, 500), edges: [], counts: { nodeCount: 5140, edgeCount: 0, eventCount: 0, embeddingCount: 0, pendingCognitionCount: 0, suppressedFactCount: 0 } });
  return { nodes, snapshot };
}

describe("Memory list layout", () => {
  it.each(pageSizes)("keeps every card of the main column inside it, clear of the side column, at $width x $height", async (viewport) => {
    const { nodes, snapshot } = seasonedMemory();
    const { context, page } = await openPage(suite.browser, suite.server.origin, {
      ipc: core({ read_memory_node_graph: () => ({ value: snapshot }), query_memory_records: (args) => ({ value: answerMemoryQuery(readMemoryGraphView({ nodes }).nodes, args?.request) }) }),
      storage: { orvel_last_view: "Memory" },
      initScript: noWebGl,
      viewport,
    });
    await page.goto("/");
    await page.getByRole("button", { name: "List" }).click();
    await page.locator(".memory-list-side .memory-section").first().waitFor();
    await page.locator(".engine-cells").waitFor();
    await pageSettled(page);
    const laid = await page.evaluate(() => {
      const main = document.querySelector(".memory-list-main")!.getBoundingClientRect();
      const side = document.querySelector(".memory-list-side")!.getBoundingClientRect();
      const past = Array.from(document.querySelectorAll<HTMLElement>(".memory-list-main *"))
        .filter((element) => element.checkVisibility() && element.getBoundingClientRect().right > main.right + 0.5)
        .map((element) => `${element.tagName.toLowerCase()}.${element.className} ends ${Math.round(element.getBoundingClientRect().right - main.right)} px past the column`);
      return { past, sideBeside: side.top < main.bottom && side.left < main.right + 0.5 ? `the side column starts ${Math.round(main.right - side.left)} px inside the main one` : "" };
    });
    expect(laid.past).toEqual([]);
    expect(laid.sideBeside).toBe("");
    if (viewport.width === 1024 || viewport.width === 1440) await page.screenshot({ path: screenshotPath(`memory-list-layout-${viewport.width}.jpg`), animations: "disabled" });
    await context.close();
  });
});

describe("Memory page on a seasoned account", () => {
  it("draws the graph's own nodes while nothing narrows it, asking the search for the counts alone", async () => {
    const { nodes, snapshot } = seasonedMemory();
    const ipc = core({
      read_memory_node_graph: () => ({ value: snapshot }),
      query_memory_records: (args) => ({ value: answerMemoryQuery(readMemoryGraphView({ nodes }).nodes, args?.request) }),
    });
    const { context, page, shell, errors } = await openMemory({ ipc });
    const header = page.locator(".memory-node-header .muted");
    const hud = page.locator(".memory-graph-hud");
    const requests = () =>
      shell.calls.filter((call) => call.command === "query_memory_records").map((call) => (call.args as { request: Record<string, unknown> }).request);
    await expect.poll(() => header.innerText()).toBe("5140 nodes, 0 edges, 0 events · 5140 matching");
    // 22 of the snapshot's nodes drawn, every other record of the account in the aggregate.
    await expect.poll(() => hud.innerText()).toContain("5118 nodes aggregated in 2D fallback");
    expect(requests().every((request) => request.limit === 0)).toBe(true);

    // A search, or a class, draws the core's matches.
    await page.getByLabel("Search ORVEL Node").fill("Entity 00042");
    await expect.poll(() => header.innerText()).toBe("5140 nodes, 0 edges, 0 events · 1 matching");
    await expect.poll(() => hud.innerText()).not.toContain("aggregated");
    expect(requests().at(-1)).toMatchObject({ query: "Entity 00042", memoryClass: "all", limit: 500 });
    await page.getByLabel("Search ORVEL Node").fill("");
    await page.getByRole("button", { name: "Tasks", exact: true }).click();
    const tasks = nodes.filter((node) => node.nodeType === "task").length;
    await expect.poll(() => header.innerText()).toBe(`5140 nodes, 0 edges, 0 events · ${tasks} matching`);
    await expect.poll(() => hud.innerText()).toContain(`${tasks - 22} nodes aggregated in 2D fallback`);
    expect(requests().at(-1)).toMatchObject({ query: "", memoryClass: "tasks", limit: 500 });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("asks the core for every match, counts truly and opens the rest a page at a time", async () => {
    const { nodes, snapshot } = seasonedMemory();
    const garageTotal = nodes.filter((node) => node.label.toLowerCase().includes("garage")).length;
    expect(garageTotal).toBe(559);
    const ipc = core({
      read_memory_node_graph: () => ({ value: snapshot }),
      query_memory_records: (args) => ({ value: answerMemoryQuery(readMemoryGraphView({ nodes }).nodes, args?.request) }),
    });
    const { context, page, shell, errors } = await openMemory({ ipc });
    const header = page.locator(".memory-node-header .muted");
    await expect.poll(() => header.innerText()).toBe("5140 nodes, 0 edges, 0 events · 5140 matching");
    await page.getByRole("button", { name: "List" }).click();

    const search = page.getByLabel("Search ORVEL Node");
    const queries = () => shell.calls.filter((call) => call.command === "query_memory_records").map((call) => (call.args as { request: { query: string } }).request.query);
    await search.pressSequentially("Entity 00042", { delay: 20 });
    await expect.poll(() => header.innerText()).toBe("5140 nodes, 0 edges, 0 events · 1 matching");
    // Typing asks once the keys pause, not once a key.
    expect(queries().filter((query) => query.startsWith("Entity")).length).toBeLessThan(4);
    await expect(page.locator(".memory-section").innerText()).resolves.toContain("Entity 00042");

    await search.fill("garage");
    await expect.poll(() => header.innerText()).toBe(`5140 nodes, 0 edges, 0 events · ${garageTotal} matching`);
    const pills = await page.locator(".memory-section .memory-card-header .pill").allInnerTexts();
    expect(pills.map(Number).reduce((sum, count) => sum + count, 0)).toBe(garageTotal);

    // The class with the most garages opens 50 more with each press, by keyboard too.
    const tasks = page.locator(".memory-section[data-memory-class='tasks']");
    const total = Number(await tasks.locator(".pill").innerText());
    await expect.poll(() => tasks.locator("li").count()).toBe(8);
    const more = tasks.getByRole("button", { name: /more matching records/ });
    await expect(more.innerText()).resolves.toBe(`+${total - 8} more matching records`);
    await more.focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => tasks.locator("li").count()).toBe(58);
    await expect(more.innerText()).resolves.toBe(`+${total - 58} more matching records`);
    const shown = await tasks.locator("li strong").allInnerTexts();
    expect(new Set(shown).size).toBe(58);
    expect(shown.every((label) => label.startsWith("Garage shelf"))).toBe(true);

    // The facts card counts and opens every matching fact, not those of one read of the graph.
    const factsTotal = nodes.filter((node) => node.nodeType === "profile_fact" && node.label.toLowerCase().includes("garage")).length;
    await expect.poll(() => page.locator(".fact-rows > li").count()).toBe(Math.min(50, factsTotal));
    await page.locator(".memory-card", { hasText: "Profile facts" }).getByRole("button", { name: /more matching records/ }).click();
    await expect.poll(() => page.locator(".fact-rows > li").count()).toBe(factsTotal);
    expect(errors).toEqual([]);

    for (const viewport of [{ width: 1920, height: 1080 }, { width: 1440, height: 900 }, { width: 1280, height: 800 }, { width: 1024, height: 700 }]) {
      await page.setViewportSize(viewport);
      await more.evaluate((button) => button.scrollIntoView({ block: "center" }));
      const box = (await more.boundingBox())!;
      expect(box.width).toBeGreaterThan(120);
      expect(box.x + box.width).toBeLessThanOrEqual(viewport.width);
      // Nothing covers it: its middle and its corners are the button or what it sits on.
      const onTop = await more.evaluate((button) => {
        const rect = button.getBoundingClientRect();
        const points = [
          [rect.left + rect.width / 2, rect.top + rect.height / 2],
          [rect.left + 4, rect.top + 4],
          [rect.right - 4, rect.top + 4],
          [rect.left + 4, rect.bottom - 4],
          [rect.right - 4, rect.bottom - 4],
        ];
        // A rounded corner shows what the button sits on; anything else there covers it.
        const covering = points.map(([x, y]) => document.elementFromPoint(x, y)).filter((hit) => !hit || !(button.contains(hit) || hit.contains(button)));
        return covering.map((hit) => `${hit?.tagName}.${hit?.className}`).join(" | ");
      });
      expect(onTop, `${viewport.width}x${viewport.height}`).toBe("");
      await page.screenshot({ path: screenshotPath(`memory-seasoned-list-${viewport.width}.jpg`), animations: "disabled" });
    }
    await page.getByRole("button", { name: "Graph" }).click();
    await expect.poll(() => header.innerText()).toBe(`5140 nodes, 0 edges, 0 events · ${garageTotal} matching`);
    await page.locator(".memory-graph-shell[data-renderer='2d']").waitFor();
    // The graph places 22 of the matches and counts the rest, all of them.
    await page.getByText(`${garageTotal - 22} nodes aggregated in 2D fallback`).waitFor();
    await page.screenshot({ path: screenshotPath("memory-seasoned-graph-1024.jpg"), animations: "disabled" });
    await context.close();
  });
});

describe("Memory page before and between the core's answers", () => {
  it("draws the graph's nodes and says it is loading until the search answers, and a failed search claims no empty result", async () => {
    const { nodes, snapshot } = seasonedMemory();
    let release: () => void = () => undefined;
    const held = new Promise<void>((done) => (release = done));
    const { context, page } = await openMemory({
      ipc: core({
        read_memory_node_graph: () => ({ value: snapshot }),
        query_memory_records: async (args) => (await held, { value: answerMemoryQuery(readMemoryGraphView({ nodes }).nodes, args?.request) }),
      }),
    });
    const header = page.locator(".memory-node-header .muted");
    // The snapshot's nodes are drawn at once, every other record counted in the aggregate.
    await expect.poll(() => page.locator(".memory-graph-hud").innerText()).toContain("5118 nodes aggregated in 2D fallback");
    await page.getByRole("button", { name: "List" }).click();
    await page.getByText("Opening local ORVEL Node").waitFor();
    await page.getByLabel("Search ORVEL Node").fill("garage");
    await expect.poll(() => header.innerText()).toBe("5140 nodes, 0 edges, 0 events");
    for (const empty of ["No matching profile facts", "No matching sections"]) expect(await mainText(page)).not.toContain(empty);
    release();
    await expect.poll(() => header.innerText()).toBe("5140 nodes, 0 edges, 0 events · 559 matching");
    await page.locator(".memory-section[data-memory-class='tasks']").waitFor();
    await context.close();

    for (const mode of ["List", "Graph"]) {
      const failing = await openMemory({
        ipc: core({ query_memory_records: () => ({ error: "Memory search is unavailable" }) }),
        storage: {},
      });
      if (mode === "List") await failing.page.getByRole("button", { name: "List" }).click();
      await failing.page.getByLabel("Search ORVEL Node").fill("release");
      const asked = () => failing.shell.calls.some((call) => (call.args as { request?: { query?: string } } | null)?.request?.query === "release");
      await expect.poll(asked).toBe(true);
      await pageSettled(failing.page, failing.shell);
      await expect(failing.page.getByRole("alert").innerText()).resolves.toContain("Memory search is unavailable");
      const text = await mainText(failing.page);
      for (const claim of ["No matching profile facts", "No matching sections", "0 matching", "Opening local ORVEL Node"]) expect(text, mode).not.toContain(claim);
      await failing.context.close();
    }

    // A search that fails after a good one: the failure shows, and the good one's results and
    // count are not shown under the new query.
    for (const mode of ["List", "Graph"]) {
      const after = await openMemory({
        ipc: core({
          read_memory_node_graph: () => ({ value: snapshot }),
          query_memory_records: (args) => {
            const request = args?.request as { query?: string } | undefined;
            return request?.query === "release" ? { error: "Memory search is unavailable" } : { value: answerMemoryQuery(readMemoryGraphView({ nodes }).nodes, request) };
          },
        }),
      });
      if (mode === "List") await after.page.getByRole("button", { name: "List" }).click();
      const search = after.page.getByLabel("Search ORVEL Node");
      await search.fill("garage");
      await expect.poll(() => after.page.locator(".memory-node-header .muted").innerText()).toContain("559 matching");
      await search.fill("release");
      await expect.poll(() => after.page.getByRole("alert").innerText()).toContain("Memory search is unavailable");
      await pageSettled(after.page, after.shell);
      expect(await after.page.locator(".memory-node-header .muted").innerText(), mode).not.toContain("matching");
      if (mode === "List") expect(await after.page.locator(".memory-section li").count(), mode).toBe(0);
      else expect(await mainText(after.page), mode).not.toContain("559");
      await after.context.close();
    }
  });

  it("shows no row, node or count of the last search under a new one until the new one answers, in the list and the graph", async () => {
    const { nodes, snapshot } = seasonedMemory();
    for (const mode of ["List", "Graph"] as const) {
      let release = () => {};
      const held = new Promise<void>((done) => (release = done));
      const { context, page, errors } = await openMemory({
        ipc: core({
          read_memory_node_graph: () => ({ value: snapshot }),
          query_memory_records: async (args) => {
            const request = args?.request as { query?: string } | undefined;
            if (request?.query === "Entity 00042") await held;
            return { value: answerMemoryQuery(readMemoryGraphView({ nodes }).nodes, request) };
          },
        }),
      });
      if (mode === "List") await page.getByRole("button", { name: "List" }).click();
      const header = page.locator(".memory-node-header .muted");
      const search = page.getByLabel("Search ORVEL Node");
      await search.fill("garage");
      await expect.poll(() => header.innerText()).toContain("559 matching");
      if (mode === "List") await expect(page.locator(".memory-section").first().innerText()).resolves.toContain("Garage shelf");
      else await expect.poll(() => page.locator(".memory-graph-hud").innerText()).toContain("Search: garage");
      await search.fill("Entity 00042");
      // The new search is on its way: neither the garage rows or nodes nor their count stand under it.
      if (mode === "List") {
        await expect.poll(() => page.locator(".memory-section li").count()).toBe(0);
        expect(await page.getByText(/Garage shelf/).count()).toBe(0);
      } else {
        await page.getByText("Opening local ORVEL Node").waitFor();
        expect(await page.locator(".memory-graph-shell").count()).toBe(0);
      }
      expect(await header.innerText(), mode).not.toContain("matching");
      release();
      await expect.poll(() => header.innerText()).toContain("1 matching");
      if (mode === "List") await expect(page.locator(".memory-section").first().innerText()).resolves.toContain("Entity 00042");
      else await expect.poll(() => page.locator(".memory-graph-hud").innerText()).toContain("Search: Entity 00042");
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("pages on from the last record shown when one is written between two pages, neither twice nor skipping one", async () => {
    const { nodes, snapshot } = seasonedMemory();
    const ipc = core({
      read_memory_node_graph: () => ({ value: snapshot }),
      query_memory_records: (args) => ({ value: answerMemoryQuery(readMemoryGraphView({ nodes }).nodes, args?.request) }),
    });
    const { context, page } = await openMemory({ ipc });
    await page.getByRole("button", { name: "List" }).click();
    await page.getByLabel("Search ORVEL Node").fill("garage");
    await expect.poll(() => page.locator(".memory-node-header .muted").innerText()).toContain("559 matching");
    const tasks = page.locator(".memory-section[data-memory-class='tasks']");
    await expect.poll(() => tasks.locator("li").count()).toBe(8);
    const order = filterMemoryNodes(readMemoryGraphView({ nodes }).nodes, "tasks", "garage").map((node) => node.label);
    expect(await tasks.locator("li strong").allInnerTexts()).toEqual(order.slice(0, 8));

    // The core writes a newer matching task: every record moves one place down.
    nodes.unshift({ ...nodes[49], nodeId: "memory.written", label: "Garage shelf written", updatedAt: "2026-06-02T00:00:00.000Z" });
    const more = tasks.getByRole("button", { name: /more matching records/ });
    await more.click();
    await expect.poll(() => tasks.locator("li").count()).toBe(57);
    expect(await tasks.locator("li strong").allInnerTexts()).toEqual(order.slice(0, 57));
    await expect(tasks.locator(".pill").innerText()).resolves.toBe(String(order.length + 1));
    await more.click();
    // The last page ends the section: the written record stands above the first page, for a refresh.
    await expect.poll(() => tasks.locator("li").count()).toBe(order.length);
    expect(await tasks.locator("li strong").allInnerTexts()).toEqual(order);
    await expect(more.count()).resolves.toBe(0);
    await context.close();
  });
});

describe("memory nebula canvas", () => {
  let webglBrowser: Browser;
  beforeAll(async () => {
    webglBrowser = await launchChromium({ softwareWebGl: true });
  });
  afterAll(async () => {
    await webglBrowser?.close();
  });

  it("renders 500 nodes and 500 edges in the WebGL canvas", async () => {
    const types = ["task", "project", "agent", "document", "decision", "profile_fact", "event"];
    const nodes = Array.from({ length: 500 }, (_, index) => ({
      nodeId: `mem-${index}`, label: `Memory ${index}`, nodeType: types[index % types.length], summary: `Summary ${index}`, provenance: "bench",
      confidence: "0.8", updatedAt: new Date(Date.now() - index * 60_000).toISOString(), suppressed: false, connectedItems: index % 5 ? [] : ["x", "y"], advancedMetadata: {},
    }));
    const edges = Array.from({ length: 500 }, (_, index) => ({ edgeId: `edge-${index}`, fromNodeId: `mem-${index}`, toNodeId: `mem-${(index * 37 + 11) % 500}` }));
    for (const [theme, storage] of themes) {
      const { context, page, errors } = await openPage(webglBrowser, suite.server.origin, {
        ipc: core({ read_memory_node_graph: () => ({ value: memorySnapshot({ nodes, edges, counts: { nodeCount: 500, edgeCount: 500, eventCount: 0 } }) }) }),
        storage: { orvel_last_view: "Memory", ...storage },
      });
      await page.goto("/");
      await page.locator(".memory-graph-shell[data-renderer='webgl']").waitFor();
      await page.locator(".nebula-canvas[data-rendered-nodes='500']").waitFor();
      const sceneEdges = Number(await page.locator(".nebula-canvas").getAttribute("data-scene-edges"));
      expect(sceneEdges).toBeGreaterThan(500);
      await page.screenshot({ path: screenshotPath(`memory-nebula-${theme}.jpg`), animations: "disabled" });
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("draws the nebula when something moves: never at rest under reduced motion, at the drift's own pace otherwise, and at once on a zoom", async () => {
    const types = ["task", "project", "agent", "document", "decision"];
    const nodes = Array.from({ length: 300 }, (_, index) => ({
      nodeId: `mem-${index}`, label: `Memory ${index}`, nodeType: types[index % types.length], summary: `Summary ${index}`, provenance: "bench",
      confidence: "0.8", updatedAt: new Date(Date.now() - index * 60_000).toISOString(), suppressed: false, connectedItems: [], advancedMetadata: {},
    }));
    const edges = Array.from({ length: 300 }, (_, index) => ({ edgeId: `edge-${index}`, fromNodeId: `mem-${index}`, toNodeId: `mem-${(index * 37 + 11) % 300}` }));
    for (const reducedMotion of ["reduce", "no-preference"] as const) {
      const { context, page, errors } = await openPage(webglBrowser, suite.server.origin, {
        ipc: core({ read_memory_node_graph: () => ({ value: memorySnapshot({ nodes, edges, counts: { nodeCount: 300, edgeCount: 300, eventCount: 0 } }) }) }),
        storage: { orvel_last_view: "Memory" },
        reducedMotion,
      });
      // Each frame of the canvas clears it once.
      await context.addInitScript(() => {
        const clear = WebGL2RenderingContext.prototype.clear;
        (window as any).__nebulaFrames = 0;
        WebGL2RenderingContext.prototype.clear = function (mask: number) {
          (window as any).__nebulaFrames += 1;
          return clear.call(this, mask);
        };
      });
      await page.goto("/");
      await page.locator(".nebula-canvas[data-rendered-nodes='300']").waitFor();
      await page.waitForTimeout(1500);
      const frames = () => page.evaluate(() => (window as any).__nebulaFrames as number);
      const before = await frames();
      await page.waitForTimeout(3000);
      const resting = (await frames()) - before;
      // Drawn each vsync, three seconds were some 180 frames.
      if (reducedMotion === "reduce") expect(resting).toBe(0);
      else expect(resting).toBeLessThanOrEqual(4);
      const zoomFrom = await frames();
      await page.getByRole("button", { name: "Zoom in" }).click();
      await expect.poll(frames).toBeGreaterThan(zoomFrom);
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  // What the panel shows as a picture: its mean luminance and that of its darkest and lightest
  // hundredth, so the space and the nodes drawn over it are both read.
  async function panelLight(page: Page) {
    const shot = (await page.locator(".memory-graph-shell").screenshot({ animations: "disabled" })).toString("base64");
    return page.evaluate(async (data) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext("2d")!;
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
      const values: number[] = [];
      for (let at = 0; at < pixels.length; at += 4) values.push((0.2126 * pixels[at] + 0.7152 * pixels[at + 1] + 0.0722 * pixels[at + 2]) / 255);
      values.sort((a, b) => a - b);
      const mean = values.reduce((sum, value) => sum + value, 0) / values.length;
      return { mean, darkest: values[Math.floor(values.length / 100)], lightest: values[Math.floor((values.length * 99) / 100)] };
    }, shot);
  }

  it.each(["2d", "webgl"] as const)("paints the %s graph panel in the theme's own colours, its nodes plain against its space", async (renderer) => {
    for (const [theme, storage] of themes) {
      const { context, page, errors } = await openPage(renderer === "webgl" ? webglBrowser : suite.browser, suite.server.origin, {
        ipc: core(),
        storage: { orvel_last_view: "Memory", ...storage },
        initScript: renderer === "2d" ? noWebGl : undefined,
      });
      await page.goto("/");
      await page.locator(`.memory-graph-shell[data-renderer='${renderer}']`).waitFor();
      if (renderer === "webgl") await page.waitForFunction(() => Number(document.querySelector(".memory-graph-shell .nebula-canvas")?.getAttribute("data-rendered-nodes")) > 0);
      await pageSettled(page);
      const seen = await panelLight(page);
      await page.locator(".memory-graph-shell").screenshot({ path: screenshotPath(`memory-graph-panel-${renderer}-${theme}.jpg`), animations: "disabled" });
      if (theme === "orvel-light") {
        expect(seen.mean, `${renderer} ${theme} space`).toBeGreaterThan(0.6);
        // Ink on paper: the nodes and their rings stand out darker than the space.
        expect(seen.mean - seen.darkest, `${renderer} ${theme} nodes`).toBeGreaterThan(0.3);
      } else {
        expect(seen.mean, `${renderer} ${theme} space`).toBeLessThan(0.25);
        expect(seen.lightest - seen.mean, `${renderer} ${theme} nodes`).toBeGreaterThan(0.3);
      }
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("draws the graph in the theme chosen while no graph was on screen", async () => {
    const opened = { read_quarn_runtime_snapshot: () => ({ value: { identity: { id: "quarn" }, provider: { configured: true, assistantAvailable: true, status: "legacy_verified", provider: "OpenAI" } } }) };
    const clearColour = async (page: Page) => {
      await page.locator(".memory-graph-shell[data-renderer='webgl'] .nebula-canvas canvas").waitFor();
      await page.waitForFunction(() => Number(document.querySelector(".memory-graph-shell .nebula-canvas")?.getAttribute("data-rendered-nodes")) > 0);
      return page.locator(".memory-graph-shell .nebula-canvas canvas").evaluate((canvas: HTMLCanvasElement) => {
        const gl = canvas.getContext("webgl2")!;
        return Array.from(gl.getParameter(gl.COLOR_CLEAR_VALUE) as Float32Array).map((part) => part.toFixed(3)).join(",");
      });
    };
    // The Overview's nebula reads the palette of the dark theme; the theme changes on Settings.
    const first = await openPage(webglBrowser, suite.server.origin, {
      ipc: core(opened), storage: { orvel_last_view: "Home", orvel_theme: "orvel-dark" }, reducedMotion: "no-preference",
    });
    await first.page.goto("/");
    await first.page.locator(".home-nebula canvas").waitFor();
    await first.page.getByRole("button", { name: "Settings", exact: true }).click();
    await first.page.locator(".settings-row", { hasText: "Theme" }).click();
    const sheet = first.page.getByRole("dialog", { name: "Appearance" });
    await sheet.locator(".theme-picker").getByRole("button", { name: /Aurora/ }).click();
    await sheet.getByRole("button", { name: "Close Appearance" }).click();
    await first.page.locator('[data-nav-key="Memory"]').click();
    const changed = await clearColour(first.page);
    expect(first.errors).toEqual([]);
    await first.context.close();

    const fresh = await openPage(webglBrowser, suite.server.origin, {
      ipc: core(opened), storage: { orvel_last_view: "Memory", orvel_theme: "aurora-dark" }, reducedMotion: "no-preference",
    });
    await fresh.page.goto("/");
    expect(changed).toBe(await clearColour(fresh.page));
    await fresh.context.close();
  });

  it.each([
    { width: 1920, height: 1080 },
    { width: 1024, height: 700 },
  ])("draws the Overview's nebula over its whole square with every label inside it at $width x $height", async (viewport) => {
    // The Overview is the first screen: the Memory page and its styles have not loaded.
    const { context, page, errors } = await openPage(webglBrowser, suite.server.origin, {
      ipc: core({
        read_quarn_runtime_snapshot: () => ({ value: { identity: { id: "quarn" }, provider: { configured: true, assistantAvailable: true, status: "legacy_verified", provider: "OpenAI" } } }),
        read_native_lanes_snapshot: () => ({ value: { node: { executionReady: true }, overwatch: { executionReady: true } } }),
      }),
      storage: { orvel_last_view: "Home" },
      viewport,
      // The Overview draws its nebula only where motion is welcome.
      reducedMotion: "no-preference",
    });
    await page.goto("/");
    const square = page.locator(".home-nebula[data-home-picture='canvas']");
    await square.locator("canvas").waitFor();
    await expect.poll(() => square.locator(".nebula-label:visible").count()).toBeGreaterThan(0);
    const laid = await square.evaluate(async (element) => {
      const box = (part: Element) => {
        const { left, top, right, bottom } = part.getBoundingClientRect();
        return { left, top, right, bottom };
      };
      // Measured once the canvas has kept its size over a few frames.
      let last = "";
      for (let still = 0; still < 3; ) {
        await new Promise((done) => requestAnimationFrame(done));
        const now = JSON.stringify(box(element.querySelector("canvas")!));
        still = now === last ? still + 1 : 0;
        last = now;
      }
      const labels = Array.from(element.querySelectorAll<HTMLElement>(".nebula-label")).filter((label) => label.checkVisibility() && label.textContent);
      return { square: box(element), canvas: box(element.querySelector("canvas")!), labels: labels.map((label) => ({ text: label.textContent, ...box(label) })) };
    });
    for (const side of ["left", "top", "right", "bottom"] as const) expect(Math.abs(laid.canvas[side] - laid.square[side]), side).toBeLessThanOrEqual(1);
    const outside = laid.labels.filter((label) => label.left < laid.square.left || label.top < laid.square.top || label.right > laid.square.right || label.bottom > laid.square.bottom);
    expect(outside).toEqual([]);
    // The picture is drawn in the middle of its square, not to one side of it.
    const middle = (Math.min(...laid.labels.map((label) => label.left)) + Math.max(...laid.labels.map((label) => label.right))) / 2;
    const width = laid.square.right - laid.square.left;
    expect(Math.abs(middle - (laid.square.left + width / 2)) / width).toBeLessThan(0.1);
    await page.screenshot({ path: screenshotPath(`home-nebula-${viewport.width}.jpg`), animations: "disabled" });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("falls back to the 2D graph when the WebGL context is lost", async () => {
    const { context, page } = await openPage(webglBrowser, suite.server.origin, { ipc: core(), storage: { orvel_last_view: "Memory" } });
    await page.goto("/");
    await page.locator(".nebula-canvas canvas").waitFor();
    await page.locator(".nebula-canvas canvas").evaluate((canvas: HTMLCanvasElement) => {
      const gl = canvas.getContext("webgl2");
      gl?.getExtension("WEBGL_lose_context")?.loseContext();
    });
    await page.locator(".memory-graph-shell[data-renderer='2d'] canvas.memory-graph-canvas").waitFor();
    await context.close();
  });
});
