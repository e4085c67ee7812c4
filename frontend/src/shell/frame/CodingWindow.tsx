import { Suspense } from "react";
import { RouteBoundary } from "../kit/RouteBoundary";
import { CodingDomain, forgetFailedViewLoads } from "./lazyViews";
import { CodingLoading } from "./CodingLoading";
import { DispatchAuthorityHost } from "../../pellion/DispatchAuthoritySheet";

// A standalone window for one Pellion session: no bootstrap, sign-in or navigation, so no saved machines or projects either.
export function CodingWindow({ sessionId }: { sessionId: string }) {
  return (
    <div className="app-shell coding-window-shell">
      <RouteBoundary route="Coding" onLeave={() => window.location.assign(window.location.pathname)} onRetry={forgetFailedViewLoads}>
        <Suspense fallback={<CodingLoading standalone />}>
          <CodingDomain active initialSessionId={sessionId} standalone machines={[]} projects={[]} />
        </Suspense>
      </RouteBoundary>
      <DispatchAuthorityHost />
    </div>
  );
}
