import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, screenshotPath, signedInShellAnswer, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

type Handler = (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;
type Snapshot = ReturnType<typeof signedInSnapshot> & { dashboards: Record<string, unknown>[] };

const machines = [
  { id: "machine-1", name: "Studio workstation", status: "online", sshHost: "ada@studio.lan", role: "workstation", os: "linux", tags: ["lab"], updatedAt: "2026-12-16T08:10:00Z" },
  { id: "machine-2", name: "Unreachable box", status: "needs host", updatedAt: "2026-12-16T08:10:00Z" },
];

const candidates = [
  { name: "Hermes console", runtime: "Hermes", url: "http://studio.lan:8642/", routeMode: "direct", status: "candidate", evidence: ["port 8642 open", "title Hermes"] },
  { name: "OpenHands", runtime: "OpenHands", url: "http://studio.lan:3000/", routeMode: "needs-tunnel", status: "local-only", evidence: [] },
];

// A small stand-in for the core's dashboard records: ids follow the input, or are made from name and url.
function core(state: { snapshot: Snapshot; discoverAnswer?: unknown[] }, overrides: Record<string, Handler> = {}) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args);
    const shell = signedInShellAnswer(command, () => state.snapshot);
    if (shell) return shell;
    switch (command) {
      case "discover_machine_dashboards": {
        const machine = state.snapshot.machines.find((entry) => entry.id === args?.machineId);
        if (!machine) return { error: "unknown machine" };
        const found = state.discoverAnswer ?? candidates;
        return { value: { state: state.snapshot, discovery: { machineId: machine.id, machineName: machine.name, status: found.length ? `0 systems, ${found.length} dashboards found` : "no systems found", systems: [], dashboards: found, proof: "", timestamp: "2026-12-18T10:00:00Z" } } };
      }
      case "save_dashboard": {
        const input = args?.input as Record<string, string>;
        if (!input.name?.trim() || !input.url?.trim()) return { error: "dashboard name and url are required" };
        const id = input.id ?? `dashboard-${state.snapshot.dashboards.length + 1}`;
        const saved = { status: "saved", ...input, id };
        state.snapshot = { ...state.snapshot, dashboards: [...state.snapshot.dashboards.filter((entry) => entry.id !== id), saved] };
        return { value: state.snapshot };
      }
      case "resolve_dashboard_route": {
        const id = args?.dashboardId;
        const routeMode = args?.grantTailscaleOperator ? "tailscale" : args?.forceSessionTunnel ? "session-tunnel" : "tailscale-setup-required";
        state.snapshot = { ...state.snapshot, dashboards: state.snapshot.dashboards.map((entry) => (entry.id === id ? { ...entry, routeMode } : entry)) };
        return { value: state.snapshot };
      }
      case "save_machine":
        return { value: state.snapshot };
      case "open_dashboard_window": {
        // The first open fails at the window; later ones meet a shell that cannot show dashboards.
        const tries = ((state as { opens?: number }).opens = ((state as { opens?: number }).opens ?? 0) + 1);
        return { error: tries === 1 ? "window could not be created" : "Dashboards open in the ORVEL OS desktop window only; this shell cannot show them." };
      }
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

async function open(view: string, ipc: ReturnType<typeof core>, storage: Record<string, string> = {}) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, storage: { orvel_last_view: view, ...storage } });
  await opened.page.goto("/");
  return opened;
}

const pageText = (page: Page) => page.locator("main.workspace").innerText();
const inputsOf = (calls: { command: string; args: Record<string, unknown> | null }[], command: string) => calls.filter((call) => call.command === command).map((call) => call.args);

describe("Dashboards", () => {
  it("goes from the empty state through search, add, route repair and the form in both themes", async () => {
    for (const [theme, storage] of themes) {
      const state = { snapshot: signedInSnapshot({ machines, dashboards: [] }) as Snapshot };
      const { page, context, shell, errors } = await open("Dashboards", core(state), storage);
      await expect.poll(() => pageText(page)).toContain("No dashboards yet");
      expect(await pageText(page)).toContain("Discover a runtime dashboard or add its address to open it in a dedicated window.");
      await page.screenshot({ path: screenshotPath(`dashboards-empty-${theme}.jpg`), animations: "disabled" });

      await page.getByRole("button", { name: "Set up a dashboard" }).click();
      await expect.poll(() => pageText(page)).toContain("Set up your first dashboard");
      expect(await pageText(page)).toContain("No dashboard search yet");
      // Only the machine with a reachable host is offered.
      expect(await page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["Studio workstation"]);
      await page.screenshot({ path: screenshotPath(`dashboards-setup-${theme}.jpg`), animations: "disabled", fullPage: true });

      await page.getByRole("button", { name: "Search" }).click();
      await expect.poll(() => pageText(page)).toContain("Dashboard search complete for Studio workstation: 2 candidates found.");
      const hermes = page.locator(".candidate-row", { hasText: "Hermes console" });
      await hermes.getByRole("button", { name: "Add" }).click();
      await expect.poll(() => pageText(page)).toContain("Dashboard added: Hermes console.");
      await expect.poll(() => hermes.getByRole("button", { name: "Added" }).isDisabled()).toBe(true);
      const added = inputsOf(shell.calls, "save_dashboard")[0]?.input;
      expect(added).toEqual({ id: "dashboard-machine-1-hermes-http-studio-lan-8642", name: "Hermes console", runtime: "Hermes", hostId: "machine-1", url: "http://studio.lan:8642/", routeMode: "direct", source: "port 8642 open | title Hermes" });
      await page.locator(".candidate-row", { hasText: "OpenHands" }).getByRole("button", { name: "Add" }).click();
      await expect.poll(() => state.snapshot.dashboards.length).toBe(2);
      expect((inputsOf(shell.calls, "save_dashboard")[1]?.input as Record<string, string>).source).toBe("host dashboard discovery");

      const row = page.locator('[data-dashboard-id="dashboard-machine-1-hermes-http-studio-lan-8642"]');
      expect(await row.innerText()).toContain("Studio workstation");
      // A needs-tunnel route offers a repair; its answer here needs setup, which blocks opening.
      const tunnelRow = page.locator('[data-dashboard-id="dashboard-machine-1-openhands-http-studio-lan-3000"]');
      await tunnelRow.getByRole("button", { name: "Repair route" }).click();
      await expect.poll(() => pageText(page)).toContain("Tailscale setup is required before OpenHands can use a durable route.");
      expect(inputsOf(shell.calls, "resolve_dashboard_route").at(-1)).toEqual({ dashboardId: "dashboard-machine-1-openhands-http-studio-lan-3000", forceSessionTunnel: false, grantTailscaleOperator: false });
      expect(await tunnelRow.innerText()).toContain("Finish route setup or open a temporary tunnel before launching this dashboard.");
      expect(await tunnelRow.getByRole("button", { name: "Open dashboard" }).isDisabled()).toBe(true);
      await page.screenshot({ path: screenshotPath(`dashboards-saved-${theme}.jpg`), animations: "disabled", fullPage: true });
      await tunnelRow.getByRole("button", { name: "Open temporary tunnel" }).click();
      await expect.poll(() => pageText(page)).toContain("Temporary session tunnel opened for OpenHands.");
      expect(inputsOf(shell.calls, "resolve_dashboard_route").at(-1)).toMatchObject({ forceSessionTunnel: true, grantTailscaleOperator: false });

      await row.getByRole("button", { name: "Open dashboard" }).click();
      await expect.poll(() => pageText(page)).toContain("We couldn't open Hermes console. Check that its address is reachable, then try again.");
      expect(inputsOf(shell.calls, "open_dashboard_window").at(-1)).toEqual({ url: "http://studio.lan:8642/", title: "Hermes console", dashboardId: "dashboard-machine-1-hermes-http-studio-lan-8642" });
      // A shell that cannot show dashboards is named as the reason, not the address.
      await page.locator(".strip-dismiss, .error-strip button").first().click().catch(() => undefined);
      await row.getByRole("button", { name: "Open dashboard" }).click();
      await expect.poll(() => pageText(page)).toContain("Dashboards open in the ORVEL OS desktop window only; this shell cannot show them.");

      // The form: a refusal keeps it filled, a save empties it.
      const form = page.locator(".dashboards-add");
      await form.getByLabel("Name").fill("Gateway");
      await form.getByLabel("URL").fill("   ");
      await form.getByLabel("Route").selectOption("tailscale");
      // Enter submits: at this height the Pellion presence head sits over the button.
      await form.getByLabel("URL").press("Enter");
      await expect.poll(() => pageText(page)).toContain("dashboard name and url are required");
      expect(await form.getByLabel("Name").inputValue()).toBe("Gateway");
      await form.getByLabel("URL").fill("https://gateway.tail.ts.net/");
      await form.getByLabel("Host").selectOption("machine-1");
      await form.getByLabel("URL").press("Enter");
      await expect.poll(() => pageText(page)).toContain("Dashboard saved: Gateway.");
      expect(await form.getByLabel("Name").inputValue()).toBe("");
      expect(inputsOf(shell.calls, "save_dashboard").at(-1)?.input).toEqual({ name: "Gateway", runtime: "Hermes", hostId: "machine-1", url: "https://gateway.tail.ts.net/", routeMode: "tailscale", source: "manual" });
      expect(await page.locator(".dashboard-row.selected").getAttribute("data-dashboard-id")).toBe("dashboard-3");
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("reports an empty search and grants Admin Mode with the typed password", async () => {
    const state = {
      snapshot: signedInSnapshot({
        machines,
        dashboards: [{ id: "dash-op", name: "Claude board", url: "http://studio.lan:9000/", hostId: "machine-1", runtime: "Claude", routeMode: "tailscale-operator-required", status: "saved" }],
      }) as Snapshot,
      discoverAnswer: [] as unknown[],
    };
    const { page, context, shell } = await open("Dashboards", core(state));
    await page.getByRole("button", { name: "Search" }).click();
    await expect.poll(() => pageText(page)).toContain("Dashboard search complete for Studio workstation: no dashboard candidates found.");
    expect(await pageText(page)).toContain("No dashboard listeners were found on that machine.");
    expect(await pageText(page)).toContain("No systems found");

    const row = page.locator('[data-dashboard-id="dash-op"]');
    await row.getByRole("button", { name: "Grant Admin Mode" }).click();
    await expect.poll(() => pageText(page)).toContain("Enter the machine admin password once so ORVEL can save Admin Mode for this host.");
    expect(inputsOf(shell.calls, "save_machine")).toHaveLength(0);
    await row.getByLabel("Machine admin password").fill("hunter2");
    await row.getByRole("button", { name: "Show password" }).click();
    await row.getByRole("button", { name: "Grant Admin Mode" }).click();
    await expect.poll(() => pageText(page)).toContain("Admin Mode granted and durable route resolved for Claude board.");
    expect(inputsOf(shell.calls, "save_machine")[0]?.input).toEqual({ id: "machine-1", name: "Studio workstation", role: "workstation", os: "linux", connectionMode: "ssh", sshHost: "ada@studio.lan", accessPassword: "hunter2", tags: ["lab"] });
    expect(inputsOf(shell.calls, "resolve_dashboard_route").at(-1)).toEqual({ dashboardId: "dash-op", forceSessionTunnel: false, grantTailscaleOperator: true });
    // The password is gone from the page once the grant is through.
    expect(await page.locator("input[type=password], input[type=text]").evaluateAll((inputs) => inputs.map((input) => (input as HTMLInputElement).value))).not.toContain("hunter2");
    await context.close();
  });

  it("says so when no machine can be searched", async () => {
    const state = { snapshot: signedInSnapshot({ machines: [machines[1]], dashboards: [{ id: "d1", name: "Manual", url: "http://x/", hostId: "", runtime: "Other", routeMode: "manual", status: "" }] }) as Snapshot };
    const { page, context } = await open("Dashboards", core(state));
    await expect.poll(() => pageText(page)).toContain("No paired machines");
    expect(await pageText(page)).toContain("Add a machine with SSH access first.");
    expect(await page.locator('[data-dashboard-id="d1"]').innerText()).toContain("Unassigned");
    await context.close();
  });
});

// Draws random noise into a canvas, so the PNG barely compresses, and hands it to the portrait's file input.
async function choosePng(page: Page, identityId: string, edge: number) {
  return page.evaluate(
    async ([id, side]) => {
      const canvas = document.createElement("canvas");
      canvas.width = side;
      canvas.height = side;
      const context = canvas.getContext("2d")!;
      const image = context.createImageData(side, side);
      for (let start = 0; start < image.data.length; start += 65536) crypto.getRandomValues(image.data.subarray(start, start + 65536));
      for (let index = 3; index < image.data.length; index += 4) image.data[index] = 255;
      context.putImageData(image, 0, 0);
      const blob: Blob = await new Promise((resolve) => canvas.toBlob((made) => resolve(made!), "image/png"));
      const input = document.querySelector<HTMLInputElement>(`[data-portrait-input="${id}"]`)!;
      const transfer = new DataTransfer();
      transfer.items.add(new File([blob], "noise.png", { type: "image/png" }));
      input.files = transfer.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
      return blob.size;
    },
    [identityId, edge] as const,
  );
}

const storedImages = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem("orvel.identity-portraits.v1") ?? "{}").images ?? {});

describe("Identity portraits", () => {
  it("refuses a 3 MB PNG, turns a 1 MB PNG into a 320 px WebP and shows it in other windows", async () => {
    const docs = { quarn: { markdown: "", revision: 1 }, user: { markdown: "", facts: [] } };
    const ipc = core({ snapshot: signedInSnapshot({ dashboards: [] }) as Snapshot }, {
      read_identity_documents: () => ({ value: docs }),
      read_memory_node_graph: () => ({ value: { nodes: [], edges: [], counts: {}, latestInjectionTrace: null } }),
      query_memory_records: () => ({ value: { nodes: [], total: 0, offset: 0, nextOffset: null, classCounts: {}, profileFactCount: 0, sections: [] } }),
    });
    const { page, context } = await open("Memory", ipc);
    const portrait = page.getByRole("img", { name: "Quarn portrait" });
    await expect.poll(() => portrait.getAttribute("data-portrait-source")).toBe("generated");
    expect(await page.locator(".identity-portrait[aria-label='Quarn portrait'] svg").getAttribute("data-motif")).toBe("wave");

    const big = await choosePng(page, "quarn", 900);
    expect(big).toBeGreaterThan(2 * 1024 * 1024);
    await expect.poll(() => page.locator(".portrait-error").innerText()).toBe("Choose an image smaller than 2 MB.");
    expect(await storedImages(page)).toEqual({});

    // A second window of the same profile shares the storage; it answers from the same fake core.
    const other = await context.newPage();
    await other.exposeBinding("__orvelFakeInvoke", async (_source, command: string, args: Record<string, unknown> | null) => (command === "event:listen" ? { value: 1 } : ipc(command, args)));
    await other.exposeBinding("__orvelFakeUnregistered", () => undefined);
    await other.goto("/");
    const otherPortrait = other.getByRole("img", { name: "Quarn portrait" });
    await expect.poll(() => otherPortrait.getAttribute("data-portrait-source")).toBe("generated");

    const medium = await choosePng(page, "quarn", 580);
    expect(medium).toBeGreaterThan(1_000_000);
    expect(medium).toBeLessThan(2 * 1024 * 1024);
    await expect.poll(() => portrait.getAttribute("data-portrait-source")).toBe("custom");
    const stored = (await storedImages(page)).quarn as string;
    expect(stored.startsWith("data:image/webp;base64,")).toBe(true);
    expect(stored.length).toBeLessThanOrEqual(480_000);
    const size = await page.evaluate(async (address) => {
      const image = new Image();
      image.src = address;
      await image.decode();
      return [image.naturalWidth, image.naturalHeight];
    }, stored);
    expect(size).toEqual([320, 320]);
    // The other window hears of it through the storage event.
    await expect.poll(() => otherPortrait.getAttribute("data-portrait-source")).toBe("custom");

    await page.getByRole("button", { name: "Use generated portrait for Quarn" }).click();
    await expect.poll(() => portrait.getAttribute("data-portrait-source")).toBe("generated");
    await expect.poll(() => otherPortrait.getAttribute("data-portrait-source")).toBe("generated");
    await context.close();
  });
});
