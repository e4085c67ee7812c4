import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { progressReader, type ProgressReply } from "../../src/teams/progressReader";
import { progressNumbering, progressReplier } from "../../src/teams/progressReplies";

// The progress reader against a stand-in of the browser's Worker that answers with the real
// worker's replies when the test says so, or fails as a worker that did not load does.

class StandInWorker {
  static made: StandInWorker[] = [];
  readonly inbox: { seq: number; text: string }[] = [];
  terminated = false;
  // Texts posted after it was ended.
  late = 0;
  private readonly listeners = new Map<string, ((event: unknown) => void)[]>();
  private readonly reply = progressReplier();

  constructor(readonly url: URL) {
    StandInWorker.made.push(this);
  }
  addEventListener(type: string, listener: (event: unknown) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  postMessage(message: { seq: number; text: string }) {
    if (this.terminated) this.late += 1;
    else this.inbox.push(message);
  }
  terminate() {
    this.terminated = true;
  }
  // What it answered, in order.
  readonly replies: ProgressReply[] = [];
  // Answers the oldest text as the worker does.
  answer() {
    const reply = this.reply(this.inbox.shift()!);
    this.replies.push(reply);
    this.fire("message", { data: reply });
  }
  // The oldest text's reply could not be copied to the page.
  lose() {
    this.reply(this.inbox.shift()!);
    this.fire("messageerror", {});
  }
  fire(type: string, event: unknown) {
    for (const listener of this.listeners.get(type) ?? []) listener(event);
  }
}

const at = (minute: number) => new Date(Date.UTC(2026, 11, 16, 10, minute)).toISOString();
const team = (index: number, name: string) => ({ teamId: `team.${index}`, name, snapshots: [{ snapshotId: `snap.${index}` }], updatedAt: at(index) });
const state = (names: string[]) => ({ schemaVersion: 1, activeTeamId: "team.0", teams: names.map((name, index) => team(index, name)) });
const payload = (label: string) => ({ teamsState: state([label, "steady"]), ledgerError: null });
const text = (label: string) => JSON.stringify({ event: "teams://delegation-progress", payload: payload(label) });

type Adopted = ReturnType<typeof payload>;
const settle = async () => {
  for (let round = 0; round < 5; round += 1) await new Promise((resume) => setTimeout(resume, 0));
};

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  StandInWorker.made = [];
  vi.stubGlobal("Worker", StandInWorker);
  errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  errors.mockRestore();
});

describe("the Teams progress reader", () => {
  it("reads texts in a worker made at the first one, and keeps an unchanged team's object", async () => {
    const adopted: Adopted[] = [];
    const reader = progressReader<Adopted>((value) => adopted.push(value));
    // A shell that delivers parsed payloads never starts a worker.
    reader.direct(payload("parsed"));
    expect(StandInWorker.made).toHaveLength(0);

    reader.read(text("first"));
    const [worker] = StandInWorker.made;
    expect(String(worker.url)).toMatch(/progressWorker\.ts$/);
    worker.answer();
    await settle();
    reader.read(JSON.stringify({ event: "teams://delegation-progress", payload: { ...payload("second"), ledgerError: "disk full" } }));
    worker.answer();
    await settle();

    expect(adopted.map((value) => value.teamsState.teams.map((entry) => entry.name))).toEqual([
      ["parsed", "steady"],
      ["first", "steady"],
      ["second", "steady"],
    ]);
    expect(adopted[1]).toEqual(payload("first"));
    expect(adopted[2]).toEqual({ ...payload("second"), ledgerError: "disk full" });
    expect(adopted[2].teamsState.teams[1]).toBe(adopted[1].teamsState.teams[1]);
    expect(adopted[2].teamsState.teams[0]).not.toBe(adopted[1].teamsState.teams[0]);
    // Only the renamed team's name came again: its other members keep their objects.
    expect(adopted[2].teamsState.teams[0].snapshots).toBe(adopted[1].teamsState.teams[0].snapshots);
    expect(StandInWorker.made).toHaveLength(1);
    expect(errors).not.toHaveBeenCalled();
    reader.close();
    expect(worker.terminated).toBe(true);
  });

  // Steps in order, run without a pause unless one says so: the labels adopted, in order.
  type Step = ["read", string] | ["direct", string] | ["answer"] | ["lose"] | ["fail"] | ["settle"] | ["close"];
  const cases: { name: string; steps: Step[]; adopted: string[]; workerless?: boolean }[] = [
    { name: "a parsed payload between two texts passes the first", steps: [["read", "a"], ["direct", "D"], ["read", "b"], ["answer"], ["answer"]], adopted: ["D", "b"] },
    { name: "a parsed payload after two texts passes both", steps: [["read", "a"], ["read", "b"], ["direct", "D"], ["answer"], ["answer"], ["read", "c"], ["answer"]], adopted: ["D", "c"] },
    { name: "a worker that did not load: the newest text waiting is read here, and the next ones", steps: [["read", "a"], ["read", "b"], ["fail"], ["read", "c"]], adopted: ["b", "c"] },
    { name: "a worker failing while an older reply is taken: that reply is not adopted after", steps: [["read", "a"], ["read", "b"], ["answer"], ["fail"], ["settle"], ["read", "c"]], adopted: ["b", "c"] },
    { name: "a worker failing once its replies are in: nothing is read again", steps: [["read", "a"], ["answer"], ["fail"], ["settle"], ["read", "b"]], adopted: ["a", "b"] },
    { name: "a lost reply: the newest text is read here from then on", steps: [["read", "a"], ["answer"], ["settle"], ["read", "b"], ["read", "c"], ["lose"], ["answer"], ["read", "d"]], adopted: ["a", "c", "d"] },
    { name: "a parsed payload, then the worker fails: the text before it stays passed", steps: [["read", "a"], ["direct", "D"], ["fail"], ["read", "b"]], adopted: ["D", "b"] },
    { name: "no worker in this web view: every text is read here", steps: [["read", "a"], ["read", "b"], ["direct", "D"], ["read", "c"]], adopted: ["a", "b", "D", "c"], workerless: true },
    { name: "a closed reader adopts no reply", steps: [["read", "a"], ["close"], ["answer"], ["read", "b"]], adopted: [] },
  ];
  it.each(cases)("$name", async ({ steps, adopted: expected, workerless }) => {
    if (workerless) vi.stubGlobal("Worker", undefined);
    const adopted: string[] = [];
    const reader = progressReader<Adopted>((value) => adopted.push(value.teamsState.teams[0].name));
    const worker = () => StandInWorker.made[0];
    for (const [step, label] of steps) {
      if (step === "read") reader.read(text(label));
      else if (step === "direct") reader.direct(payload(label));
      else if (step === "answer") worker().answer();
      else if (step === "lose") worker().lose();
      else if (step === "fail") worker().fire("error", {});
      else if (step === "close") reader.close();
      else await settle();
    }
    await settle();
    expect(adopted).toEqual(expected);
    expect(StandInWorker.made.length).toBeLessThanOrEqual(1);
    // A failed worker is ended, and given nothing more.
    if (steps.some(([step]) => step === "fail" || step === "lose")) {
      expect(worker().terminated).toBe(true);
      expect(worker().late).toBe(0);
    }
  });

  // States sent one after another: each is adopted as it was sent, and a team found again by its
  // id comes as its changed members only, or as its number when unchanged.
  const member = (teamId: string, extra: Record<string, unknown> = {}) => ({ teamId, name: teamId, snapshots: [{ snapshotId: `${teamId}.1` }], ...extra });
  const replyCases: { name: string; states: unknown[][]; sent: string[] }[] = [
    { name: "a member added, changed and removed", states: [[member("a")], [member("a", { synthesis: { text: "x" } })], [member("a", { synthesis: { text: "y" } })], [member("a")]], sent: ["text", "members", "members", "members"] },
    { name: "teams moved to other places keep their numbers", states: [[member("a"), member("b")], [member("b"), member("a")]], sent: ["text,text", "key,key"] },
    { name: "a new team among known ones, then one gone", states: [[member("a")], [member("a"), member("c")], [member("c")]], sent: ["text", "key,text", "key"] },
    { name: "members in another order are the same team", states: [[{ teamId: "a", name: "A", updatedAt: "1" }], [{ updatedAt: "1", name: "A", teamId: "a" }]], sent: ["text", "key"] },
    { name: "two teams with one id, and one with none", states: [[member("a"), member("a", { name: "twin" }), { name: "no id" }], [member("a"), member("a", { name: "twin" }), { name: "no id" }]], sent: ["text,text,text", "members,key,text"] },
    { name: "a team that is not an object, then one that is", states: [["odd", member("a")], [member("a"), null]], sent: ["text,text", "key,text"] },
  ];
  it.each(replyCases)("$name", async ({ states, sent }) => {
    const adopted: unknown[][] = [];
    const reader = progressReader<{ teamsState: { teams: unknown[] } }>((value) => adopted.push(value.teamsState.teams));
    for (const teams of states) {
      reader.read(JSON.stringify({ event: "teams://delegation-progress", payload: { teamsState: { schemaVersion: 1, teams }, ledgerError: null } }));
      StandInWorker.made[0].answer();
      await settle();
    }
    expect(adopted).toEqual(states);
    const kinds = StandInWorker.made[0].replies.map((reply) =>
      "teams" in reply ? (reply.teams ?? []).map((team) => (team.text !== undefined ? "text" : team.base !== undefined ? "members" : "key")).join(",") : "error",
    );
    expect(kinds).toEqual(sent);
    // A member that did not change keeps its object (where one team has the id).
    const withId = (teams: unknown[], id: unknown) => (teams as Record<string, unknown>[]).filter((team) => team?.teamId === id);
    for (let index = 1; index < adopted.length; index += 1)
      for (const team of adopted[index] as Record<string, unknown>[]) {
        if (typeof team?.teamId !== "string") continue;
        const [before, ...more] = withId(adopted[index - 1], team.teamId);
        if (!before || more.length || withId(adopted[index], team.teamId).length > 1) continue;
        if (JSON.stringify(before.snapshots) === JSON.stringify(team.snapshots)) expect(team.snapshots).toBe(before.snapshots);
      }
    expect(errors).not.toHaveBeenCalled();
  });

  it("logs an unreadable text, in the worker or here, and reads the next one", async () => {
    const adopted: string[] = [];
    const reader = progressReader<Adopted>((value) => adopted.push(value.teamsState.teams[0].name));
    reader.read('{"event":"teams://delegation-progress","payload":{"teamsState":');
    const [worker] = StandInWorker.made;
    worker.answer();
    await settle();
    expect(errors).toHaveBeenCalledWith("ORVEL OS event unreadable", expect.stringContaining("JSON"));
    reader.read(text("after the worker's refusal"));
    worker.answer();
    await settle();
    worker.fire("error", {});
    reader.read("not JSON");
    reader.read(text("after a refusal here"));
    expect(adopted).toEqual(["after the worker's refusal", "after a refusal here"]);
    expect(errors).toHaveBeenCalledWith("ORVEL OS event unreadable", expect.any(SyntaxError));
  });
});

describe("the Teams progress reader's own stream", () => {
  it("asks again for a stream it was refused or whose worker saw it closed, a few times, then leaves the events to the page", async () => {
    vi.useFakeTimers();
    try {
      const answers: (string | Error)[] = [new Error("not yet"), "orvel://localhost/__orvel/events?token=a", "orvel://localhost/__orvel/events?token=b"];
      const asked = vi.fn(async () => {
        const next = answers.shift() ?? "orvel://localhost/__orvel/events?token=c";
        if (next instanceof Error) throw next;
        return next;
      });
      const reader = progressReader<Adopted>(() => undefined, asked);
      await vi.advanceTimersByTimeAsync(0);
      expect(asked).toHaveBeenCalledTimes(1);
      expect(StandInWorker.made).toHaveLength(0);
      // Refused: asked again a second later, and the worker reads there.
      await vi.advanceTimersByTimeAsync(1000);
      expect(asked).toHaveBeenCalledTimes(2);
      const worker = StandInWorker.made[0];
      expect(worker.inbox).toEqual([{ stream: "orvel://localhost/__orvel/events?token=a" }]);
      // The worker's stream closed for good: the page asks once more, later each time.
      worker.fire("message", { data: { streamClosed: true } });
      await vi.advanceTimersByTimeAsync(1999);
      expect(asked).toHaveBeenCalledTimes(2);
      await vi.advanceTimersByTimeAsync(1);
      expect(asked).toHaveBeenCalledTimes(3);
      expect(worker.inbox.at(-1)).toEqual({ stream: "orvel://localhost/__orvel/events?token=b" });
      // After three tries the page reads the events itself: nothing more is asked.
      worker.fire("message", { data: { streamClosed: true } });
      await vi.advanceTimersByTimeAsync(3000);
      worker.fire("message", { data: { streamClosed: true } });
      await vi.advanceTimersByTimeAsync(60_000);
      expect(asked).toHaveBeenCalledTimes(4);
      // A closed reader asks nothing again.
      reader.close();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the progress worker's numbers", () => {
  // The page shows an event only while none numbered after it was shown.
  it("never numbers a text the page handed over after its stream opened above the stream's events", () => {
    const numbers = progressNumbering();
    // Before the worker's stream: the page's texts, numbered by the page, then in the order they come.
    expect([numbers.handed(1), numbers.handed(2), numbers.handed()]).toEqual([1, 2, 3]);
    // The stream opens; its first event comes before a text the page read earlier is handed over.
    expect(numbers.streamed()).toBe(4);
    expect(numbers.handed()).toBe(4);
    expect(numbers.handed(9)).toBe(4);
    expect(numbers.streamed()).toBe(5);
    // The stream is lost: the page's stream brings the events, newer than the last streamed.
    numbers.restarted();
    expect([numbers.handed(), numbers.handed()]).toEqual([6, 7]);
    expect(numbers.streamed()).toBe(8);
    expect(numbers.handed()).toBe(8);
  });
});
