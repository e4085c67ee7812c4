import { BrainCircuit } from "lucide-react";
import { PanelHeader, StatusBadge } from "../shell/primitives/ViewPrimitives";
import { InfoButton, useExplainer } from "../shell/kit/Explainer";
import type { CapabilityTemplate } from "./capabilityTemplates";

export function SkillsView({ capabilities }: { capabilities: readonly CapabilityTemplate[] }) {
  const { askPellion } = useExplainer();
  return (
    <section className="panel">
      <div className="panel-title-row">
        <PanelHeader title="Capability templates" icon={BrainCircuit} />
        <InfoButton topic="skills, runtimes, access boundaries, and proof" onAsk={askPellion} />
      </div>
      <div className="capability-grid">
        {capabilities.map((template) => (
          <article key={template.id} className="capability-card" data-capability-id={template.id}>
            <header>
              <strong>{template.title}</strong>
              <StatusBadge status={template.status} />
            </header>
            <p className="capability-kind">
              {template.kind} · {template.runtime}
            </p>
            <p>{template.description}</p>
            <p className="capability-access">{template.access}</p>
          </article>
        ))}
      </div>
    </section>
  );
}
