import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode, type WheelEvent } from "react";
import type { PellionModel } from "../../shell/commands/pellionCommands";
import { chapters, type Chapter, type TranscriptRow } from "./transcriptModel";
import { TranscriptRows } from "./TranscriptRows";
import { formatDate } from "../../shell/primitives/dateFormat";

const earlierEdgePx = 220;
const pinnedEdgePx = 72;
const settleMs = 320;
const seekHoldMs = 420;
const seekResizeHoldMs = 240;

export interface TranscriptViewProps {
  rows: TranscriptRow[];
  activeContextStartSeq: number | null;
  hasEarlier: boolean;
  loadingEarlier: boolean;
  // Resolves once the earlier page is merged: true when it brought events.
  onLoadEarlier(): Promise<boolean>;
  openRows: ReadonlySet<number>;
  onToggleRow(seq: number): void;
  models: PellionModel[];
  // Each change pins the view to the bottom (a submission).
  pinSignal: number;
  empty?: ReactNode;
}

function markTime(at: unknown): { time: string; stamp: string } {
  const date = new Date(typeof at === "number" || typeof at === "string" ? at : NaN);
  if (Number.isNaN(date.getTime())) return { time: "", stamp: "" };
  return {
    time: formatDate(date, { hour: "2-digit", minute: "2-digit" }),
    stamp: formatDate(date, { dateStyle: "medium", timeStyle: "short" }),
  };
}

// A mark's labels are made when its row first shows. It sits on the grid line of its row's index,
// so a new row changes the grid's tracks and leaves every mark as it was.
const TimelineMark = memo(function TimelineMark({ at, user, line }: { at: unknown; user: boolean; line: number }) {
  const { time, stamp } = useMemo(() => markTime(at), [at]);
  return (
    <div className={`conv-timeline-mark ${user ? "user" : "assistant"}`} style={{ gridRowStart: line }} title={`${user ? "You" : "P.E.L.L.I.O.N."} · ${stamp}`}>
      <span className="conv-timeline-time">{time}</span>
    </div>
  );
});

// A chapter's marks, drawn again only when its rows change: a streamed piece draws the newest chapter's alone.
const ChapterMarks = memo(function ChapterMarks({ chapter }: { chapter: Chapter<TranscriptRow> }) {
  return (
    <>
      {chapter.rows.map((row, index) =>
        row.event.kind === "user_message" || row.event.kind === "assistant_text" ? (
          <TimelineMark key={row.key} at={row.event.at} user={row.event.kind === "user_message"} line={chapter.start + index + 1} />
        ) : null,
      )}
    </>
  );
});

interface ChapterViewProps {
  chapter: Chapter<TranscriptRow>;
  // The newest row's key in the chapter that holds it, else null; that chapter is always laid out.
  liveKey: string | null;
  activeContextStartSeq: number | null;
  openRows: ReadonlySet<number>;
  onToggleRow(seq: number): void;
  models: PellionModel[];
  skippableFromSeq: number;
}

// A chapter is laid out whole in the frames it comes in, so keeping the reader's place measures it exactly;
// after that it is skipped while out of view at the size it was laid out at, so rows read back cost
// nothing when the newest row grows.
const ChapterView = memo(function ChapterView({ chapter, liveKey, ...rows }: ChapterViewProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [settled, setSettled] = useState(false);
  useEffect(() => {
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => setSettled(true));
    });
    return () => cancelAnimationFrame(frame);
  }, []);
  // Each row's place in the loaded thread, for the timeline, written here: rows read back above a chapter move
  // its places, and drawing its rows again for that would draw the whole thread.
  useLayoutEffect(() => {
    const elements = ref.current?.querySelectorAll<HTMLElement>(":scope > .conv-row") ?? [];
    elements.forEach((element, index) => {
      const place = String(chapter.start + index);
      if (element.dataset.rowIndex !== place) element.dataset.rowIndex = place;
    });
  }, [chapter]);
  return (
    <div className={`conv-chapter${settled && liveKey === null ? " settled" : ""}`} ref={ref}>
      <TranscriptRows rows={chapter.rows} liveKey={liveKey} {...rows} />
    </div>
  );
});

export function TranscriptView(props: TranscriptViewProps) {
  const { rows, hasEarlier, onLoadEarlier } = props;
  const scrollRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const sliderRef = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const initialPinning = useRef(true);
  const settleTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const loadingEarlier = useRef(false);
  // Where the reader was: the first row in view and its place in it (rows out of view may be laid out
  // only by estimate, so the height alone would not say how far the content grew), else the height.
  const restore = useRef<{ height: number; top: number; seq: string | null; offset: number } | null>(null);
  const seek = useRef<{ fraction: number; until: number; timer: ReturnType<typeof setTimeout> | null } | null>(null);
  const dragging = useRef(false);
  const [thumb, setThumb] = useState(1);
  const rowCount = useRef(rows.length);
  rowCount.current = rows.length;

  const nearBottom = (element: HTMLElement) => element.scrollHeight - element.scrollTop - element.clientHeight <= pinnedEdgePx;

  const readThumb = useCallback(() => {
    const element = scrollRef.current;
    if (!element) return;
    if (element.scrollTop <= 0) return setThumb(0);
    if (nearBottom(element)) return setThumb(1);
    const count = rowCount.current;
    const rect = element.getBoundingClientRect();
    const x = rect.left + Math.min(rect.width / 2, 360);
    for (const dy of [8, Math.min(48, rect.height / 3), rect.height / 2]) {
      const hit = typeof document.elementFromPoint === "function" ? document.elementFromPoint(x, rect.top + dy) : null;
      const row = hit?.closest<HTMLElement>("[data-row-index]");
      if (row && element.contains(row)) return setThumb(count > 1 ? Number(row.dataset.rowIndex) / (count - 1) : 0);
    }
    const scrollable = element.scrollHeight - element.clientHeight;
    setThumb(scrollable > 0 ? element.scrollTop / scrollable : 1);
  }, []);

  // Where the last jump to the bottom left the view: a scroll event that finds it there or lower is that jump's,
  // even when rows that came since put the bottom further down, and keeps the view pinned.
  const followedTo = useRef(-1);

  const toBottom = useCallback(() => {
    const element = scrollRef.current;
    if (!element) return;
    element.scrollTop = element.scrollHeight;
    followedTo.current = element.scrollTop;
    // Each jump restarts the settle period; once it passes, the initial pinning ends.
    if (settleTimer.current) clearTimeout(settleTimer.current);
    settleTimer.current = setTimeout(() => {
      initialPinning.current = false;
      settleTimer.current = null;
    }, settleMs);
  }, []);

  const seeking = () => seek.current !== null;

  const loadEarlier = useCallback(async () => {
    const element = scrollRef.current;
    if (!element || loadingEarlier.current || !hasEarlier || rows.length === 0 || seeking()) return;
    loadingEarlier.current = true;
    pinned.current = false;
    const viewTop = element.getBoundingClientRect().top;
    const row = Array.from(element.querySelectorAll<HTMLElement>("[data-row-index]")).find((candidate) => candidate.getBoundingClientRect().bottom > viewTop) ?? null;
    restore.current = { height: element.scrollHeight, top: element.scrollTop, seq: row?.dataset.seq ?? null, offset: row ? row.getBoundingClientRect().top - viewTop : 0 };
    try {
      if (!(await onLoadEarlier())) restore.current = null;
    } finally {
      loadingEarlier.current = false;
    }
  }, [hasEarlier, onLoadEarlier, rows.length]);

  // An earlier page grows the content above the reader: keep what they were looking at in place.
  const firstKey = rows[0]?.key;
  useLayoutEffect(() => {
    const element = scrollRef.current;
    const remembered = restore.current;
    if (!element || !remembered) return;
    restore.current = null;
    // Found again by its seq: the chapter at the top may be drawn anew.
    const row = remembered.seq === null ? null : element.querySelector<HTMLElement>(`[data-seq="${remembered.seq}"]`);
    if (row) element.scrollTop += row.getBoundingClientRect().top - element.getBoundingClientRect().top - remembered.offset;
    else element.scrollTop = remembered.top + (element.scrollHeight - remembered.height);
  }, [firstKey]);

  // Where the engine has no resize observer, each change of the rows follows the content itself.
  const lastEvent = rows.length ? rows[rows.length - 1].event : null;
  useLayoutEffect(() => {
    if (typeof ResizeObserver !== "undefined") return;
    if (pinned.current && !seeking()) toBottom();
    readThumb();
  }, [rows.length, lastEvent, toBottom, readThumb]);

  useEffect(() => {
    pinned.current = true;
    if (props.pinSignal) toBottom();
  }, [props.pinSignal, toBottom]);

  const applySeek = useCallback((fraction: number) => {
    const element = scrollRef.current;
    if (!element) return;
    const all = element.querySelectorAll<HTMLElement>("[data-row-index]");
    const row = all.length ? all[Math.min(all.length - 1, Math.max(0, Math.round(fraction * (all.length - 1))))] : null;
    if (row) element.scrollTop += row.getBoundingClientRect().top - element.getBoundingClientRect().top;
    else element.scrollTop = fraction * (element.scrollHeight - element.clientHeight);
  }, []);

  // Read through a ref, so the observer below is not made again each time the rows change.
  const loadEarlierRef = useRef(loadEarlier);
  loadEarlierRef.current = loadEarlier;

  const endSeek = useCallback(() => {
    const element = scrollRef.current;
    seek.current = null;
    if (!element) return;
    if (nearBottom(element)) pinned.current = true;
    if (element.scrollTop < earlierEdgePx) void loadEarlierRef.current();
    readThumb();
  }, [readThumb]);

  const holdSeek = useCallback(
    (fraction: number, holdMs: number) => {
      if (seek.current?.timer) clearTimeout(seek.current.timer);
      seek.current = { fraction, until: Date.now() + holdMs, timer: setTimeout(() => (dragging.current ? undefined : endSeek()), holdMs) };
    },
    [endSeek],
  );

  const seekTo = useCallback(
    (fraction: number) => {
      const clamped = Math.min(1, Math.max(0, fraction));
      pinned.current = false;
      initialPinning.current = false;
      holdSeek(clamped, seekHoldMs);
      applySeek(clamped);
      setThumb(clamped);
    },
    [applySeek, holdSeek],
  );

  // Content that grows while pinned stays at the bottom; during a seek the target row is held in place. Done
  // here, after the frame's layout, the heights read cost nothing: read after each batch, they laid out the
  // thread once more per batch.
  useEffect(() => {
    const content = contentRef.current;
    if (!content || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (seek.current) {
        applySeek(seek.current.fraction);
        holdSeek(seek.current.fraction, seekResizeHoldMs);
      } else if (pinned.current) {
        toBottom();
        setThumb(1);
      } else readThumb();
    });
    observer.observe(content);
    return () => observer.disconnect();
  }, [applySeek, holdSeek, toBottom, readThumb]);

  useEffect(
    () => () => {
      if (settleTimer.current) clearTimeout(settleTimer.current);
      if (seek.current?.timer) clearTimeout(seek.current.timer);
    },
    [],
  );

  const onScroll = () => {
    const element = scrollRef.current;
    if (!element) return;
    if (!seeking() && !initialPinning.current && !(pinned.current && element.scrollTop >= followedTo.current - 1)) pinned.current = nearBottom(element);
    if (!seeking() && element.scrollTop < earlierEdgePx) void loadEarlier();
    readThumb();
  };

  const unpin = () => {
    pinned.current = false;
    initialPinning.current = false;
  };

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.pointerType === "touch" || event.pointerType === "pen" || event.target === event.currentTarget) unpin();
    else initialPinning.current = false;
  };

  const sliderFraction = (clientY: number) => {
    const rect = sliderRef.current?.getBoundingClientRect();
    return rect && rect.height > 0 ? (clientY - rect.top) / rect.height : 0;
  };

  const onSliderKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const steps: Record<string, number> = { PageUp: -0.1, PageDown: 0.1, ArrowUp: -0.025, ArrowLeft: -0.025, ArrowDown: 0.025, ArrowRight: 0.025 };
    if (event.key === "Home") seekTo(0);
    else if (event.key === "End") seekTo(1);
    else if (event.key in steps) seekTo(thumb + steps[event.key]);
    else return;
    event.preventDefault();
  };

  const onSliderWheel = (event: WheelEvent<HTMLDivElement>) => {
    const element = scrollRef.current;
    if (!element) return;
    const unit = event.deltaMode === 1 ? 18 : event.deltaMode === 2 ? element.clientHeight : 1;
    unpin();
    element.scrollTop += event.deltaY * unit;
  };

  const hasMarks = useMemo(() => rows.some((row) => row.event.kind === "user_message" || row.event.kind === "assistant_text"), [rows]);
  const percent = Math.round(thumb * 100);
  // The rows the transcript opened with, and those after them, are laid out only near the view. Chapters are
  // counted from the first of them, so rows read back or added leave the other chapters as they were.
  const openedFrom = useRef<number | null>(null);
  if (rows.length === 0) openedFrom.current = null;
  else if (openedFrom.current === null) openedFrom.current = rows[0].event.seq;
  const opened = openedFrom.current;
  const origin = useMemo(() => {
    if (opened === null) return 0;
    const index = rows.findIndex((row) => row.event.seq >= opened);
    return index < 0 ? rows.length : index;
  }, [rows, opened]);
  const chaptered = useRef<Chapter<TranscriptRow>[]>([]);
  const grouped = useMemo(() => (chaptered.current = chapters(rows, origin, chaptered.current)), [rows, origin]);
  const liveKey = rows.length ? rows[rows.length - 1].key : null;

  return (
    <div className="conv-transcript-frame">
      <div className="conv-transcript" ref={scrollRef} onScroll={onScroll} onWheel={unpin} onPointerDown={onPointerDown}>
        <div className="conv-transcript-content" ref={contentRef}>
          {hasEarlier ? <div className="conv-earlier-edge">{props.loadingEarlier ? "Loading the earlier chapter…" : "Scroll up for the earlier saved chapter"}</div> : null}
          {rows.length === 0 ? props.empty : null}
          {grouped.map((chapter, index) => (
            <ChapterView
              key={chapter.rows[0].key}
              chapter={chapter}
              liveKey={index === grouped.length - 1 ? liveKey : null}
              activeContextStartSeq={props.activeContextStartSeq}
              openRows={props.openRows}
              onToggleRow={props.onToggleRow}
              models={props.models}
              skippableFromSeq={opened ?? Infinity}
            />
          ))}
        </div>
      </div>
      {hasMarks ? (
        <div
          className="conv-timeline"
          ref={sliderRef}
          role="slider"
          tabIndex={0}
          aria-label="Thread timeline"
          aria-orientation="vertical"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
          aria-valuetext={`${percent}% through the loaded thread`}
          title="Click or drag to move through this thread"
          onKeyDown={onSliderKey}
          onWheel={onSliderWheel}
          onPointerDown={(event) => {
            if (event.button !== 0) return;
            dragging.current = true;
            event.currentTarget.setPointerCapture?.(event.pointerId);
            seekTo(sliderFraction(event.clientY));
          }}
          onPointerMove={(event) => {
            if (dragging.current) seekTo(sliderFraction(event.clientY));
          }}
          onPointerUp={(event) => {
            if (!dragging.current) return;
            dragging.current = false;
            event.currentTarget.releasePointerCapture?.(event.pointerId);
            holdSeek(seek.current?.fraction ?? thumb, seekHoldMs);
          }}
        >
          <div className="conv-timeline-track" />
          {/* One track between each two rows, and a last line at the bottom: a mark's top is at index / (rows - 1) of the height. */}
          <div className="conv-timeline-marks" style={{ gridTemplateRows: `repeat(${Math.max(rows.length - 1, 1)}, minmax(0, 1fr)) 0px` }}>
            {grouped.map((chapter) => (
              <ChapterMarks key={chapter.rows[0].key} chapter={chapter} />
            ))}
          </div>
          <div className="conv-timeline-thumb" style={{ top: `${thumb * 100}%` }} />
        </div>
      ) : null}
    </div>
  );
}
