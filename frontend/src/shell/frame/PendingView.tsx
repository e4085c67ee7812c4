import { Sparkles } from "lucide-react";
import { PanelHeader } from "../primitives/ViewPrimitives";
import { EmptyState } from "../kit/EmptyState";
import { pageTitle } from "./navigation";

// Stands in for a screen whose own work has not landed yet.
export function PendingView({ viewKey, art }: { viewKey: string; art?: string }) {
  const { title, eyebrow } = pageTitle(viewKey);
  return (
    <section className="panel pending-view">
      <PanelHeader title={title} icon={Sparkles} />
      <EmptyState
        title={`${title} is being prepared`}
        body={`${eyebrow}: this screen opens here once it is ready. Everything else in ORVEL OS keeps working meanwhile.`}
        art={art}
      />
    </section>
  );
}
