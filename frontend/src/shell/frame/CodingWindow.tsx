import { Suspense, useEffect, useState } from "react";
import { workspaceCommands } from "../commands/workspaceCommands";
import { RouteBoundary } from "../kit/RouteBoundary";
import type { WorkspaceRecord } from "../workspace";
import { CodingDomain, forgetFailedViewLoads } from "./lazyViews";
import { CodingLoading } from "./CodingLoading";
import { DispatchAuthorityHost } from "../../pellion/DispatchAuthoritySheet";

const noRecords: WorkspaceRecord[] = [];

// A standalone window for one Pellion session: no sign-in or navigation; the saved machines and projects
// come from one read of the workspace, and the window works without them when that read fails.
export function CodingWindow({ sessionId }: { sessionId: string }) {
  const [records, setRecords] = useState<{ machines: WorkspaceRecord[]; projects: WorkspaceRecord[] }>({ machines: noRecords, projects: noRecords });
  useEffect(() => {
    let live = true;
    workspaceCommands
      .bootstrapWorkspace()
      .then((snapshot) => {
        if (live && snapshot) setRecords({ machines: snapshot.machines ?? noRecords, projects: snapshot.projects ?? noRecords });
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="app-shell coding-window-shell">
      <RouteBoundary route="Coding" onLeave={() => window.location.assign(window.location.pathname)} onRetry={forgetFailedViewLoads}>
        <Suspense fallback={<CodingLoading standalone />}>
          <CodingDomain active initialSessionId={sessionId} standalone machines={records.machines} projects={records.projects} />
        </Suspense>
      </RouteBoundary>
      <DispatchAuthorityHost />
    </div>
  );
}
