import { afterEach, describe, expect, it, vi } from "vitest";
import type { PellionNativeRuntimeOption, PellionUsageEntry } from "../../src/shell/commands/pellionCommands";
import { PellionPresenceStore, turnModelId, type PresenceState } from "../../src/pellion/presenceStore";
import { buildPickerList, providerLabel, resolveSelection, runtimeByName, seatedModelId, selectionFromEntry, selectionKey } from "../../src/pellion/presence/pickerList";
import { entryUsage, usageBadge, usageText } from "../../src/pellion/presence/usage";
import { menuPlacement, pickerButtonText, pickerTooltip, type PickerEntry } from "../../src/pellion/presence/ModelPicker";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { PellionAnimatedReactor, PellionCodingReactor, PellionReactorRing, arcPath, reactorState } from "../../src/pellion/presence/PellionReactor";
import { readStoredSelection, storedSelectionKey, writeStoredSelection } from "../../src/pellion/presence/storedSelection";
import { stubWindow } from "./fakeWindow";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

const option = (id: string, ready: boolean, availableModelIds: string[] = [], label = id): PellionNativeRuntimeOption => ({ id, label, ready, availableModelIds });
const model = (modelId: string, label: string, executionReady = true) => ({ modelId, label, executionReady });
const ids = (entries: PickerEntry[]) => entries.map((entry) => entry.id);

describe("Pellion presence phase", () => {
  it("files a failure as blocked when its text names a missing connection or resource", () => {
    const cases: [string, "blocked" | "failed"][] = [
      ["Could not CONNECT to the host", "blocked"],
      ["Provider refused the key", "blocked"],
      ["OAuth token expired", "blocked"],
      ["Please sign in again", "blocked"],
      ["Please sign-in again", "blocked"],
      ["Please signin again", "blocked"],
      ["codex is not installed", "blocked"],
      ["Model not available", "blocked"],
      ["Turn queued for resources", "blocked"],
      ["The model crashed", "failed"],
      ["sign up first", "failed"],
      ["", "failed"],
    ];
    for (const [text, phase] of cases) {
      const store = new PellionPresenceStore();
      store.failed("c1", text);
      expect(store.current(), text).toMatchObject({ phase, detail: text });
    }
  });

  it("prefers working over thinking over a recorded failure, and forgets the failure when a turn starts", () => {
    const store = new PellionPresenceStore();
    const seen: PresenceState[] = [];
    store.subscribe((state) => seen.push(state));
    expect(seen).toEqual([{ phase: "ready", selection: { runtimeId: "provider", runtimeLabel: "Connected provider", modelLabel: "Provider model" } }]);
    store.failed("a", "boom");
    store.started("b");
    expect(store.current().phase).toBe("thinking");
    store.delta("c");
    store.started("d");
    expect(store.current().phase).toBe("working");
    store.finished("c");
    expect(store.current().phase).toBe("thinking");
    store.finished("b");
    store.finished("d");
    // The failure of "a" was forgotten when "b" started.
    expect(store.current()).toMatchObject({ phase: "ready" });
    expect(store.current().detail).toBeUndefined();
    store.failed("e", "sign in to continue");
    store.delta("f");
    // The next pieces of a working conversation change nothing and tell nobody.
    store.delta("f");
    store.delta("f");
    expect(store.current().phase).toBe("working");
    store.finished("f");
    expect(store.current()).toMatchObject({ phase: "blocked", detail: "sign in to continue" });
    store.setRuntimeSelection({ runtimeId: "codex", runtimeLabel: "Codex", modelId: "gpt-5.6-luna", modelLabel: "GPT-5.6 Luna" });
    expect(seen.at(-1)).toMatchObject({ phase: "blocked", selection: { runtimeId: "codex", modelId: "gpt-5.6-luna" } });
    expect(seen).toHaveLength(12);
  });
});

describe("Pellion picker list", () => {
  it("offers catalogue models of ready picker runtimes, narrowed to discovered ids", () => {
    const cases: { name: string; options: PellionNativeRuntimeOption[]; expected: string[] }[] = [
      { name: "codex with one discovered id", options: [option("codex", true, ["gpt-5.6-luna"])], expected: ["gpt-5.6-luna"] },
      { name: "codex without discovered ids", options: [option("codex", true)], expected: ["gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna"] },
      { name: "nothing ready", options: [option("codex", false, ["gpt-5.6-luna"]), option("claude-code", false)], expected: [] },
      {
        name: "picker order whatever the option order; hermes is no picker runtime",
        options: [option("hermes", true), option("grok-cli", true, ["grok-4.5", "unknown"]), option("claude-code", true, ["claude-haiku-4-5"])],
        expected: ["claude-haiku-4-5", "grok-4.5"],
      },
      { name: "discovered ids of a runtime that is not ready", options: [option("grok-cli", false, ["grok-4.5"]), option("codex", true, ["gpt-5.6-sol"])], expected: ["gpt-5.6-sol"] },
    ];
    for (const { name, options, expected } of cases) expect(ids(buildPickerList(options, [])), name).toEqual(expected);
    expect(buildPickerList([option("codex", true, ["gpt-5.6-luna"])], [])).toEqual([{ id: "gpt-5.6-luna", label: "GPT-5.6 Luna", runtime: "codex", role: "research · recon" }]);
  });

  it("adds the provider's execution-ready models once, after the catalogue", () => {
    const models = [
      model("gpt-5.6-sol", "GPT-5.6 Sol"),
      model("claude-opus-5", "Opus (API)"),
      model("grok-4.6-fast", "Grok Fast"),
      model("o9-mini", "O9 Mini"),
      model("o9-mini", "O9 Mini again"),
      model("not-ready", "Not Ready", false),
    ];
    const list = buildPickerList([option("codex", true), option("provider", true, [], "OpenAI")], models);
    expect(ids(list)).toEqual(["gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "provider:claude-opus-5", "provider:grok-4.6-fast", "provider:o9-mini"]);
    expect(list.slice(3)).toEqual([
      { id: "provider:claude-opus-5", label: "Opus (API)", runtime: "claude-code", role: "via OpenAI" },
      { id: "provider:grok-4.6-fast", label: "Grok Fast", runtime: "grok-cli", role: "via OpenAI" },
      { id: "provider:o9-mini", label: "O9 Mini", runtime: "codex", role: "via OpenAI" },
    ]);
    // A catalogue model whose runtime is not ready is offered through the provider.
    expect(ids(buildPickerList([option("provider", true, [], "")], [model("gpt-5.6-sol", "GPT-5.6 Sol")]))).toEqual(["provider:gpt-5.6-sol"]);
    expect(buildPickerList([option("provider", true, [], "")], [model("x", "X")])[0].role).toBe("via provider");
    expect(buildPickerList([option("provider", false)], models)).toEqual([]);
  });

  it("offers Pellion's seated model when Quarn's models belong to another provider", () => {
    const seatedOn = (modelId: string, modelLabel: string): PellionNativeRuntimeOption => ({ ...option("provider", true, [], "Connected provider"), modelId, modelLabel });
    const cases: { name: string; options: PellionNativeRuntimeOption[]; models: ReturnType<typeof model>[]; expected: PickerEntry[] }[] = [
      {
        // Anthropic in Settings: Quarn cannot call it, so Quarn lists nothing.
        name: "Quarn without a provider",
        options: [seatedOn("claude-sonnet-4-5", "Claude Sonnet 4.5")],
        models: [],
        expected: [{ id: "provider:claude-sonnet-4-5", label: "Claude Sonnet 4.5", runtime: "claude-code", role: "via Connected provider", providerDefault: true }],
      },
      {
        // OpenAI in Settings, an OpenRouter key in Vault: Quarn lists OpenRouter's models.
        name: "Quarn on a Vault key of another provider",
        options: [seatedOn("gpt-5.5", "GPT-5.5")],
        models: [model("openrouter/auto", "OpenRouter Auto"), model("openai/gpt-5.5", "GPT-5.5")],
        expected: [{ id: "provider:gpt-5.5", label: "GPT-5.5", runtime: "codex", role: "via Connected provider", providerDefault: true }],
      },
      {
        name: "Quarn's list only names the seat as not ready",
        options: [seatedOn("gpt-5.5", "")],
        models: [model("gpt-5.5", "GPT-5.5", false), model("o9", "O9")],
        expected: [{ id: "provider:gpt-5.5", label: "gpt-5.5", runtime: "codex", role: "via Connected provider", providerDefault: true }],
      },
      {
        name: "the seat is a catalogue entry already",
        options: [option("codex", true, ["gpt-5.6-sol"]), seatedOn("gpt-5.6-sol", "GPT-5.6 Sol")],
        models: [model("openrouter/auto", "OpenRouter Auto")],
        expected: [{ id: "gpt-5.6-sol", label: "GPT-5.6 Sol", runtime: "codex", role: "hard implementation" }],
      },
    ];
    for (const { name, options, models, expected } of cases) expect(buildPickerList(options, models), name).toEqual(expected);
    // A list holding the seat is the seated provider's: all of it is offered.
    expect(ids(buildPickerList([seatedOn("gpt-5.5", "GPT-5.5")], [model("gpt-5.5", "GPT-5.5"), model("gpt-5.4", "GPT-5.4")]))).toEqual(["provider:gpt-5.5", "provider:gpt-5.4"]);
  });

  it("names a turn's model only when it is not the provider's own, which the core takes unnamed", () => {
    const seatedOn = (modelId: string): PellionNativeRuntimeOption => ({ ...option("provider", true, [], "OpenAI"), modelId, modelLabel: modelId });
    const chose = (runtimeId: string, modelId: string) => ({ runtimeId, runtimeLabel: "old", modelId, modelLabel: "old" });
    const cases: { name: string; options: PellionNativeRuntimeOption[]; models: ReturnType<typeof model>[]; stored: ReturnType<typeof chose> | null; sent: string | undefined }[] = [
      // An OpenAI key keeps the stored "openai/gpt-4.1-mini", which the provider's list names without the prefix.
      { name: "the seat outside the list", options: [seatedOn("openai/gpt-4.1-mini")], models: [model("gpt-4.1-mini", "GPT-4.1 Mini")], stored: null, sent: undefined },
      { name: "the seat stored as the choice", options: [seatedOn("openai/gpt-4.1-mini")], models: [], stored: chose("provider", "openai/gpt-4.1-mini"), sent: undefined },
      { name: "the seat inside the list", options: [seatedOn("gpt-5.5")], models: [model("gpt-5.5", "GPT-5.5"), model("gpt-5.4", "GPT-5.4")], stored: null, sent: undefined },
      { name: "another model of the list", options: [seatedOn("gpt-5.5")], models: [model("gpt-5.5", "GPT-5.5"), model("gpt-5.4", "GPT-5.4")], stored: chose("provider", "gpt-5.4"), sent: "gpt-5.4" },
      { name: "a command-line runtime's model", options: [option("codex", true, ["gpt-5.6-sol"]), seatedOn("gpt-5.5")], models: [], stored: chose("codex", "gpt-5.6-sol"), sent: "gpt-5.6-sol" },
    ];
    for (const { name, options, models, stored, sent } of cases) {
      const entries = buildPickerList(options, models);
      const selection = resolveSelection(stored, entries, providerLabel(options), seatedModelId(options));
      expect(turnModelId(selection), name).toBe(sent);
      // A choice made in the picker names the same.
      const picked = entries.find((entry) => entry.id === selectionKey(selection));
      expect(picked && turnModelId(selectionFromEntry(picked, "OpenAI")), name).toBe(sent);
    }
  });

  it("files provider models under a runtime by name", () => {
    const cases: [string, string][] = [
      ["claude-3", "claude-code"],
      ["Fable preview", "claude-code"],
      ["big-OPUS", "claude-code"],
      ["sonnet", "claude-code"],
      ["haiku-lite", "claude-code"],
      ["xai/grok-beta", "grok-cli"],
      ["gpt-4o", "codex"],
      ["llama", "codex"],
    ];
    for (const [name, runtime] of cases) expect(runtimeByName(name), name).toBe(runtime);
  });
});

describe("Pellion runtime selection", () => {
  const entries = buildPickerList([option("codex", true, ["gpt-5.6-luna", "gpt-5.6-sol"]), option("provider", true, [], "OpenAI")], [model("o9", "O9")]);

  it("makes a selection from an entry and keys it back to that entry", () => {
    const provider = selectionFromEntry(entries[2], "OpenAI");
    expect(provider).toEqual({ runtimeId: "provider", runtimeLabel: "OpenAI", modelId: "o9", modelLabel: "O9" });
    const codex = selectionFromEntry(entries[0]);
    expect(codex).toEqual({ runtimeId: "codex", runtimeLabel: "Codex", modelId: "gpt-5.6-sol", modelLabel: "GPT-5.6 Sol" });
    expect([selectionKey(provider), selectionKey(codex), selectionKey({ runtimeId: "provider", runtimeLabel: "P", modelLabel: "M" })]).toEqual(["provider:o9", "gpt-5.6-sol", ""]);
    expect(selectionFromEntry({ id: "provider:x", label: "X", runtime: "codex", role: "" }).runtimeLabel).toBe("Connected provider");
  });

  it("resolves a stored selection to its entry, else the first entry, else no verified model", () => {
    const stored = (runtimeId: string, modelId?: string) => ({ runtimeId, runtimeLabel: "old", modelId, modelLabel: "old" });
    const cases: { name: string; stored: ReturnType<typeof stored> | null; expected: string }[] = [
      { name: "provider model still offered", stored: stored("provider", "o9"), expected: "provider:o9" },
      { name: "catalogue model still offered", stored: stored("codex", "gpt-5.6-luna"), expected: "gpt-5.6-luna" },
      { name: "model no longer offered", stored: stored("codex", "gpt-5.6-terra"), expected: "gpt-5.6-sol" },
      { name: "provider without a model", stored: stored("provider"), expected: "gpt-5.6-sol" },
      { name: "nothing stored", stored: null, expected: "gpt-5.6-sol" },
    ];
    for (const { name, stored: value, expected } of cases) expect(selectionKey(resolveSelection(value, entries, "OpenAI")), name).toBe(expected);
    expect(resolveSelection(stored("codex", "gpt-5.6-luna"), entries, "OpenAI")).toEqual({ runtimeId: "codex", runtimeLabel: "Codex", modelId: "gpt-5.6-luna", modelLabel: "GPT-5.6 Luna" });
    expect(resolveSelection(stored("codex", "gpt-5.6-luna"), [], "OpenAI")).toEqual({ runtimeId: "provider", runtimeLabel: "OpenAI", modelLabel: "No verified model" });
    expect(resolveSelection(null, [])).toEqual({ runtimeId: "provider", runtimeLabel: "Connected provider", modelLabel: "No verified model" });
  });

  it("stores the selection per account binding and ignores unreadable values", () => {
    const page = stubWindow();
    expect([storedSelectionKey("account.12"), storedSelectionKey(null), storedSelectionKey("  ")]).toEqual([
      "orvel.pellion.execution.v1:account.12", "orvel.pellion.execution.v1:signed-out", "orvel.pellion.execution.v1:signed-out",
    ]);
    const choice = { runtimeId: "codex", runtimeLabel: "Codex", modelId: "gpt-5.6-luna", modelLabel: "GPT-5.6 Luna" };
    writeStoredSelection("account.12", choice);
    expect(readStoredSelection("account.12")).toEqual(choice);
    expect(readStoredSelection("account.13")).toBeNull();
    for (const text of ["{", "null", "[]", '{"runtimeId":"codex"}', '{"runtimeId":1,"runtimeLabel":"a","modelLabel":"b"}', '{"runtimeId":"a","runtimeLabel":"a","modelLabel":"b","modelId":7}']) {
      page.localStorage.setItem("orvel.pellion.execution.v1:signed-out", text);
      expect(readStoredSelection(null), text).toBeNull();
    }
    page.localStorage.setItem = () => {
      throw new Error("quota");
    };
    expect(() => writeStoredSelection("account.12", { ...choice, modelId: "gpt-5.6-sol" })).not.toThrow();
    expect(readStoredSelection("account.12")).toEqual(choice);
  });
});

describe("Pellion usage texts", () => {
  const record = (remainingPercent: number, extra: Partial<PellionUsageEntry> = {}): PellionUsageEntry => ({ runtime: "codex", remainingPercent, windowLabel: "Weekly", ...extra });

  it("badges the remaining share rounded and clamped, low at five percent or less", () => {
    const cases: [number, string, boolean][] = [
      [104.6, "100% LEFT", false],
      [57.5, "58% LEFT", false],
      [5.4, "5% LEFT", true],
      [4, "4% LEFT", true],
      [6, "6% LEFT", false],
      [-3, "0% LEFT", true],
    ];
    for (const [percent, text, low] of cases) expect(usageBadge([record(percent)], record(percent)), String(percent)).toEqual({ text, low });
    expect(usageBadge(null, undefined)).toEqual({ text: "CHECKING", low: false });
    expect(usageBadge([], undefined)).toEqual({ text: "NOT REPORTED", low: false });
  });

  it("writes the usage text with the reset time when known", () => {
    const resetsAt = Date.UTC(2026, 11, 18, 15, 5) / 1000;
    const local = new Date(resetsAt * 1000).toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
    const cases: [PellionUsageEntry[] | null, PellionUsageEntry | undefined, string][] = [
      [null, undefined, "Checking subscription usage"],
      [[], undefined, "This runtime did not report subscription usage"],
      [[record(42)], record(42), "Weekly: 42% remaining"],
      [[record(42)], record(42, { resetsAtLabel: "Friday", resetsAt }), "Weekly: 42% remaining · resets Friday"],
      [[record(42)], record(42, { resetsAt }), `Weekly: 42% remaining · resets ${local}`],
    ];
    for (const [usage, entry, text] of cases) expect(usageText(usage, entry)).toBe(text);
    expect(local).toMatch(/:05/);
  });

  it("matches a record to an entry by model id, else by runtime without a model", () => {
    const usage = [
      record(10, { runtime: "claude-code" }),
      record(20, { runtime: "codex", modelId: "gpt-5.6-sol" }),
      record(30, { runtime: "codex" }),
      record(40, { runtime: "provider", modelId: "o9" }),
      record(50, { runtime: "grok-cli", modelId: "grok-4.6" }),
    ];
    const cases: [PickerEntry, number | undefined][] = [
      [{ id: "gpt-5.6-sol", label: "", runtime: "codex", role: "" }, 20],
      [{ id: "gpt-5.6-luna", label: "", runtime: "codex", role: "" }, 30],
      [{ id: "provider:o9", label: "", runtime: "codex", role: "" }, 40],
      [{ id: "claude-opus-5", label: "", runtime: "claude-code", role: "" }, 10],
      [{ id: "grok-4.5", label: "", runtime: "grok-cli", role: "" }, undefined],
    ];
    for (const [entry, percent] of cases) expect(entryUsage(usage, entry)?.remainingPercent, entry.id).toBe(percent);
    expect(entryUsage(null, cases[0][0])).toBeUndefined();
  });

  it("labels the picker button and its tooltip", () => {
    const entry: PickerEntry = { id: "provider:o9", label: "  Grok   4.6\tfast ", runtime: "grok-cli", role: "" };
    expect(pickerButtonText(entry)).toBe("GROK · GROK 4.6 FAST");
    expect(pickerButtonText(undefined)).toBe("NO MODEL");
    expect(pickerTooltip([record(12, { modelId: "o9" })], entry, false)).toBe("Weekly: 12% remaining. Switch runtime or model.");
    expect(pickerTooltip(null, entry, false)).toBe("Checking subscription usage. Switch runtime or model.");
    expect(pickerTooltip([], undefined, true)).toBe("Switching runtime…");
  });
});

describe("Pellion model menu placement", () => {
  const viewport = { width: 1024, height: 700 };
  const menu = { width: 300, height: 400 };
  // A picker and its button as wide as each other, at the given edges.
  const at = (left: number, top: number, width = 220, height = 28) => ({ left, right: left + width, top, bottom: top + height });

  it.each([
    ["low on the page, it opens upward", at(760, 560), { top: "auto", bottom: "calc(100% + 8px)", left: -80, maxHeight: 420 }],
    ["high on the page, it opens downward", at(760, 40), { top: "calc(100% + 8px)", bottom: "auto", left: -80, maxHeight: 420 }],
    ["where neither side holds it, it takes the roomier side and scrolls", at(760, 300), { top: "calc(100% + 8px)", bottom: "auto", maxHeight: 354 }],
    ["past the right edge, it moves left to keep the margin", at(900, 560), { left: -186 }],
    ["near the left edge, it keeps the margin there", at(20, 560, 120), { left: -10 }],
  ])("%s", (_case, picker, expected) => {
    expect(menuPlacement(picker, picker, menu, viewport)).toMatchObject(expected);
  });
});

describe("Pellion reactor", () => {
  it("draws arcs clockwise from twelve o'clock, across twelve when needed", () => {
    expect(arcPath(82, 0, 90)).toBe("M 100.00 18.00 A 82 82 0 0 1 182.00 100.00");
    expect(arcPath(73, 150, 265)).toMatch(/ A 73 73 0 0 1 /);
    expect(arcPath(82, 350, 55)).toMatch(/ A 82 82 0 0 1 /);
    expect(arcPath(10, 0, 270)).toMatch(/ A 10 10 0 1 1 /);
  });

  it("names its state from the hud word while online", () => {
    const cases: [string, boolean, string, boolean][] = [
      ["working", true, "working", true],
      ["thinking", true, "thinking", true],
      ["switching", true, "switching", true],
      ["speaking", true, "speaking", true],
      ["listening", true, "listening", false],
      ["working", false, "offline", false],
    ];
    for (const [hud, online, state, busy] of cases) expect(reactorState(hud, online), `${hud} ${online}`).toEqual({ state, busy });
  });

  it("draws the named ring, the head's reactor and the coding variant", () => {
    const ticks = (markup: string) => [(markup.match(/<line /g) ?? []).length, (markup.match(/<line [^>]*class="long"/g) ?? []).length];
    const ring = renderToStaticMarkup(createElement(PellionReactorRing, { size: 160 }));
    expect(ticks(ring)).toEqual([72, 9]);
    expect(ring).toContain("P.E.L.L.I.O.N.");
    expect(ring).toContain('width="160"');
    const head = renderToStaticMarkup(createElement(PellionAnimatedReactor, { size: 40, busy: true }));
    expect(ticks(head)).toEqual([60, 10]);
    expect(head).toMatch(/class="pellion-reactor busy"[^>]*width="96"[^>]*aria-label="Pellion animated reactor"/);
    expect(head).not.toContain("P.E.L.L.I.O.N.");
    const coding = renderToStaticMarkup(createElement(PellionCodingReactor, { hud: "working", online: false, models: [], usage: null, onSelectModel: () => undefined }));
    expect(coding).toContain('aria-label="Pellion reactor — offline"');
    expect(coding).toContain(">OFFLINE</span>");
    expect(coding).toContain("NO MODEL");
    const online = renderToStaticMarkup(createElement(PellionCodingReactor, { hud: "thinking", online: true, models: [], usage: [], onSelectModel: () => undefined }));
    expect(online).toMatch(/class="pellion-reactor busy"[^>]*aria-label="Pellion reactor — thinking"/);
    expect(online).toContain(">THINKING</span>");
  });
});

describe("execution availability subscription", () => {
  it("registers once for every listener and survives a failed registration", async () => {
    const handlers = new Map<number, (message: unknown) => void>();
    let nextId = 1;
    const invoke = vi.fn(async (command: string) => (command === "event:listen" ? 7 : null));
    stubWindow({ invoke, registerCallback: (callback) => (handlers.set(nextId, callback), nextId++), unregisterCallback: (id) => handlers.delete(id) });
    const { subscribeExecutionAvailability } = await import("../../src/pellion/presence/executionAvailability");
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = subscribeExecutionAvailability(first);
    subscribeExecutionAvailability(second);
    await vi.waitFor(() => expect(handlers.size).toBe(1));
    expect(invoke.mock.calls).toEqual([["event:listen", { event: "pellion://execution-availability", handler: 1 }, undefined]]);
    handlers.get(1)!({ event: "pellion://execution-availability", id: 7, payload: null });
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([1, 1]);
    stopFirst();
    handlers.get(1)!({ event: "pellion://execution-availability", id: 7, payload: { ignored: true } });
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([1, 2]);

    vi.resetModules();
    const failing = vi.fn(async () => Promise.reject("no events here"));
    stubWindow({ invoke: failing, registerCallback: () => 1, unregisterCallback: () => undefined });
    const fresh = await import("../../src/pellion/presence/executionAvailability");
    const stop = fresh.subscribeExecutionAvailability(() => undefined);
    fresh.subscribeExecutionAvailability(() => undefined);
    await vi.waitFor(() => expect(failing).toHaveBeenCalledTimes(1));
    expect(stop).toBeTypeOf("function");
  });
});
