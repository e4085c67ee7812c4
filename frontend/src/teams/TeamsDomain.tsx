import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { latestReads } from "../shell/primitives/latestRead";
import { inNextTask } from "../shell/primitives/nextTask";
import { errorText } from "../shell/bridge/commandBridge";
import { isInShell } from "../shell/bridge/ipc";
import { pellionCommands } from "../shell/commands/pellionCommands";
import { teamsCommands, type TeamsState } from "../shell/commands/teamsCommands";
import type { WorkspaceSnapshot } from "../shell/workspace";
import { dispatchHostKey, ensureDispatchAcknowledged, hostAcknowledgment } from "../pellion/dispatchAuthority";
import { pellionModelCatalogue } from "../pellion/modelCatalogue";
import { discoverRuntimeHosts } from "../runtimes/runtimeHosts";
import { useSavedMachines } from "../runtimes/savedMachines";
import { buildCapabilities, type Capability } from "../skills/teamRuntimeRows";
import { recommendPacks, stampReadings, type TeamPack } from "./capabilities";
import { machineAnswers, type MachineAnswer } from "./machineAnswers";
import { CapabilitySetup } from "./CapabilitySetup";
import { CapacityAudit } from "./CapacityAudit";
import {
  adoptsDispatchResult,
  adoptsProgress,
  buildRequests,
  dispatchFailureText,
  hostLabelFor,
  markFinished,
  markRunning,
  outcomeEntries,
  teamFromPack,
  type DelegationTask,
  type TaskResult,
} from "./delegationRules";
import { TeamsOrchestrationPanel } from "./orchestration/TeamsOrchestrationPanel";
import { PacksView } from "./PacksView";
import { TeamsBoard } from "./TeamsBoard";
import { thisComputerTargets, thisComputerWording } from "./thisComputer";
import { ThisComputerPanel } from "./ThisComputerPanel";
import { TeamsMessage, type TeamsMessageValue } from "./TeamsMessage";
import { useProgressEvent } from "./progressReader";
import { activeTeam, normalizeTeamsState, replaceTeam, shareDrawnParts, type CapacityReading, type RuntimePlan, type TeamsDocument } from "./teamsModel";
import "./TeamsDomain.css";

export interface TeamsDomainProps {
  active: boolean;
  snapshot?: WorkspaceSnapshot | null;
}

type View = "welcome" | "packs" | "board";

const saveFailedText = "We could not save this team. Try again.";

interface ProgressPayload {
  teamsState?: TeamsState | null;
  ledgerError?: string | null;
}

export function TeamsDomain(props: TeamsDomainProps) {
  return (
    <div className="teams-host" data-active={props.active}>
      <TeamsScreen {...props} />
    </div>
  );
}

function TeamsScreen({ active, snapshot }: TeamsDomainProps) {
  const machines = useSavedMachines(snapshot?.machines, active);
  const provider = snapshot?.provider ?? null;
  const [phase, setPhase] = useState<"loading" | "error" | "ready">("loading");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [doc, setDocState] = useState<TeamsDocument>(() => normalizeTeamsState(null));
  const [capabilities, setCapabilities] = useState<Capability[]>([]);
  const [machinesAnswered, setMachinesAnswered] = useState<MachineAnswer[]>([]);
  const [readings, setReadings] = useState<CapacityReading[]>([]);
  // The intake's stored readings, the first usage read and each measure the user asks for: one
  // asked earlier never replaces one asked later.
  const readingReads = useState(latestReads)[0];
  const [view, setView] = useState<View>("welcome");
  const [setupOpen, setSetupOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [measuring, setMeasuring] = useState(false);
  const [message, setMessage] = useState<TeamsMessageValue | null>(null);
  const [workingDirectory, setWorkingDirectory] = useState("");
  const [now, setNow] = useState(() => Date.now());
  const [judgmentOpen, setJudgmentOpen] = useState(false);
  const [acknowledging, setAcknowledging] = useState(false);

  const docRef = useRef(doc);
  // The document last drawn; the held one (docRef) may be a progress event ahead of it.
  const shownDoc = useRef(doc);
  const setDoc = useCallback((next: TeamsDocument) => {
    docRef.current = next;
    shownDoc.current = next;
    setDocState(next);
  }, []);
  const machinesRef = useRef(machines);
  machinesRef.current = machines;
  const providerRef = useRef(provider);
  providerRef.current = provider;
  const capabilitiesRef = useRef(capabilities);
  capabilitiesRef.current = capabilities;
  const saveSequence = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The newest survey alone may change the capabilities.
  const surveyRun = useRef(0);
  // Settles with this computer's capabilities; the other machines' are merged in as they answer.
  const survey = useCallback(() => {
    const run = ++surveyRun.current;
    const models = pellionCommands.models().then(
      (list) => (Array.isArray(list) ? list : [...pellionModelCatalogue]),
      () => [...pellionModelCatalogue],
    );
    let localIn: (capabilities: Capability[]) => void = () => undefined;
    const local = new Promise<Capability[]>((resolve) => (localIn = resolve));
    const all = discoverRuntimeHosts(machinesRef.current, false, pellionCommands, {
      onHosts: (hosts, progress) => {
        void models.then((list) => {
          const next = buildCapabilities(hosts, list, providerRef.current);
          localIn(next);
          if (mounted.current && run === surveyRun.current) {
            setCapabilities(next);
            setMachinesAnswered(machineAnswers(hosts, progress));
          }
        });
      },
      // Every host says "checking…" until its answer is in.
      onAsking: (progress) => {
        if (mounted.current && run === surveyRun.current) setMachinesAnswered(machineAnswers([], progress));
      },
    });
    return Promise.race([local, all.then(() => local)]);
  }, []);

  const resurvey = useCallback(async () => {
    try {
      await survey();
    } catch (rejection) {
      if (mounted.current) setMessage({ text: "We could not survey your runtimes. Try again.", details: errorText(rejection) });
    }
  }, [survey]);

  // The screen shows once the state is read; this computer and each machine join as they answer,
  // and the capacity readings replace the intake's when they come.
  const open = useCallback(async () => {
    setPhase("loading");
    setLoadError(null);
    const intakeReadings = readingReads.ask();
    const usageReadings = readingReads.ask();
    // Both settle as values at once, so a failure before the state is read is no stray rejection.
    const usage = pellionCommands.usage().then(
      (entries) => entries,
      () => null,
    );
    const read = teamsCommands.readTeamsState();
    // Asked in a task of its own, after the state read is on its way: a request for every machine
    // sent within the click would lengthen the task that first draws the screen, and be answered
    // before the state the screen waits on.
    const surveyed = new Promise<boolean>((resolve) => {
      inNextTask(() => {
        if (!mounted.current) return resolve(false);
        survey().then(
          () => resolve(true),
          () => resolve(false),
        );
      });
    });
    const [stateResult] = await Promise.allSettled([read]);
    if (!mounted.current) return;
    if (stateResult.status === "rejected") {
      setLoadError(errorText(stateResult.reason));
      setPhase("error");
      return;
    }
    const state = normalizeTeamsState(stateResult.value);
    setDoc(state);
    if (intakeReadings()) setReadings(state.intake?.capacityMeasurements ?? []);
    setView(state.teams.length ? "board" : state.intake ? "packs" : "welcome");
    setNow(Date.now());
    setPhase("ready");
    void usage.then((entries) => {
      const measured = Array.isArray(entries) ? stampReadings(entries, new Date()) : [];
      if (mounted.current && measured.length && usageReadings()) setReadings(measured);
    });
    // A failed survey leaves none.
    void surveyed.then((answered) => {
      if (answered || !mounted.current) return;
      setCapabilities([]);
      setMachinesAnswered([]);
    });
  }, [survey, setDoc, readingReads]);

  useEffect(() => {
    void open();
  }, [open]);

  // A machine list read again on entering (saved from another tab, or restored) is surveyed at once.
  const machinesKey = machines.map((machine) => `${machine.id}\u0000${typeof machine.sshHost === "string" ? machine.sshHost : ""}`).join("\n");
  const surveyedKey = useRef(machinesKey);
  useEffect(() => {
    if (surveyedKey.current === machinesKey) return;
    surveyedKey.current = machinesKey;
    void resurvey();
  }, [machinesKey, resurvey]);

  // Shows the change at once; the stored document (from the newest save only) replaces it.
  const save = useCallback(
    async (next: TeamsDocument, failureText = saveFailedText): Promise<boolean> => {
      const sequence = ++saveSequence.current;
      setDoc(next);
      setSaving(true);
      try {
        const stored = await teamsCommands.saveTeamsState(next);
        if (mounted.current && sequence === saveSequence.current) setDoc(normalizeTeamsState(stored));
        return true;
      } catch (rejection) {
        if (mounted.current) setMessage({ text: failureText, details: errorText(rejection) });
        return false;
      } finally {
        if (mounted.current && sequence === saveSequence.current) setSaving(false);
      }
    },
    [setDoc],
  );

  // The acknowledgement sheet reads and extends the document this screen holds, through this screen's save.
  const acknowledgementState = useMemo(
    () => ({
      readTeamsState: async () => docRef.current,
      saveTeamsState: async (next: TeamsState) => {
        if (!(await save(normalizeTeamsState(next)))) throw new Error(saveFailedText);
        return docRef.current;
      },
    }),
    [save],
  );

  const acknowledgeThisComputer = async () => {
    setAcknowledging(true);
    try {
      await ensureDispatchAcknowledged(thisComputerTargets(capabilitiesRef.current), acknowledgementState, thisComputerWording);
    } catch (rejection) {
      if (mounted.current && errorText(rejection) !== saveFailedText) setMessage({ text: "We could not acknowledge this computer. Try again.", details: errorText(rejection) });
    } finally {
      if (mounted.current) setAcknowledging(false);
    }
  };

  // A progress event is held at once (every action reads the held document), but drawn at most
  // once a frame: the last one adopted, with what it brings unchanged kept as the drawn objects,
  // so the memoised parts of the board are not drawn again.
  const progressFrame = useRef<(() => void) | null>(null);
  useEffect(
    () => () => {
      progressFrame.current?.();
      progressFrame.current = null;
    },
    [],
  );
  const drawHeldProgress = useCallback(() => {
    progressFrame.current = null;
    if (!mounted.current) return;
    if (docRef.current === shownDoc.current) return;
    const shared = shareDrawnParts(shownDoc.current, docRef.current);
    docRef.current = shared;
    shownDoc.current = shared;
    setDocState(shared);
  }, []);

  // A team the worker did not send again arrives as the object it came as before; its drawn
  // form is kept with it, so an unchanged team is not drawn again.
  const drawnTeams = useRef(new WeakMap<object, TeamsDocument["teams"][number]>());
  useProgressEvent<ProgressPayload>(
    "teams://delegation-progress",
    (payload) => {
      if (payload.teamsState) {
        const normalized = normalizeTeamsState(payload.teamsState);
        const raw = Array.isArray(payload.teamsState.teams) ? (payload.teamsState.teams as object[]) : [];
        const incoming = {
          ...normalized,
          teams: normalized.teams.map((team, index) => {
            const from = raw[index];
            if (!from || typeof from !== "object") return team;
            const drawn = drawnTeams.current.get(from);
            if (drawn) return drawn;
            drawnTeams.current.set(from, team);
            return team;
          }),
        };
        if (adoptsProgress(docRef.current, incoming)) {
          docRef.current = incoming;
          if (!progressFrame.current) {
            if (typeof requestAnimationFrame === "function" && document.visibilityState === "visible") {
              const frame = requestAnimationFrame(drawHeldProgress);
              progressFrame.current = () => cancelAnimationFrame(frame);
            } else {
              const timer = setTimeout(drawHeldProgress, 0);
              progressFrame.current = () => clearTimeout(timer);
            }
          }
        }
      }
      if (payload.ledgerError) setMessage({ text: "The outcome ledger could not be updated for that run.", details: payload.ledgerError });
    },
    active,
  );

  const measure = async () => {
    setMeasuring(true);
    const measured = readingReads.ask();
    try {
      const entries = await pellionCommands.usage();
      if (mounted.current && measured()) setReadings(stampReadings(Array.isArray(entries) ? entries : [], new Date()));
    } catch (rejection) {
      if (mounted.current) setMessage({ text: "We could not read current runtime usage. Existing readings remain dated.", details: errorText(rejection) });
    } finally {
      if (mounted.current) {
        setMeasuring(false);
        setNow(Date.now());
      }
    }
  };

  const connect = async (runtimeKind: string): Promise<boolean> => {
    try {
      await pellionCommands.connectRuntime(runtimeKind);
    } catch {
      return false;
    }
    await resurvey();
    return true;
  };

  const completeSetup = async (plans: RuntimePlan[], workTypes: string[], workNotes: string) => {
    const intake = { schemaVersion: 1 as const, runtimes: plans, workTypes, workNotes, completedAt: new Date().toISOString(), capacityMeasurements: readings };
    if (!(await save({ ...docRef.current, intake }))) return;
    setSetupOpen(false);
    setView("packs");
  };

  const usePack = async (pack: TeamPack) => {
    const team = teamFromPack(pack, capabilitiesRef.current, docRef.current.intake, new Date());
    const current = docRef.current;
    if (!(await save({ ...current, teams: [...current.teams, team], activeTeamId: team.teamId }))) return;
    setView("board");
  };

  // Delegates a set of tasks on the active team; the (seat, task) pairs sent, or null when nothing was.
  const delegate = useCallback(
    async (tasks: DelegationTask[], directory: string): Promise<{ agentId: string; taskId: string }[] | null> => {
      const team = activeTeam(docRef.current);
      if (!team || tasks.length === 0) return null;
      const built = buildRequests(team, tasks, capabilitiesRef.current, machinesRef.current, directory);
      if ("error" in built) {
        setMessage({ text: built.error });
        return null;
      }
      const { requests } = built;
      const targets = requests.map((request) => {
        const capability = capabilitiesRef.current.find((entry) => entry.runtimeId === request.runtimeId);
        return { runtimeKind: request.runtimeKind, runtimeLabel: capability?.label ?? request.runtimeLabel, hostLabel: hostLabelFor(capability, request.sshHost ?? null), sshHost: request.sshHost ?? null };
      });
      let acknowledged = false;
      try {
        acknowledged = await ensureDispatchAcknowledged(targets, acknowledgementState);
      } catch (rejection) {
        if (errorText(rejection) !== saveFailedText) setMessage({ text: "We could not delegate this task. Review the technical details, then try again.", details: errorText(rejection) });
        return null;
      }
      if (!acknowledged) return null;
      const pairs = requests.map((request) => ({ agentId: request.agentId, taskId: request.taskId }));

      if (isInShell()) {
        try {
          const result = normalizeTeamsState(await teamsCommands.dispatchTeamTasks(requests));
          if (adoptsDispatchResult(docRef.current, result)) setDoc(result);
          setMessage(null);
          return pairs;
        } catch (rejection) {
          const raw = errorText(rejection);
          setMessage({ text: dispatchFailureText(raw), details: raw });
          return null;
        }
      }

      // The browser preview runs the batch itself.
      if (!(await save(replaceTeam(docRef.current, markRunning(team, requests, new Date()))))) return null;
      const settled = await Promise.allSettled(requests.map((request) => teamsCommands.executeTeamTask(request)));
      const results: TaskResult[] = settled.map((outcome, index) =>
        outcome.status === "fulfilled" ? { request: requests[index], snapshot: outcome.value } : { request: requests[index], failure: errorText(outcome.reason) },
      );
      const latest = docRef.current.teams.find((entry) => entry.teamId === team.teamId) ?? team;
      const finished = markFinished(latest, results, new Date());
      if (!(await save(replaceTeam(docRef.current, finished)))) return pairs;
      const ledger = docRef.current.outcomeLedger;
      const entries = [...ledger.entries, ...outcomeEntries(ledger.entries, finished, results)];
      await save({ ...docRef.current, outcomeLedger: { ...ledger, entries } }, "The work finished, but its outcome could not be recorded in the ledger.");
      return pairs;
    },
    [save, setDoc, acknowledgementState],
  );

  if (phase === "loading") {
    return (
      <section className="teams-domain teams-state" aria-busy="true">
        <p>Loading Teams…</p>
      </section>
    );
  }
  if (phase === "error") {
    return (
      <section className="teams-domain teams-state">
        <TeamsMessage message={{ text: "We could not load Teams. Try again.", details: loadError }} />
        <button type="button" className="primary-button" onClick={() => void open()}>
          Try again
        </button>
      </section>
    );
  }

  const team = activeTeam(doc);
  const shownView: View = view === "board" && !team ? (doc.intake ? "packs" : "welcome") : view;
  const packs = shownView === "packs" ? recommendPacks(capabilities, doc.intake, readings, now) : [];

  return (
    <section className="teams-domain" data-view={shownView}>
      <TeamsMessage message={message} />
      <ThisComputerPanel acknowledgment={hostAcknowledgment(doc, dispatchHostKey(null))} busy={acknowledging} onAcknowledge={() => void acknowledgeThisComputer()} />
      {shownView === "welcome" ? (
        <>
          <section className="teams-panel teams-welcome" aria-label="Start with what you already own">
            <h2>Start with what you already own</h2>
            <p>Tell us your runtimes and the work you do. We will measure what they can support before you build a team.</p>
            <button type="button" className="primary-button" onClick={() => setSetupOpen(true)}>
              Audit your capacity
            </button>
          </section>
          <CapacityAudit capabilities={capabilities} intake={doc.intake} readings={readings} measuring={measuring} now={now} onMeasure={() => void measure()} />
        </>
      ) : null}
      {shownView === "packs" ? (
        <>
          <PacksView packs={packs} machines={machinesAnswered} busy={saving} onUse={(pack) => void usePack(pack)} onChangeCapabilities={() => setSetupOpen(true)} onRecheck={() => void resurvey()} />
          <CapacityAudit capabilities={capabilities} intake={doc.intake} readings={readings} measuring={measuring} now={now} onMeasure={() => void measure()} />
        </>
      ) : null}
      {shownView === "board" && team ? (
        <TeamsBoard
          state={doc}
          team={team}
          capabilities={capabilities}
          machineAnswers={machinesAnswered}
          readings={readings}
          machines={machines}
          saving={saving}
          workingDirectory={workingDirectory}
          onWorkingDirectory={setWorkingDirectory}
          onSave={(next) => save(next)}
          onDelegate={delegate}
          onNewTeam={() => setView("packs")}
          onSetup={() => setSetupOpen(true)}
          onJudge={() => setJudgmentOpen(true)}
          orchestration={(authorityButton) => (
            <TeamsOrchestrationPanel
              state={doc}
              team={team}
              save={async (next) => ((await save(normalizeTeamsState(next))) ? docRef.current : null)}
              delegate={delegate}
              workingDirectory={workingDirectory}
              capabilities={capabilities}
              capacityReadings={readings}
              providerAvailable={provider?.assistantAvailable === true}
              judgmentOpen={judgmentOpen}
              onJudgmentClose={() => setJudgmentOpen(false)}
              authorityButton={(seat) => authorityButton(seat)}
            />
          )}
        />
      ) : null}
      <CapabilitySetup
        open={setupOpen}
        capabilities={capabilities}
        intake={doc.intake}
        busy={saving}
        onClose={() => setSetupOpen(false)}
        onConnect={connect}
        onComplete={(plans, workTypes, notes) => void completeSetup(plans, workTypes, notes)}
      />
    </section>
  );
}
