import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium, openPage, pageSettled, screenshotPath, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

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

function core(overrides: Record<string, Handler> = {}) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args);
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
      await page.screenshot({ path: screenshotPath(`memory-loading-${theme}.png`), animations: "disabled" });
      release();
      await page.getByText("4 nodes, 1 edges, 6 events").waitFor();
      await page.locator(".memory-graph-shell[data-renderer='2d']").waitFor();
      await page.screenshot({ path: screenshotPath(`memory-graph-2d-${theme}.png`), animations: "disabled" });
      await page.getByRole("button", { name: "List" }).click();
      await page.getByText("Injection trace").waitFor();
      const text = await mainText(page);
      for (const expected of ["Injected", "Plan the release", "Preferred name", "identity", "Review style", "suppressed", "local selector · v2 · 182 chars", "Ready", "pending passes"]) {
        expect(text).toContain(expected);
      }
      expect(text).not.toContain("hunter2");
      await page.screenshot({ path: screenshotPath(`memory-list-${theme}.png`), animations: "disabled", fullPage: true });
      expect(errors).toEqual([]);
      await context.close();
    }

    const empty = await openMemory({ ipc: core({ read_memory_node_graph: () => ({ value: { nodes: [], edges: [], counts: {}, latestInjectionTrace: null } }) }) });
    await empty.page.getByRole("button", { name: "List" }).click();
    for (const text of ["No injection trace yet", "No matching profile facts", "No matching sections", "0 nodes, 0 edges, 0 events"]) await empty.page.getByText(text).first().waitFor();
    await empty.page.screenshot({ path: screenshotPath("memory-empty-orvel-dark.png"), animations: "disabled" });
    await empty.context.close();

    const failing = await openMemory({ ipc: core({ read_memory_node_graph: () => ({ error: "Memory session is locked; password=abc123" }) }) });
    await failing.page.getByRole("alert").waitFor();
    await expect(failing.page.getByRole("alert").innerText()).resolves.toContain("Memory session is locked; password=[REDACTED]");
    await expect(mainText(failing.page)).resolves.toContain("Loading local Node counts");
    await failing.page.screenshot({ path: screenshotPath("memory-error-orvel-dark.png"), animations: "disabled" });
    await failing.context.close();
  });

  it("suppresses a fact, opens its source message and searches to nothing", async () => {
    let suppressed = false;
    const { context, page, shell } = await openMemory({
      ipc: core({
        read_memory_node_graph: () => ({ value: memorySnapshot() }),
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
    await page.getByText("4 nodes, 1 edges, 6 events").waitFor();
    const reads = () => shell.calls.filter((call) => call.command === "read_memory_node_graph").length;
    const before = reads();
    await page.getByLabel("New fact key").fill("home_city");
    await page.getByLabel("New fact value").fill("Lisbon");
    await page.getByRole("button", { name: "Add fact" }).click();
    await page.getByText("5 nodes, 1 edges, 6 events").waitFor();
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
    await page.getByText("4 nodes, 1 edges, 6 events").waitFor();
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
    await page.getByText("Merged backup: 2 nodes added, 1 updated, 3 kept; 1 edges added, 0 updated, 1 sensitive records skipped.").waitFor();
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
      await page.screenshot({ path: screenshotPath(`memory-nebula-${theme}.png`), animations: "disabled" });
      expect(errors).toEqual([]);
      await context.close();
    }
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
    await page.screenshot({ path: screenshotPath(`home-nebula-${viewport.width}.png`), animations: "disabled" });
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
