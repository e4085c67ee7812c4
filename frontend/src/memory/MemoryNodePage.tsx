import { plural } from "../shell/primitives/labels";
import "./memory.css";
import { useCallback, useEffect, useRef, useState } from "react";
import { ChevronDown, ChevronRight, Download, List, Network, RefreshCw, Search, Upload } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { fromTheApp, isInShell } from "../shell/bridge/ipc";
import { memoryCommands as sharedMemoryCommands } from "../shell/commands/memoryCommands";
import { EmptyState } from "../shell/kit/EmptyState";
import { MessageStrips } from "../shell/frame/MessageStrips";
import type { GraphNode } from "./graphModel";
import { MemoryGraphShell } from "./MemoryGraphShell";
import { onMemoryWrite } from "./memoryWrites";
import {
  classifyMemoryNode,
  formatMemoryDate,
  freshnessLabel,
  contradictionLines,
  matchingCount,
  memoryClasses,
  profileFactKey,
  readMemoryGraphView,
  readMemoryQueryPage,
  redactForDisplay,
  sourceMessageRefs,
  type MemoryClass,
  type MemoryGraphNodeRecord,
  type MemoryDomain,
  type MemoryGraphView,
  type MemoryQueryPage,
  type SourceMessageRef,
} from "./memoryDisplay";

export const frontendVersion = "0.2.7";

type MemoryCommands = Pick<
  typeof sharedMemoryCommands,
  "readMemoryNodeGraph" | "queryMemoryRecords" | "suppressMemoryProfileFact" | "restoreMemoryProfileFact" | "exportMemoryNodeBackup" | "importMemoryNodeBackup"
>;

// The list's answer, with where the next page of the facts and of each section starts.
interface ListAnswer extends MemoryQueryPage {
  nextOffsets: Partial<Record<MemoryDomain | "facts", number | null>>;
  // The search it answers: shown under another, its rows would read as that one's.
  asked: { query: string; memoryClass: string };
}

interface Answers {
  list: ListAnswer | null;
  graph: MemoryQueryPage | null;
  // The search the graph's answer is for: under another, its nodes and count would read as that one's.
  graphAsked: ListAnswer["asked"] | null;
  failed: { list: boolean; graph: boolean };
}

function listAnswer(page: MemoryQueryPage, asked: ListAnswer["asked"]): ListAnswer {
  const nextOffsets: ListAnswer["nextOffsets"] = { facts: page.nextOffset };
  for (const section of page.sections) nextOffsets[section.memoryClass] = section.nodes.length < section.total ? section.nodes.length : null;
  return { ...page, nextOffsets, asked };
}

// A page appended to the records shown, each record once.
function appendOnce(shown: readonly MemoryGraphNodeRecord[], page: readonly MemoryGraphNodeRecord[]): MemoryGraphNodeRecord[] {
  const ids = new Set(shown.map((node) => node.nodeId));
  return [...shown, ...page.filter((node) => !ids.has(node.nodeId) && ids.add(node.nodeId))];
}

export interface MemoryNodePageProps {
  commands?: MemoryCommands;
  onOpenMessage(ref: SourceMessageRef): void;
}

// The graph draws at most what one read of the graph gives; the list opens the rest a page at a time.
const graphPageSize = 500;
const listPageSize = 50;
const sectionSize = 8;
const searchPause = 250;
// How long a search answered while the index is rebuilt stands before it is asked again.
const rebuildingRecheck = 2000;
const memorySearchRebuildingText = "The search index is being rebuilt: some records are not found yet.";

const backupFilter = [{ name: "ORVEL Node JSON", extensions: ["json"] }];

async function saveDialog(options: { title: string; defaultPath: string }): Promise<string | null> {
  if (!isInShell()) throw new Error("Memory backup export requires the installed ORVEL OS desktop app.");
  const dialog = await fromTheApp("shell/bridge/shellDialog", () => import("../shell/bridge/shellDialog"));
  return dialog.save({ ...options, filters: backupFilter });
}

async function openDialog(options: { title: string }): Promise<string | string[] | null> {
  if (!isInShell()) throw new Error("Memory backup import requires the installed ORVEL OS desktop app.");
  const dialog = await fromTheApp("shell/bridge/shellDialog", () => import("../shell/bridge/shellDialog"));
  return dialog.open({ ...options, multiple: false, directory: false, filters: backupFilter });
}

function scheduleIdle(callback: () => void): () => void {
  if (typeof window.requestIdleCallback === "function") {
    const handle = window.requestIdleCallback(callback, { timeout: 400 });
    return () => window.cancelIdleCallback(handle);
  }
  const timer = setTimeout(callback, 0);
  return () => clearTimeout(timer);
}

export function MemoryNodePage({ commands = sharedMemoryCommands, onOpenMessage }: MemoryNodePageProps) {
  const [mode, setMode] = useState<"graph" | "list">("graph");
  const [filter, setFilter] = useState<MemoryClass>("all");
  const [query, setQuery] = useState("");
  const [snapshot, setSnapshot] = useState<MemoryGraphView | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<string | null>(null);
  // What the core matched for the query as it stood when typing paused.
  const [searchText, setSearchText] = useState("");
  // The list and the graph ask for different pages; each keeps its own last answer, and whether
  // its last search failed. Unsearched and unfiltered, the graph's answer holds the counts alone,
  // its nodes being the snapshot's.
  const [answers, setAnswers] = useState<Answers>({ list: null, graph: null, graphAsked: null, failed: { list: false, graph: false } });
  const search = answers[mode];
  const [more, setMore] = useState<string | null>(null);
  const commandsRef = useRef(commands);
  commandsRef.current = commands;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const fail = useCallback((rejection: unknown) => {
    if (mounted.current) setError(redactForDisplay(errorText(rejection), 260));
  }, []);

  // A read overtaken by a later one is dropped, so an older graph never replaces a newer.
  const reads = useRef(0);
  const read = useCallback(async () => {
    const asked = ++reads.current;
    setError(null);
    try {
      const next = await commandsRef.current.readMemoryNodeGraph();
      if (mounted.current && reads.current === asked) setSnapshot(readMemoryGraphView(next));
    } catch (rejection) {
      if (reads.current === asked) fail(rejection);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, [fail]);

  useEffect(() => {
    const timer = setTimeout(() => setSearchText(query.trim()), searchPause);
    return () => clearTimeout(timer);
  }, [query]);

  // Unsearched and unfiltered, the graph draws the snapshot's nodes (the newest records, as many
  // as one graph read gives) and asks the search only for the counts of every class.
  const graphDrawsSnapshot = !searchText && filter === "all";

  // The list asks for the profile facts and the first records of each class; the graph for what it can draw.
  const searches = useRef(0);
  const runSearch = useCallback(async () => {
    const asked = ++searches.current;
    try {
      const request =
        mode === "list"
          ? { query: searchText, memoryClass: filter, profileFactsOnly: true, limit: listPageSize, sectionLimit: sectionSize }
          : { query: searchText, memoryClass: filter, limit: graphDrawsSnapshot ? 0 : graphPageSize };
      const next = readMemoryQueryPage(await commandsRef.current.queryMemoryRecords(request));
      if (mounted.current && searches.current === asked)
        setAnswers((current) => {
          const failed = { ...current.failed, [mode]: false };
          const asked = { query: searchText, memoryClass: filter };
          return mode === "list" ? { ...current, list: listAnswer(next, asked), failed } : { ...current, graph: next, graphAsked: asked, failed };
        });
    } catch (rejection) {
      if (searches.current !== asked) return;
      fail(rejection);
      // The last answer was for another query: shown under this one it would read as this one's.
      if (mounted.current)
        setAnswers((current) => {
          const failed = { ...current.failed, [mode]: true };
          return mode === "list" ? { ...current, list: null, failed } : { ...current, graph: null, graphAsked: null, failed };
        });
    }
  }, [fail, filter, mode, searchText, graphDrawsSnapshot]);
  const runSearchRef = useRef(runSearch);
  runSearchRef.current = runSearch;
  useEffect(() => scheduleIdle(() => void runSearch()), [runSearch]);
  // While the index is rebuilt the answer holds only part of the records: asked again until it is whole.
  const rebuilding = answers[mode]?.indexRebuilding === true;
  useEffect(() => {
    if (!rebuilding) return;
    const timer = setTimeout(() => void runSearchRef.current(), rebuildingRecheck);
    return () => clearTimeout(timer);
  }, [rebuilding, answers]);

  const refresh = useCallback(async () => {
    await Promise.all([read(), runSearchRef.current()]);
  }, [read]);

  useEffect(() => scheduleIdle(() => void read()), [read]);
  // A fact added or saved above the page changes the counts and the facts shown.
  useEffect(() => onMemoryWrite(() => void refresh()), [refresh]);

  // The next page of a section ("facts" for the profile facts), appended to what it shows. The
  // core writes memory on its own, so the records may have moved between two pages: the page is
  // asked from where the last one ended, and a record already shown is not shown again.
  const showMore = async (key: MemoryDomain | "facts") => {
    const listed = answers.list;
    const offset = listed?.nextOffsets[key];
    if (!listed || more || offset === null || offset === undefined) return;
    const asked = searches.current;
    setMore(key);
    try {
      const request =
        key === "facts"
          ? { query: searchText, memoryClass: filter, profileFactsOnly: true, offset, limit: listPageSize }
          : { query: searchText, memoryClass: key, offset, limit: listPageSize };
      const page = readMemoryQueryPage(await commandsRef.current.queryMemoryRecords(request));
      if (!mounted.current || searches.current !== asked) return;
      setAnswers((answered) => {
        const current = answered.list;
        if (!current) return answered;
        const nextOffsets = { ...current.nextOffsets, [key]: page.nextOffset };
        if (key === "facts") return { ...answered, list: { ...current, nodes: appendOnce(current.nodes, page.nodes), total: page.total, nextOffsets } };
        return {
          ...answered,
          list: {
            ...current,
            nextOffsets,
            sections: current.sections.map((section) =>
              section.memoryClass === key ? { ...section, total: page.total, nodes: appendOnce(section.nodes, page.nodes) } : section,
            ),
          },
        };
      });
    } catch (rejection) {
      fail(rejection);
    } finally {
      if (mounted.current) setMore(null);
    }
  };

  // The list and the graph show only the answer of the search the field and class now name: from
  // a new query until its answer, the cards claim nothing and the graph says it is searching.
  const answersNow = (asked: ListAnswer["asked"] | null) => asked !== null && asked.query === query.trim() && asked.memoryClass === filter;
  const listAnswered = answers.list !== null && answersNow(answers.list.asked) ? answers.list : null;
  const graphAnswered = answersNow(answers.graphAsked) ? answers.graph : null;
  const shownSearch = mode === "list" ? listAnswered : graphAnswered;
  const counts = snapshot?.counts;
  // Until the search answers, every record matches an empty search of all classes; another
  // search's count is not known yet.
  const matchedCount = shownSearch ? matchingCount(shownSearch, filter) : !query.trim() && filter === "all" ? counts?.nodeCount ?? null : null;
  // Unsearched and unfiltered, the graph draws the snapshot's nodes without waiting for the counts.
  const graphShowsSnapshot = !query.trim() && filter === "all";
  // Before the core's first answer the body says it is loading, not that nothing matched (the
  // list keeps its cards, which then claim nothing); a failed search shows its error over what is there.
  const awaitingAnswer = (mode === "list" ? search === null : !graphShowsSnapshot && graphAnswered === null) && !answers.failed[mode];

  const openFromGraph = (node: GraphNode) => {
    setMode("list");
    if (node.source) {
      setFilter(classifyMemoryNode(node.source.nodeType));
      setQuery(node.source.label);
      setSearchText(node.source.label.trim());
      setExpanded(node.source.nodeId);
      setNotice(`Opened Memory: ${redactForDisplay(node.source.label, 120)}`);
      return;
    }
    const match = /^cluster:(.+)$/.exec(node.id);
    const memoryClass = memoryClasses.find((entry) => entry.id === match?.[1]);
    setFilter(memoryClass ? memoryClass.id : "all");
    setQuery("");
    setSearchText("");
    setNotice(`Opened Memory: ${redactForDisplay(node.label, 120)}`);
  };

  const governFact = async (node: MemoryGraphNodeRecord) => {
    const key = profileFactKey(node);
    if (!key) return;
    const restoring = node.suppressed;
    setBusy(`${restoring ? "restore" : "suppress"}:${node.nodeId}`);
    setError(null);
    try {
      const next = restoring ? await commandsRef.current.restoreMemoryProfileFact(key) : await commandsRef.current.suppressMemoryProfileFact(key);
      if (!mounted.current) return;
      setSnapshot(readMemoryGraphView(next));
      void runSearchRef.current();
      const label = redactForDisplay(node.label, 120);
      setNotice(restoring ? `Restored ${label}.` : `Suppressed ${label}.`);
    } catch (rejection) {
      fail(rejection);
    } finally {
      if (mounted.current) setBusy(null);
    }
  };

  const exportBackup = async () => {
    setError(null);
    try {
      const date = new Date().toISOString().slice(0, 10);
      const path = await saveDialog({ title: "Export ORVEL Node backup", defaultPath: `orvel-node-backup-${date}.json` });
      if (!path) return;
      setBusy("export");
      const result = await commandsRef.current.exportMemoryNodeBackup(path, frontendVersion);
      const summary = result?.counts ?? { nodeCount: 0, edgeCount: 0, sensitiveSkippedCount: 0 };
      if (mounted.current)
        setNotice(`Exported ${plural(summary.nodeCount, "node", "nodes")} and ${plural(summary.edgeCount, "edge", "edges")}; ${summary.sensitiveSkippedCount} sensitive records skipped.`);
    } catch (rejection) {
      fail(rejection);
    } finally {
      if (mounted.current) setBusy(null);
    }
  };

  const importBackup = async () => {
    setError(null);
    try {
      const path = await openDialog({ title: "Import ORVEL Node backup" });
      if (!path || Array.isArray(path)) return;
      setBusy("import");
      const result = await commandsRef.current.importMemoryNodeBackup(path);
      if (mounted.current)
        setNotice(
          `Merged backup: ${plural(result.nodesAdded, "node", "nodes")} added, ${result.nodesUpdated} updated, ${result.nodesSkipped} kept; ${plural(result.edgesAdded, "edge", "edges")} added, ${result.edgesUpdated} updated, ${result.sensitiveSkippedCount} sensitive records skipped.`,
        );
      await refresh();
    } catch (rejection) {
      fail(rejection);
    } finally {
      if (mounted.current) setBusy(null);
    }
  };

  const countLine = counts
    ? `${plural(counts.nodeCount ?? 0, "node", "nodes")}, ${plural(counts.edgeCount ?? 0, "edge", "edges")}, ${plural(counts.eventCount ?? 0, "event", "events")}`
    : "Loading local Node counts";

  return (
    <section className="memory-node-page" aria-label="ORVEL Node memory">
      <header className="memory-node-header">
        <div>
          <p className="eyebrow">ORVEL Node</p>
          <h2>Local memory graph</h2>
          <p className="muted">
            {countLine}
            {matchedCount === null ? "" : ` · ${matchedCount} matching`}
          </p>
          {rebuilding ? (
            <p className="muted" role="status">
              {memorySearchRebuildingText}
            </p>
          ) : null}
        </div>
        <div className="hero-actions">
          <div className="segmented" role="group" aria-label="Memory view">
            <button type="button" aria-pressed={mode === "graph"} className={mode === "graph" ? "active" : ""} onClick={() => setMode("graph")}>
              <Network size={15} aria-hidden="true" /> Graph
            </button>
            <button type="button" aria-pressed={mode === "list"} className={mode === "list" ? "active" : ""} onClick={() => setMode("list")}>
              <List size={15} aria-hidden="true" /> List
            </button>
          </div>
          <button type="button" className="ghost-button" disabled={busy !== null} onClick={() => void importBackup()}>
            <Upload size={15} aria-hidden="true" /> {busy === "import" ? "Importing…" : "Import"}
          </button>
          <button type="button" className="ghost-button" disabled={busy !== null} onClick={() => void exportBackup()}>
            <Download size={15} aria-hidden="true" /> {busy === "export" ? "Exporting…" : "Export"}
          </button>
          <button type="button" className="ghost-button" disabled={busy !== null} aria-label="Refresh ORVEL Node" title="Refresh ORVEL Node" onClick={() => void refresh()}>
            <RefreshCw size={15} aria-hidden="true" />
          </button>
        </div>
      </header>
      <div className="memory-node-filters">
        <div className="chip-row" role="group" aria-label="Memory classes">
          {memoryClasses.map((entry) => (
            <button key={entry.id} type="button" className={`chip${filter === entry.id ? " active" : ""}`} aria-pressed={filter === entry.id} onClick={() => setFilter(entry.id)}>
              {entry.chip}
            </button>
          ))}
        </div>
        <label className="memory-search">
          <Search size={15} aria-hidden="true" />
          <input type="search" aria-label="Search ORVEL Node" placeholder="Search ORVEL Node" value={query} onChange={(event) => setQuery(event.target.value)} />
        </label>
      </div>
      <MessageStrips
        error={error ? redactForDisplay(error, 280) : null}
        notice={notice ? redactForDisplay(notice, 280) : null}
        onDismissError={() => setError(null)}
        onDismissNotice={() => setNotice(null)}
      />
      {loading || (awaitingAnswer && !error) ? (
        <EmptyState title="Opening local ORVEL Node" body="Reading graph, governance, and the latest injection trace." />
      ) : mode === "graph" ? (
        <MemoryGraphShell
          nodes={(graphShowsSnapshot ? snapshot?.nodes : graphAnswered?.nodes) ?? []}
          matchedTotal={(graphAnswered ? graphAnswered.total : graphShowsSnapshot ? counts?.nodeCount : 0) ?? 0}
          classTotals={graphAnswered?.classCounts}
          edges={snapshot?.edges ?? []}
          filter={filter}
          query={query}
          onOpenList={openFromGraph}
          onOpenMessage={onOpenMessage}
        />
      ) : (
        <MemoryListView
          snapshot={snapshot}
          search={listAnswered}
          more={more}
          onMore={(key) => void showMore(key)}
          busy={busy}
          expanded={expanded}
          onExpand={(id) => setExpanded((current) => (current === id ? null : id))}
          onGovern={(node) => void governFact(node)}
          onOpenMessage={onOpenMessage}
        />
      )}
    </section>
  );
}

interface MemoryListViewProps {
  snapshot: MemoryGraphView | null;
  // Null when the search failed before it answered: the cards then claim no empty result.
  search: ListAnswer | null;
  more: string | null;
  onMore(key: MemoryDomain | "facts"): void;
  busy: string | null;
  expanded: string | null;
  onExpand(id: string): void;
  onGovern(node: MemoryGraphNodeRecord): void;
  onOpenMessage(ref: SourceMessageRef): void;
}

function MemoryListView({ snapshot, search, more, onMore, busy, expanded, onExpand, onGovern, onOpenMessage }: MemoryListViewProps) {
  const trace = snapshot?.latestInjectionTrace ?? null;
  const counts = snapshot?.counts ?? {};
  const labelOf = (id: string | undefined) => snapshot?.nodes.find((node) => node.nodeId === id)?.label;
  const facts = search?.nodes ?? [];
  const factTotal = search?.total ?? 0;
  const factsMore = search?.nextOffsets.facts ?? null;
  const sections = memoryClasses.flatMap((entry) => {
    const found = search?.sections.find((section) => section.memoryClass === entry.id);
    return found && found.total > 0 ? [{ ...entry, id: found.memoryClass, total: found.total, nodes: found.nodes }] : [];
  });

  const selected = (trace?.selectedFactIds ?? []).slice(0, 6).map((id, index) => ({
    id,
    label: labelOf(id) ?? trace?.selectedFactKeys?.[index] ?? "Selected fact",
    reason: trace?.selectedReasons?.[index] ?? "selected",
  }));
  const rejected = (trace?.rejectedCandidateIds ?? []).slice(0, 6).map((id, index) => ({
    id,
    label: labelOf(id) ?? "Suppressed candidate",
    reason: trace?.rejectionReasons?.[index] ?? "not selected",
  }));

  return (
    <div className="memory-list-view">
      <div className="memory-list-main">
        <article className="panel memory-card">
          <header className="memory-card-header">
            <div>
              <p className="eyebrow">Last turn</p>
              <h3>Injection trace</h3>
            </div>
            <span className={`pill${trace?.injectedIntoNativePrompt ? " good" : ""}`}>{trace?.injectedIntoNativePrompt ? "Injected" : "No injection"}</span>
          </header>
          {trace ? (
            <>
              <p className="muted">{redactForDisplay(trace.currentRequestLabel ?? "", 180) || "Most recent runtime request"}</p>
              <div className="trace-columns">
                <section>
                  <h4>Selected</h4>
                  {selected.length ? (
                    <ul>
                      {selected.map((entry, index) => (
                        <li key={`${entry.id}-${index}`}>
                          <strong>{redactForDisplay(entry.label, 100)}</strong> <span className="muted">{redactForDisplay(entry.reason, 80)}</span>
                        </li>
                      ))}
                    </ul>
                  ) : (
                    <p className="muted">No facts cleared the local selector.</p>
                  )}
                </section>
                <section>
                  <h4>Suppressed / skipped</h4>
                  {rejected.length ? (
                    <ul>
                      {rejected.map((entry, index) => (
                        <li key={`${entry.id}-${index}`}>
                          <strong>{redactForDisplay(entry.label, 100)}</strong> <span className="muted">{redactForDisplay(entry.reason, 80)}</span>
                        </li>
                      ))}
                    </ul>
                  ) : (
                    <p className="muted">No suppressed candidates were recorded.</p>
                  )}
                </section>
              </div>
              <footer className="muted trace-footer">
                {redactForDisplay(trace.providerComputeStatus || "local selector", 60)} · {redactForDisplay(trace.selectorVersion ?? "", 60)} · {trace.finalCardCharCount ?? 0} chars
              </footer>
            </>
          ) : (
            <EmptyState title="No injection trace yet" body="The first eligible Quarn turn will record selected and suppressed facts here." />
          )}
        </article>
        <article className="panel memory-card">
          <header className="memory-card-header">
            <div>
              <p className="eyebrow">Node operations</p>
              <h3>Local engine status</h3>
            </div>
            <span className={`pill${snapshot ? " good" : ""}`}>{snapshot ? "Ready" : "Unavailable"}</span>
          </header>
          <div className="engine-cells">
            {[
              ["Graph", counts.nodeCount, "canonical nodes"],
              ["Semantic", counts.embeddingCount, "local embeddings"],
              ["Cognition", counts.pendingCognitionCount, "pending passes"],
              ["Governance", counts.suppressedFactCount, "suppressed facts"],
            ].map(([title, value, caption]) => (
              <div key={String(title)} className="engine-cell">
                <span className="eyebrow">{title}</span>
                <strong>{Number(value) || 0}</strong>
                <span className="muted">{caption}</span>
              </div>
            ))}
          </div>
        </article>
        <article className="panel memory-card">
          <header className="memory-card-header">
            <div>
              <p className="eyebrow">Fact governance</p>
              <h3>Profile facts</h3>
            </div>
            {search ? <span className="pill">{factTotal}</span> : null}
          </header>
          {facts.length ? (
            <ul className="fact-rows">
              {facts.map((node) => {
                const open = expanded === node.nodeId;
                const refs = sourceMessageRefs(node.advancedMetadata);
                const contradictions = contradictionLines(node.advancedMetadata);
                const factBusy = busy === `suppress:${node.nodeId}` || busy === `restore:${node.nodeId}`;
                return (
                  <li key={node.nodeId} className={`fact-row${node.suppressed ? " suppressed" : ""}`} data-node-id={node.nodeId}>
                    <button type="button" className="fact-row-head" aria-expanded={open} onClick={() => onExpand(node.nodeId)}>
                      {open ? <ChevronDown size={15} aria-hidden="true" /> : <ChevronRight size={15} aria-hidden="true" />}
                      <span className="fact-label">{redactForDisplay(node.label, 140)}</span>
                      <span className="fact-summary muted">{redactForDisplay(node.summary, 220)}</span>
                      <span className="pill">{redactForDisplay(node.confidence, 30)}</span>
                      <span className="pill">{freshnessLabel(node.updatedAt)}</span>
                    </button>
                    {open ? (
                      <div className="fact-details">
                        <dl>
                          <dt>Provenance</dt>
                          <dd>{redactForDisplay(node.provenance, 100)}</dd>
                          <dt>Updated</dt>
                          <dd>{formatMemoryDate(node.updatedAt)}</dd>
                          <dt>Connections</dt>
                          <dd>{node.connectedItems.length}</dd>
                          <dt>Contradictions</dt>
                          <dd>{contradictions.length || "None"}</dd>
                        </dl>
                        <div className="hero-actions">
                          {refs.map((ref) => (
                            <button key={`${ref.conversationId}/${ref.messageId}`} type="button" className="ghost-button" onClick={() => onOpenMessage(ref)}>
                              Open source message
                            </button>
                          ))}
                          <button type="button" className="ghost-button" disabled={factBusy} onClick={() => onGovern(node)}>
                            {node.suppressed ? "Restore fact" : "Suppress fact"}
                          </button>
                        </div>
                      </div>
                    ) : null}
                  </li>
                );
              })}
            </ul>
          ) : search ? (
            <EmptyState title="No matching profile facts" body="Try All or clear the search to inspect governed facts." />
          ) : null}
          {factsMore !== null && factTotal > facts.length ? (
            <MoreButton remaining={factTotal - facts.length} busy={more === "facts"} disabled={more !== null} onClick={() => onMore("facts")} />
          ) : null}
        </article>
      </div>
      <aside className="memory-list-side">
        {sections.length ? (
          sections.map((section) => (
            <article key={section.id} className="panel memory-card memory-section" data-memory-class={section.id}>
              <header className="memory-card-header">
                <div>
                  <h3>{section.chip}</h3>
                  <p className="muted">{section.subtitle}</p>
                </div>
                <span className="pill">{section.total}</span>
              </header>
              <ul>
                {section.nodes.map((node) => (
                  <li key={node.nodeId}>
                    <button type="button" className={`memory-node-button${expanded === node.nodeId ? " active" : ""}`} onClick={() => onExpand(node.nodeId)}>
                      <strong>{redactForDisplay(node.label, 100)}</strong>
                      <span className="muted">{redactForDisplay(node.summary, 120)}</span>
                    </button>
                  </li>
                ))}
              </ul>
              {(search?.nextOffsets[section.id] ?? null) !== null && section.total > section.nodes.length ? (
                <MoreButton remaining={section.total - section.nodes.length} busy={more === section.id} disabled={more !== null} onClick={() => onMore(section.id)} />
              ) : null}
            </article>
          ))
        ) : search ? (
          <EmptyState title="No matching sections" body="Change the filter or search to browse ORVEL Node." />
        ) : null}
      </aside>
    </div>
  );
}

function MoreButton({ remaining, busy, disabled, onClick }: { remaining: number; busy: boolean; disabled: boolean; onClick(): void }) {
  return (
    <button type="button" className="ghost-button memory-more" disabled={disabled} aria-busy={busy || undefined} onClick={onClick}>
      +{remaining} more matching records
    </button>
  );
}
