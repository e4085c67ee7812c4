import { createElement, type ComponentType } from "react";
import { appProvenHere, fromTheApp } from "../bridge/ipc";

type LoadState<P> =
  | { status: "idle" }
  | { status: "pending"; promise: Promise<void> }
  | { status: "done"; component: ComponentType<P> }
  | { status: "failed"; error: unknown };

const failedLoads = new Set<() => void>();
const warmers: (() => Promise<void>)[] = [];

// Forgets failed loads, so the next render of those views loads them afresh ("Try again", or the
// app back after it was away). A style sheet that failed with them is fetched again: the module
// loader asks for each sheet once, and would not ask for it again.
export function forgetFailedViewLoads(): void {
  for (const forget of failedLoads) forget();
  failedLoads.clear();
  if (typeof document === "undefined") return;
  void appProvenHere().then((proven) => {
    if (!proven) return;
    for (const link of Array.from(document.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]'))) {
      if (link.sheet) continue;
      const again = link.cloneNode() as HTMLLinkElement;
      link.replaceWith(again);
    }
  });
}

// Modules the screens load of themselves as they need them, beside the screens' own: the memory
// picture the Memory screen draws (moving or not), the file dialogs, the event listener.
const alsoWarmed: [name: string, load: () => Promise<unknown>][] = [
  ["memory/NebulaCanvas", () => import("../../memory/NebulaCanvas")],
  ["shell/bridge/shellDialog", () => import("../bridge/shellDialog")],
  ["shell/bridge/shellEvent", () => import("../bridge/shellEvent")],
];

// Loads every screen's module (its script and style) once the page is up, so a screen opens
// also while the app is away, when nothing more can be fetched from it.
export function warmLazyViews(): Promise<void> {
  return Promise.all([...warmers.map((warm) => warm()), ...alsoWarmed.map(([name, load]) => fromTheApp(name, load).catch(() => undefined))]).then(() => undefined);
}

// Like React's lazy, except that a failed load can be retried.
function retryableLazy<P extends object>(name: string, load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let state: LoadState<P> = { status: "idle" };
  const forget = () => {
    if (state.status === "failed") state = { status: "idle" };
  };
  const start = (): Promise<void> => {
    if (state.status === "pending") return state.promise;
    if (state.status !== "idle") return Promise.resolve();
    const promise = fromTheApp(name, load).then(
      (component) => {
        state = { status: "done", component };
      },
      (error) => {
        state = { status: "failed", error };
        failedLoads.add(forget);
      },
    );
    state = { status: "pending", promise };
    return promise;
  };
  warmers.push(start);
  return function LazyView(props: P) {
    if (state.status === "done") return createElement(state.component, props);
    if (state.status === "failed") {
      failedLoads.add(forget);
      throw state.error;
    }
    throw start();
  };
}

// Large screens load on first use, each as its own module.
export const MessagesDomain = retryableLazy("messages/MessagesDomain", () => import("../../messages/MessagesDomain").then((module) => module.MessagesDomain));
export const TeamsDomain = retryableLazy("teams/TeamsDomain", () => import("../../teams/TeamsDomain").then((module) => module.TeamsDomain));
export const CodingDomain = retryableLazy("coding/CodingDomain", () => import("../../coding/CodingDomain").then((module) => module.CodingDomain));
export const VaultDomain = retryableLazy("vault/VaultDomain", () => import("../../vault/VaultDomain").then((module) => module.VaultDomain));
export const DashboardsView = retryableLazy("dashboards/DashboardsView", () => import("../../dashboards/DashboardsView").then((module) => module.DashboardsView));
export const SyncView = retryableLazy("sync/SyncView", () => import("../../sync/SyncView").then((module) => module.SyncView));
export const FilesScreen = retryableLazy("files/FilesScreen", () => import("../../files/FilesScreen").then((module) => module.FilesScreen));
export const AutomationsScreen = retryableLazy("automations/AutomationsScreen", () => import("../../automations/AutomationsScreen").then((module) => module.AutomationsScreen));
export const SystemsScreen = retryableLazy("systems/SystemsScreen", () => import("../../systems/SystemsScreen").then((module) => module.SystemsScreen));
export const RuntimesScreen = retryableLazy("runtimes/RuntimesScreen", () => import("../../runtimes/RuntimesScreen").then((module) => module.RuntimesScreen));
export const ProjectsView = retryableLazy("projects/ProjectsView", () => import("../../projects/ProjectsView").then((module) => module.ProjectsView));
export const ProofView = retryableLazy("proof/ProofView", () => import("../../proof/ProofView").then((module) => module.ProofView));
export const TimelineView = retryableLazy("timeline/TimelineView", () => import("../../timeline/TimelineView").then((module) => module.TimelineView));
export const VoiceOrb = retryableLazy("voice/VoiceOrb", () => import("../../voice/VoiceOrb").then((module) => module.VoiceOrb));
export const SettingsView = retryableLazy("settings/SettingsView", () => import("../../settings/SettingsView").then((module) => module.SettingsView));
