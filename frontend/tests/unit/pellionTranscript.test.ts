import { describe, expect, it } from "vitest";
import type { PellionEvent } from "../../src/pellion/transport";
import type { TranscriptRow } from "../../src/coding/conversation/transcriptModel";
import type { PellionAttachmentChunk, PellionStatus } from "../../src/shell/commands/pellionCommands";
import {
  chapterSize,
  chapters,
  clampText,
  formatDuration,
  isWorking,
  mergeEvents,
  mergeTray,
  modelSwitchRefusal,
  pastedPaths,
  pickerEntries,
  RowFolder,
  steerQueuedNotice,
  submitNotice,
  uploadFiles,
  withoutSent,
} from "../../src/coding/conversation/transcriptModel";

// The rows of `events` as a transcript opened on them folds them.
const foldRows = (events: readonly PellionEvent[]) => new RowFolder().fold(events);

function event(seq: number, kind: string, fields: Record<string, unknown> = {}): PellionEvent {
  return { sessionId: "s1", seq, at: 1_760_000_000_000 + seq, kind, ...fields };
}

describe("merging transcript events", () => {
  const held = [event(1, "user_message", { text: "held" }), event(2, "assistant_text", { text: "held two" })];
  const incoming = [event(2, "assistant_text", { text: "incoming two" }), event(3, "turn_done", { outcome: "ok" })];

  it.each([
    ["a page keeps what is held", false, "held two"],
    ["a subscription batch wins", true, "incoming two"],
  ])("%s", (_name, incomingWins, expected) => {
    const merged = mergeEvents(held, incoming, incomingWins);
    expect(merged.map((item) => item.seq)).toEqual([1, 2, 3]);
    expect(merged[1].text).toBe(expected);
  });

  it("sorts by seq whatever order the pieces arrive in", () => {
    const page = [event(5, "thinking"), event(3, "thinking")];
    const batch = [event(4, "thinking"), event(1, "thinking")];
    const a = mergeEvents(mergeEvents([], page, false), batch, true);
    const b = mergeEvents(mergeEvents([], batch, true), page, false);
    expect(a.map((item) => item.seq)).toEqual([1, 3, 4, 5]);
    expect(b).toEqual(a);
  });
});

describe("a long thread polled while an answer streams", () => {
  // 200 finished turns as the first page brings them, then the polls of a new turn: its question, the
  // answer's streaming forms (each a new seq, as the core stores a piece), its finished form and the
  // turn's end, with a page read again in the middle that overlaps what is held.
  function thread() {
    const events: PellionEvent[] = [];
    let seq = 0;
    for (let turn = 0; turn < 200; turn += 1) {
      events.push(event(++seq, "user_message", { text: `question ${turn}` }));
      events.push(event(++seq, "assistant_text", { messageId: `m${turn}`, text: `answer ${turn}`, streaming: false }));
      events.push(event(++seq, "turn_done", { outcome: "ok" }));
    }
    return { events, next: () => ++seq };
  }

  it("keeps every unchanged row's object, shows the newest piece, and doubles nothing", () => {
    const { events, next } = thread();
    const pieces = Array.from({ length: 60 }, (_, index) => `piece ${index}. `);
    const answer = pieces.join("");
    const polls: PellionEvent[][] = [[event(next(), "user_message", { text: "the new question" }), event(next(), "thinking", { label: "Pellion is thinking" })]];
    let text = "";
    for (let index = 0; index < pieces.length; index += 3) {
      const batch: PellionEvent[] = [];
      for (const piece of pieces.slice(index, index + 3)) {
        text += piece;
        batch.push(event(next(), "assistant_text", { messageId: "new", text, streaming: true }));
      }
      polls.push(batch);
    }
    polls.push([event(next(), "assistant_text", { messageId: "new", text: answer, streaming: false }), event(next(), "turn_done", { outcome: "ok" })]);

    let held = mergeEvents([], events, false);
    const folder = new RowFolder();
    let rows = folder.fold(held);
    const first = rows;
    expect(rows).toHaveLength(600);
    for (const [index, batch] of polls.entries()) {
      held = mergeEvents(held, batch, true);
      // Halfway, the first page is read again (as after a turn's end): it adds nothing and keeps what is held.
      if (index === polls.length / 2) held = mergeEvents(held, JSON.parse(JSON.stringify(events.slice(-300))), false);
      const before = rows;
      rows = folder.fold(held);
      // The old thread's rows are the very objects of the first fold.
      expect(rows.slice(0, 600).every((row, at) => row === first[at])).toBe(true);
      // Of the new turn, only the row the batch changed is new.
      const changed = rows.filter((row, at) => row !== before[at]).map((row) => row.event.kind);
      expect(changed.length).toBeLessThanOrEqual(2);
      expect(new Set(rows.map((row) => row.key)).size).toBe(rows.length);
      const seqs = rows.map((row) => row.event.seq);
      expect([...seqs].sort((a, b) => a - b)).toEqual(seqs);
      const streamed = rows.filter((row) => row.event.messageId === "new");
      expect(streamed.length).toBe(index === 0 ? 0 : 1);
      if (index > 0) expect(streamed[0].event.text).toBe(batch.filter((item) => item.kind === "assistant_text").at(-1)!.text);
    }
    expect(rows.slice(600).map((row) => [row.event.kind, row.event.text ?? row.event.outcome])).toEqual([
      ["user_message", "the new question"],
      ["assistant_text", answer],
      ["turn_done", "ok"],
    ]);
    expect(rows.at(-2)!.event.streaming).toBe(false);
  });
});

describe("folding events into rows", () => {
  it("replaces a streaming text by its finished form, but keeps the first finished one", () => {
    const rows = foldRows([
      event(1, "user_message", { text: "go" }),
      event(2, "assistant_text", { messageId: "m1", text: "Hel", streaming: true }),
      event(3, "assistant_text", { messageId: "m1", text: "Hello", streaming: false }),
      event(4, "assistant_text", { messageId: "m1", text: "Hello again", streaming: false }),
    ]);
    expect(rows).toHaveLength(2);
    expect(rows[1].event.text).toBe("Hello");
  });

  it("gives the same message id in two turns two rows, and folds tool calls by call id", () => {
    const rows = foldRows([
      event(1, "user_message", { text: "one" }),
      event(2, "assistant_text", { messageId: "m1", text: "first" }),
      event(3, "tool_call", { callId: "c1", status: "running" }),
      event(4, "tool_call", { callId: "c1", status: "done" }),
      event(5, "user_message", { text: "two" }),
      event(6, "assistant_text", { messageId: "m1", text: "second" }),
    ]);
    expect(rows.map((row) => row.event.seq)).toEqual([1, 2, 4, 5, 6]);
    expect(rows.filter((row) => row.event.kind === "assistant_text").map((row) => row.event.text)).toEqual(["first", "second"]);
  });
});

describe("command and thinking rows", () => {
  const shown = (rows: ReturnType<typeof foldRows>) => rows.map((row) => [row.event.kind, row.event.seq]);

  it.each([
    [
      "a command started then completed is one row in its final state",
      [
        event(1, "user_message"),
        event(2, "thinking", { label: "Pellion is thinking" }),
        event(3, "command", { callId: "item_2", command: "ls", output: "", exitCode: null }),
        event(4, "command", { callId: "item_2", command: "ls", output: "a.txt", exitCode: 0 }),
        event(5, "assistant_text", { messageId: "item_3", text: "done", streaming: false }),
        event(6, "turn_done", { outcome: "ok" }),
      ],
      [["user_message", 1], ["command", 4], ["assistant_text", 5], ["turn_done", 6]],
    ],
    [
      "two commands of one turn keep a row each; the same id in the next turn is a new row",
      [
        event(1, "user_message"),
        event(2, "command", { callId: "a", exitCode: null }),
        event(3, "command", { callId: "b", exitCode: null }),
        event(4, "command", { callId: "b", exitCode: 3 }),
        event(5, "command", { callId: "a", exitCode: 0 }),
        event(6, "user_message"),
        event(7, "command", { callId: "a", exitCode: null }),
      ],
      [["user_message", 1], ["command", 5], ["command", 4], ["user_message", 6], ["command", 7]],
    ],
    [
      "commands stored without an id keep a row per event",
      [event(1, "user_message"), event(2, "command", { exitCode: null }), event(3, "command", { exitCode: 0 })],
      [["user_message", 1], ["command", 2], ["command", 3]],
    ],
    [
      "the thinking row stands while it is the turn's newest, and goes once anything follows",
      [event(1, "user_message"), event(2, "thinking", { label: "Pellion is thinking" })],
      [["user_message", 1], ["thinking", 2]],
    ],
    [
      "a later thinking row replaces an earlier one of its turn",
      [event(1, "user_message"), event(2, "thinking"), event(3, "thinking", { label: "Reasoning" })],
      [["user_message", 1], ["thinking", 3]],
    ],
    [
      "a thinking row of a turn that never ended stays when the next turn starts",
      [event(1, "user_message"), event(2, "thinking"), event(3, "user_message"), event(4, "assistant_text", { messageId: "m" })],
      [["user_message", 1], ["thinking", 2], ["user_message", 3], ["assistant_text", 4]],
    ],
  ])("%s", (_name, events, expected) => {
    expect(shown(foldRows(events))).toEqual(expected);
  });

  it("a command's row holds its last event, so it shows the final exit and output", () => {
    const rows = foldRows([
      event(1, "user_message"),
      event(2, "command", { callId: "toolu_1", command: "ls", output: "Running…", exitCode: null }),
      event(3, "command", { callId: "toolu_1", command: "ls", output: "a.txt", exitCode: 0 }),
    ]);
    expect(rows.map((row) => [row.event.output, row.event.exitCode])).toEqual([[undefined, undefined], ["a.txt", 0]]);
  });
});

describe("rows that never reported their end", () => {
  // A turn whose CLI started a command and a tool call and ended without reporting either, one whose
  // command did report, and a command of the running turn; as the core stores them.
  const stored = [
    event(1, "user_message", { text: "build it" }),
    event(2, "command", { callId: "item_1", command: "make", output: "Running…", exitCode: null }),
    event(3, "tool_call", { callId: "toolu_1", tool: "Read", title: "Read", status: "running" }),
    event(4, "command", { command: "ls", exitCode: null }),
    event(5, "turn_done", { outcome: "interrupted", summary: "Interrupted when ORVEL OS restarted" }),
    event(6, "user_message", { text: "test it" }),
    event(7, "command", { callId: "item_1", command: "make test", exitCode: null }),
    event(8, "command", { callId: "item_1", command: "make test", output: "ok", exitCode: 0 }),
    event(9, "tool_call", { callId: "toolu_2", tool: "Grep", title: "Grep", status: "done" }),
    event(10, "turn_done", { outcome: "ok" }),
    event(11, "user_message", { text: "ship it" }),
    event(12, "command", { callId: "item_2", command: "make dist", exitCode: null }),
    event(13, "tool_call", { callId: "toolu_3", tool: "Bash", title: "Bash", status: "running" }),
  ];
  const ended = (rows: ReturnType<typeof foldRows>) => rows.filter((row) => row.ended).map((row) => row.event.seq);

  it("once their turn is done, its open commands and tool calls are ended; the running turn's stay open", () => {
    const rows = foldRows(stored);
    expect(ended(rows)).toEqual([2, 3, 4]);
    expect(rows.filter((row) => row.event.seq >= 8).map((row) => [row.event.seq, Boolean(row.ended)])).toEqual([
      [8, false],
      [9, false],
      [10, false],
      [11, false],
      [12, false],
      [13, false],
    ]);
  });

  it("read again from the stored transcript, as after a restart, the same rows are ended", () => {
    const reread = mergeEvents([], JSON.parse(JSON.stringify(stored)), false);
    expect(ended(foldRows(reread))).toEqual([2, 3, 4]);
  });

  it("the turn's end closes them as soon as it arrives", () => {
    const running = mergeEvents([], stored.slice(0, 4), false);
    expect(ended(foldRows(running))).toEqual([]);
    expect(ended(foldRows(mergeEvents(running, [stored[4]], true)))).toEqual([2, 3, 4]);
  });
});

describe("folding a thread as it comes", () => {
  // Two turns of every kind of fold: a thinking row replaced and then dropped, a streamed answer whose first
  // finished form stays, commands with and without an id, a tool call and a command left open when the turn
  // ends (the command reporting after the end), the same ids again in the next turn, and an end before any
  // question.
  const stream = [
    event(1, "turn_done", { outcome: "interrupted" }),
    event(2, "user_message", { text: "build it" }),
    event(3, "thinking", { label: "Pellion is thinking" }),
    event(4, "thinking", { label: "Reasoning" }),
    event(5, "assistant_text", { messageId: "m1", text: "Buil", streaming: true }),
    event(6, "command", { callId: "c1", command: "make", exitCode: null }),
    event(7, "tool_call", { callId: "t1", tool: "Read", status: "running" }),
    event(8, "command", { command: "ls", exitCode: null }),
    event(9, "assistant_text", { messageId: "m1", text: "Building", streaming: false }),
    event(10, "assistant_text", { messageId: "m1", text: "Building again", streaming: false }),
    event(11, "turn_done", { outcome: "ok" }),
    event(12, "command", { callId: "c1", command: "make", output: "ok", exitCode: 0 }),
    event(13, "user_message", { text: "test it" }),
    event(14, "thinking", { label: "Pellion is thinking" }),
    event(15, "command", { callId: "c1", command: "make test", exitCode: null }),
    event(16, "tool_call", { callId: "t1", tool: "Grep", status: "running" }),
    event(17, "tool_call", { callId: "t1", tool: "Grep", status: "done" }),
    event(18, "assistant_text", { messageId: "m1", text: "Tested", streaming: false }),
  ];

  // The rows recomputed from the stored events by the rules themselves, apart from the folder: one row per
  // message, tool call or command id within a turn (else per event) where it first appears, holding its newest
  // event but the first finished text; a thinking row only when nothing of its turn follows it; a command or
  // tool call still open ended when its turn is done.
  function recomputed(events: readonly PellionEvent[]): TranscriptRow[] {
    const turns: PellionEvent[][] = [[]];
    for (const each of events) {
      if (each.kind === "user_message") turns.push([]);
      turns[turns.length - 1].push(each);
    }
    const rows: TranscriptRow[] = [];
    for (const turn of turns) {
      const name = turn[0]?.kind === "user_message" ? `turn:${turn[0].seq}` : "start";
      const done = turn.some((each) => each.kind === "turn_done");
      const byKey = new Map<string, PellionEvent>();
      turn.forEach((each, index) => {
        if (each.kind === "thinking" && index < turn.length - 1) return;
        const key =
          each.kind === "assistant_text"
            ? `${name}|message:${String(each.messageId ?? "")}`
            : each.kind === "tool_call"
              ? `${name}|call:${String(each.callId ?? "")}`
              : each.kind === "command" && typeof each.callId === "string"
                ? `${name}|command:${each.callId}`
                : `seq:${each.seq}`;
        const finished = (text: PellionEvent | undefined) => text?.kind === "assistant_text" && !text.streaming;
        if (!(finished(byKey.get(key)) && finished(each))) byKey.set(key, each);
      });
      for (const [key, each] of byKey) {
        const open = each.kind === "command" ? typeof each.exitCode !== "number" : each.kind === "tool_call" && each.status === "running";
        rows.push(done && open ? { key, event: each, ended: true } : { key, event: each });
      }
    }
    return rows;
  }

  it("folded an event at a time, or a later page first and the earlier after, it reads as recomputed from the events", () => {
    const folder = new RowFolder();
    let held: PellionEvent[] = [];
    for (const next of stream) {
      held = mergeEvents(held, [next], true);
      expect(folder.fold(held), `after ${next.seq}`).toEqual(recomputed(held));
      expect(foldRows(held), `after ${next.seq}`).toEqual(recomputed(held));
    }
    expect(folder.fold(held).filter((row) => row.ended).map((row) => row.event.seq)).toEqual([7, 8]);
    for (const split of [3, 6, 12, 14]) {
      const reading = new RowFolder();
      const later = mergeEvents([], stream.slice(split), false);
      const laterRows = reading.fold(later);
      const all = mergeEvents(later, stream.slice(0, split), false);
      const rows = reading.fold(all);
      expect(laterRows, `from ${split}`).toEqual(recomputed(later));
      expect(rows, `from ${split}`).toEqual(recomputed(all));
      // Rows the earlier page left as they were are the same objects.
      const before = new Map(laterRows.map((row) => [row.key, row]));
      const kept = rows.filter((row) => before.get(row.key)?.event === row.event && Boolean(before.get(row.key)?.ended) === Boolean(row.ended));
      expect(kept.every((row) => row === before.get(row.key))).toBe(true);
    }
  });

  it("a batch after a thread of a thousand turns reads none of the events held, and keeps every other row", () => {
    let reads = 0;
    const watched = (held: PellionEvent) =>
      new Proxy(held, {
        get(target, property, receiver) {
          reads += 1;
          return Reflect.get(target, property, receiver);
        },
      });
    const events: PellionEvent[] = [];
    let seq = 0;
    for (let turn = 0; turn < 1000; turn += 1) {
      events.push(watched(event(++seq, "user_message", { text: `question ${turn}` })));
      events.push(watched(event(++seq, "command", { callId: "c", command: "npm test", exitCode: 0 })));
      events.push(watched(event(++seq, "assistant_text", { messageId: `m${turn}`, text: `answer ${turn}`, streaming: false })));
      events.push(watched(event(++seq, "turn_done", { outcome: "ok" })));
    }
    const folder = new RowFolder();
    let held = mergeEvents([], events, false);
    const first = folder.fold(held);
    let text = "";
    held = mergeEvents(held, [event(++seq, "user_message", { text: "the new question" })], true);
    folder.fold(held);
    for (let piece = 0; piece < 20; piece += 1) {
      text += `piece ${piece} `;
      held = mergeEvents(held, [event(++seq, "assistant_text", { messageId: "new", text, streaming: true })], true);
      reads = 0;
      const rows = folder.fold(held);
      expect(reads).toBe(0);
      expect(rows.slice(0, first.length).every((row, at) => row === first[at])).toBe(true);
      expect(rows.slice(first.length).map((row) => [row.event.kind, row.event.text])).toEqual([
        ["user_message", "the new question"],
        ["assistant_text", text],
      ]);
    }
  });
});

describe("chapters", () => {
  const rows = (from: number, to: number) => Array.from({ length: to - from }, (_, index) => ({ id: from + index }));
  const sizes = (grouped: ReturnType<typeof chapters>) => grouped.map((chapter) => [chapter.start, chapter.rows.length]);

  it.each([
    ["no rows", 0, 0, []],
    ["fewer than a chapter", 30, 0, [[0, 30]]],
    ["counted from the first row", 2 * chapterSize + 5, 0, [[0, chapterSize], [chapterSize, chapterSize], [2 * chapterSize, 5]]],
    ["counted both ways from the row opened with", 3 * chapterSize + 5, 100, [[0, 20], [20, chapterSize], [100, chapterSize], [180, 65]]],
  ])("%s", (_name, count, origin, expected) => {
    expect(sizes(chapters(rows(0, count), origin))).toEqual(expected);
  });

  it("rows added at the end or read back at the start leave the other chapters' arrays as they were", () => {
    const opened = rows(1000, 1200);
    const first = chapters(opened, 0);
    // A streamed row at the end: only the last chapter is new.
    const grown = [...opened, { id: 1200 }];
    const afterAppend = chapters(grown, 0, first);
    expect(afterAppend.map((chapter, index) => chapter.rows === first[index]?.rows)).toEqual([true, true, false]);
    // The chapters a streamed row leaves as they were are the same chapters, so their memos hold.
    expect(afterAppend.map((chapter, index) => chapter === first[index])).toEqual([true, true, false]);
    expect(chapters(grown, 0, afterAppend).every((chapter, index) => chapter === afterAppend[index])).toBe(true);
    // An earlier page of 130 rows: the chapters from the row opened with keep their arrays, and so does every
    // earlier chapter the next page leaves whole.
    const readBack = [...rows(870, 1000), ...grown];
    const afterPage = chapters(readBack, 130, afterAppend);
    expect(afterPage.slice(-3).map((chapter, index) => chapter.rows === afterAppend[index].rows)).toEqual([true, true, true]);
    // Rows read back above move a chapter's place, which it draws: it is a chapter of its own then.
    expect(afterPage.slice(-3).map((chapter, index) => chapter === afterAppend[index])).toEqual([false, false, false]);
    expect(sizes(afterPage)).toEqual([[0, 50], [50, chapterSize], [130, chapterSize], [210, chapterSize], [290, 41]]);
    const again = chapters([...rows(800, 870), ...readBack], 200, afterPage);
    expect(again.slice(2).map((chapter, index) => chapter.rows === afterPage[index + 1].rows)).toEqual([true, true, true, true]);
  });
});

describe("working detection", () => {
  it.each([
    ["a user message", [event(1, "user_message")], "idle", true],
    ["a finished turn", [event(1, "user_message"), event(2, "turn_done")], "working", false],
    ["a deferred launch clears it", [event(1, "user_message"), event(2, "resource_pressure", { status: "deferred" })], "idle", false],
    [
      "pressure recorded while the turn runs does not",
      [event(1, "user_message"), event(2, "command"), event(3, "resource_pressure", { status: "warned" })],
      "working",
      true,
    ],
    ["a deferred job beside the turn does not", [event(1, "thinking"), event(2, "resource_pressure", { status: "deferred" })], "working", true],
    ["the session status without those kinds", [event(1, "assistant_text")], "working", true],
  ])("%s", (_name, events, status, expected) => {
    expect(isWorking(events, status)).toBe(expected);
  });
});

describe("long text", () => {
  const lines = (count: number, width = 3) => Array.from({ length: count }, (_, index) => String(index).padEnd(width, "x")).join("\n");

  it.each([
    ["15 short lines", lines(15), false, lines(15)],
    ["16 short lines", lines(16), true, lines(15)],
    ["640 characters", "a".repeat(640), false, "a".repeat(640)],
    ["641 characters on one line", "a".repeat(641), true, "a".repeat(641)],
    ["15 long lines cut at 1800", lines(15, 200), true, `${lines(15, 200).slice(0, 1800)}…`],
    ["CRLF counts as one break", "a\r\nb", false, "a\nb"],
  ])("%s", (_name, text, clamped, short) => {
    const result = clampText(text);
    expect(result.clamped).toBe(clamped);
    expect(result.short).toBe(short);
  });

  it("reads durations in ms below a second, else seconds", () => {
    expect([0, 999, 1000, 12_345].map(formatDuration)).toEqual(["0ms", "999ms", "1.0s", "12.3s"]);
  });
});

describe("pasted paths", () => {
  it.each([
    ["a drive-letter and a UNC path", 'C:\\work\\a.txt\n"\\\\server\\share\\b.png"', ["C:\\work\\a.txt", "\\\\server\\share\\b.png"]],
    ["a POSIX path with blank lines", "\n /home/ada/notes.md \n\n", ["/home/ada/notes.md"]],
    ["a drive letter with a forward slash", "d:/data", ["d:/data"]],
    ["a relative path among absolute ones", "/tmp/a\nsrc/main.ts", null],
    ["a sentence", "please look at this", null],
    ["21 path lines", Array.from({ length: 21 }, (_, index) => `/tmp/${index}`).join("\n"), null],
    ["only blank lines", "\n  \n", null],
  ])("%s", (_name, text, expected) => {
    expect(pastedPaths(text)).toEqual(expected);
  });
});

describe("uploading files", () => {
  it("sends 2.5 MiB as three chunks, the last one done", async () => {
    const size = Math.floor(2.5 * 1_048_576);
    const data = new Uint8Array(size).map((_, index) => index % 251);
    const chunks: PellionAttachmentChunk[] = [];
    const attached = await uploadFiles(
      [new File([data], "big.bin", { type: "application/octet-stream" })],
      async (chunk) => {
        chunks.push(chunk);
        return chunk.done ? { id: "a1", name: "big.bin", kind: "file", path: "/staged/big.bin" } : null;
      },
      () => "upload-1",
    );
    expect(chunks.map((chunk) => [chunk.offset, chunk.bytes.length, chunk.done])).toEqual([
      [0, 1_048_576, false],
      [1_048_576, 1_048_576, false],
      [2_097_152, size - 2_097_152, true],
    ]);
    expect(chunks.every((chunk) => chunk.uploadId === "upload-1" && chunk.mediaType === "application/octet-stream")).toBe(true);
    expect(chunks[2].bytes.slice(0, 3)).toEqual([2_097_152 % 251, (2_097_152 + 1) % 251, (2_097_152 + 2) % 251]);
    expect(attached.map((attachment) => attachment.path)).toEqual(["/staged/big.bin"]);
  });

  it("sends an empty, unnamed, untyped file as one final chunk", async () => {
    const chunks: PellionAttachmentChunk[] = [];
    await uploadFiles([new File([], "")], async (chunk) => void chunks.push(chunk));
    expect(chunks).toHaveLength(1);
    expect(chunks[0]).toMatchObject({ name: "pasted-attachment", offset: 0, bytes: [], done: true });
    expect(chunks[0].mediaType).toBeUndefined();
  });

  it("merges the tray by path and keeps 20", () => {
    const item = (path: string, id = path) => ({ id, name: path, kind: "file" as const, path });
    const tray = mergeTray([item("/a"), item("/b")], [item("/b", "new-b"), item("/c")]);
    expect(tray.map((attachment) => attachment.id)).toEqual(["/a", "new-b", "/c"]);
    const full = mergeTray([], Array.from({ length: 25 }, (_, index) => item(`/f${index}`)));
    expect(full).toHaveLength(20);
    expect(full[19].path).toBe("/f19");
  });
});

describe("notices", () => {
  it.each([
    ["queued", "  fix   the\nbuild  ", [], "Queued: fix the build"],
    ["queued", "", [{ id: "1", name: "a.png", kind: "file", path: "/a.png" }, { id: "2", name: "src", kind: "folder", path: "/src" }], "Queued: a.png, src"],
    ["queued", "x".repeat(200), [], `Queued: ${"x".repeat(179)}…`],
    ["steered", "go", [], "Current run stopped; Pellion is following your steer now."],
    ["duplicate", "go", [], "That instruction was already accepted."],
    ["started", "go", [], null],
  ] as const)("%s %#", (status, text, attachments, expected) => {
    expect(submitNotice(status, text, [...attachments])).toBe(expected);
  });

  it("words a steered queued instruction by whether a run was stopped", () => {
    expect(steerQueuedNotice("steered")).toBe("Current run stopped; Pellion is following the selected queued instruction now.");
    expect(steerQueuedNotice("started")).toBe("Pellion is following the selected queued instruction now.");
  });

  it.each([
    [new Error("resource_pressure: not enough memory "), "Opus 5 was not seated. not enough memory"],
    ["  ", "Opus 5 was not seated. Pellion gave no reason."],
    [{ message: "runtime offline" }, "Opus 5 was not seated. runtime offline"],
  ])("model refusal %#", (error, expected) => {
    expect(modelSwitchRefusal("Opus 5", error)).toBe(expected);
  });
});

describe("models offered by the switch", () => {
  const status = (connections: PellionStatus["connections"]): PellionStatus => ({ online: true, hud: "listening", connections });

  it("offers the whole catalogue when no connection is known", () => {
    expect(pickerEntries(status([]), null).length).toBeGreaterThan(3);
  });

  it("narrows to ready runtimes and their available models, counting the local host's survey", () => {
    const entries = pickerEntries(
      status([
        { runtime: "claude-code", label: "Claude Code", state: "ready", ready: true, availableModelIds: ["claude-opus-5"] },
        { runtime: "codex", label: "Codex", state: "missing", ready: false },
      ]),
      [
        { id: "local", label: "This computer", sshHost: "", local: true, reachable: true, connections: [{ runtime: "grok-cli", label: "Grok CLI", state: "ready", installed: true }] },
        { id: "far", label: "Far", sshHost: "far", local: false, reachable: true, connections: [{ runtime: "codex", label: "Codex", state: "ready", installed: true }] },
      ],
    );
    expect(entries.map((entry) => entry.id)).toEqual(["claude-opus-5", "grok-4.6", "grok-4.5"]);
  });

  it("keeps every model of a ready runtime that reports an empty model list, as the core sends before discovery", () => {
    const entries = pickerEntries(status([{ runtime: "claude-code", label: "Claude Code", state: "ready", ready: true, availableModelIds: [] }]), null);
    expect(entries.map((entry) => entry.id)).toEqual(["claude-fable-5", "claude-opus-5", "claude-sonnet-5", "claude-haiku-4-5"]);
  });
});

describe("the Coding tray once a message went", () => {
  const file = (name: string, id = name) => ({ id, name, kind: "file" as const, path: `/staged/${name}` });
  // What was in the box as the message went, what is in it when its answer comes, what stays.
  const cases = [
    { name: "all of it went", sent: [file("a")], now: [file("a")], stays: [] },
    { name: "a file given after the Send stays alone", sent: [file("a")], now: [file("a"), file("b")], stays: [file("b")] },
    { name: "a file the user removed meanwhile stays removed", sent: [file("a"), file("b")], now: [file("b")], stays: [] },
    { name: "the same file given again after it stays, as a new one", sent: [file("a")], now: [file("a", "a-again")], stays: [file("a", "a-again")] },
    { name: "a message without files leaves the box as it is", sent: [], now: [file("b")], stays: [file("b")] },
  ];
  it.each(cases)("$name", ({ sent, now, stays }) => {
    expect(withoutSent(now, sent)).toEqual(stays);
  });
});
