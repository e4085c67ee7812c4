import { describe, expect, it } from "vitest";
import {
  canSave,
  capabilityCards,
  conversationTitleFor,
  dateLabel,
  defaultForm,
  formFromSchedule,
  manualRunKey,
  ruleLabel,
  scheduleInput,
  shownRunsInFlight,
  stateTone,
  timingChoices,
  timingPresets,
  workerLabel,
} from "../../src/automations/scheduleRules";

// The daily presets depend on the local offset; New York gives a fixed one per season.
process.env.TZ = "America/New_York";

const winter = new Date("2026-01-15T12:00:00Z");
const summer = new Date("2026-07-15T12:00:00Z");

describe("schedule timing", () => {
  it("stores the daily presets as the UTC hour of today's local time", () => {
    expect(winter.getTimezoneOffset()).toBe(300);
    expect(timingPresets(winter).map((choice) => [choice.label, choice.rule])).toEqual([
      ["Every 15 minutes", "FREQ=MINUTELY;INTERVAL=15"],
      ["Every hour", "FREQ=HOURLY;BYMINUTE=0"],
      ["Daily at 9 AM local time", "FREQ=DAILY;BYHOUR=14;BYMINUTE=0"],
      ["Daily at 5 PM local time", "FREQ=DAILY;BYHOUR=22;BYMINUTE=0"],
    ]);
    expect(timingPresets(summer).slice(2).map((choice) => choice.rule)).toEqual(["FREQ=DAILY;BYHOUR=13;BYMINUTE=0", "FREQ=DAILY;BYHOUR=21;BYMINUTE=0"]);
    expect(defaultForm(timingPresets(winter))).toMatchObject({ rrule: "FREQ=DAILY;BYHOUR=14;BYMINUTE=0", timeZone: "Etc/UTC", capability: "quarn.prompt", enabled: true });
  });

  it("labels rules in local time and anything else as custom", () => {
    const cases: [string, string][] = [
      ["FREQ=MINUTELY;INTERVAL=15", "Every 15 minutes"],
      ["freq=hourly;byminute=0", "Every hour"],
      ["FREQ=DAILY;BYHOUR=14;BYMINUTE=0", "Daily at 9:00 AM local time"],
      ["FREQ=DAILY;BYHOUR=3;BYMINUTE=5", "Daily at 10:05 PM local time"],
      ["FREQ=DAILY;BYHOUR=24;BYMINUTE=0", "Custom schedule"],
      ["FREQ=DAILY;BYHOUR=123;BYMINUTE=0", "Custom schedule"],
      ["FREQ=WEEKLY;BYDAY=MO", "Custom schedule"],
      ["FREQ=MINUTELY;INTERVAL=5", "Custom schedule"],
    ];
    for (const [rule, label] of cases) expect(ruleLabel(rule, winter), rule).toBe(label);
  });

  it("keeps a custom rule as a timing choice", () => {
    const presets = timingPresets(winter);
    expect(timingChoices(presets, presets[1].rule)).toHaveLength(4);
    expect(timingChoices(presets, "FREQ=WEEKLY;BYDAY=MO").at(-1)).toEqual({ label: "Custom schedule", rule: "FREQ=WEEKLY;BYDAY=MO" });
  });

  it("labels dates, states and the worker", () => {
    expect(dateLabel(null)).toBe("Not scheduled");
    expect(dateLabel("soon")).toBe("Time unavailable");
    expect(dateLabel("2026-01-15T14:05:00Z")).toBe("Jan 15, 9:05 AM");
    expect(["active", "completed", "ready", "failed", "error", "quarantined", "blocked", "queued"].map(stateTone)).toEqual([
      "healthy", "healthy", "healthy", "error", "error", "error", "attention", "attention",
    ]);
    expect(["ready", "running", "idle", "unavailable", "blocked", "error", "quarantined"].map(workerLabel)).toEqual([
      "Scheduler ready", "Scheduler running", "Waiting for the next schedule", "Desktop app required", "Needs attention", "Needs attention", "Quarantined",
    ]);
  });
});

describe("schedule form", () => {
  it("sends blank conversation and prompt as null and keeps the id only when editing", () => {
    const form = defaultForm(timingPresets(winter));
    expect(scheduleInput({ ...form, title: "Brief" })).toEqual({ title: "Brief", capability: "quarn.prompt", conversationId: null, prompt: null, rrule: form.rrule, timeZone: "Etc/UTC", enabled: true });
    const edited = formFromSchedule({ scheduleId: "schedule.1", title: "T", capability: "quarn.prompt", conversationId: null, prompt: null, rrule: "FREQ=HOURLY;BYMINUTE=0", timeZone: "Etc/UTC", enabled: false });
    expect(edited).toMatchObject({ scheduleId: "schedule.1", conversationId: "", prompt: "" });
    expect(Object.keys(scheduleInput({ ...edited, conversationId: "c1", prompt: "Go" }))[0]).toBe("scheduleId");
  });

  it("needs a chosen conversation unless the save starts one", () => {
    const form = { ...defaultForm(timingPresets(winter)), title: "Brief", prompt: "Go" };
    expect(canSave(form)).toBe(false);
    expect(canSave(form, true)).toBe(true);
    expect(canSave({ ...form, conversationId: "c1" })).toBe(true);
    expect(canSave({ ...form, title: "  " }, true)).toBe(false);
    expect(canSave({ ...form, prompt: "  " }, true)).toBe(false);
  });

  it("names a new conversation after the schedule within Quarn's 180 bytes, on a whole character", () => {
    const bytes = (text: string) => new TextEncoder().encode(text).length;
    const cases: [string, string][] = [
      ["  Morning brief  ", "Morning brief"],
      ["x".repeat(180), "x".repeat(180)],
      ["x".repeat(200), "x".repeat(180)],
      // Four bytes each: 45 fit.
      ["😀".repeat(50), "😀".repeat(45)],
      // 178 bytes, then a two-byte letter fits and a second does not.
      [`${"x".repeat(178)}ééé`, `${"x".repeat(178)}é`],
      [`${"x".repeat(179)}é`, "x".repeat(179)],
      // A cut that ends on a space drops it.
      [`${"x".repeat(179)} tail`, "x".repeat(179)],
    ];
    for (const [name, title] of cases) {
      expect(conversationTitleFor(name), name).toBe(title);
      expect(bytes(conversationTitleFor(name))).toBeLessThanOrEqual(180);
    }
  });

  it("reads again only while one of the ten shown runs has yet to end", () => {
    const runs = (...statuses: string[]) => statuses.map((status) => ({ status }));
    const cases: [{ status: string }[], boolean][] = [
      [runs(), false],
      [runs("completed", "failed", "cancelled", "quarantined"), false],
      [runs("completed", "queued"), true],
      [runs("running"), true],
      [runs("cancelling"), true],
      // An eleventh run is not shown.
      [[...runs(...Array(10).fill("completed")), { status: "queued" }], false],
    ];
    for (const [list, expected] of cases) expect(shownRunsInFlight(list), JSON.stringify(list)).toBe(expected);
  });

  it("keys manual runs by the schedule's last 12 characters and a fresh UUID", () => {
    const first = manualRunKey("schedule.0123456789abcdef");
    expect(first).toMatch(/^scheduler\.manual\.456789abcdef\.[0-9a-f-]{36}$/);
    expect(manualRunKey("schedule.0123456789abcdef")).not.toBe(first);
  });

  it("describes the workspace actions as capability cards", () => {
    expect(capabilityCards([{ id: "a1", name: "Deploy", target: "studio", scope: "machineLocal", mode: "dry_run", risk: "high", requiresConfirmation: true }, null])).toEqual([
      { id: "a1", name: "Deploy", target: "studio", scope: "Machine local", mode: "Dry run", risk: "High risk", approval: "Approval required" },
    ]);
    expect(capabilityCards(undefined)).toEqual([]);
  });
});
