import "./skills.css";
import { useCallback, useEffect, useState } from "react";
import { BrainCircuit, RefreshCw } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { pellionCommands } from "../shell/commands/pellionCommands";
import { EmptyState, SetupButton } from "../shell/kit/EmptyState";
import { InfoButton, useExplainer } from "../shell/kit/Explainer";
import { Modal } from "../shell/kit/Modal";
import { SafeMarkdown } from "../shell/kit/SafeMarkdown";
import { StatusBadge } from "../shell/primitives/ViewPrimitives";
import { loadPellionTransport } from "../pellion/transportLoader";
import type { CapabilityTemplate } from "./capabilityTemplates";
import {
  doctrineNotSavedLead,
  nativeSkillFrom,
  nativeSkillsFrom,
  runtimeListText,
  runtimeReadinessText,
  skillForgeSteps,
  skillsUnavailableLead,
  skillsUnavailableTail,
  type NativeSkill,
} from "./nativeSkills";

type OpenDialog = { kind: "template"; id: string } | { kind: "skill"; id: string } | { kind: "setup" } | null;

export function SkillsView({ capabilities }: { capabilities: readonly CapabilityTemplate[] }) {
  const { askPellion } = useExplainer();
  const [skills, setSkills] = useState<NativeSkill[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<OpenDialog>(null);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const transport = await loadPellionTransport();
      setSkills(nativeSkillsFrom(await transport.nativeSkills()));
    } catch (failure) {
      // The skills already shown stay; only the error line is added.
      setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const anything = skills.length > 0 || capabilities.length > 0;
  const replaceSkill = (updated: NativeSkill) => setSkills((list) => list.map((skill) => (skill.id === updated.id ? updated : skill)));
  const openSkill = dialog?.kind === "skill" ? skills.find((skill) => skill.id === dialog.id) : undefined;
  const openTemplate = dialog?.kind === "template" ? capabilities.find((template) => template.id === dialog.id) : undefined;
  const dialogTitle = openTemplate?.title ?? openSkill?.name ?? (dialog?.kind === "setup" ? "Set up a skill" : "");

  return (
    <section className="panel skills-view">
      <div className="panel-title-row skills-header">
        <div className="panel-header">
          <BrainCircuit size={18} aria-hidden="true" />
          <h2>Skills</h2>
          <InfoButton topic="skills, runtimes, access boundaries, and proof" onAsk={askPellion} />
        </div>
        <div className="skills-header-actions">
          {anything ? (
            <button type="button" className="ghost-button" onClick={() => setDialog({ kind: "setup" })}>
              Set up skill
            </button>
          ) : null}
          <button type="button" className="ghost-button" disabled={loading} onClick={() => void load()}>
            <RefreshCw size={14} aria-hidden="true" className={loading ? "skills-spin" : undefined} />
            Refresh
          </button>
        </div>
      </div>
      {error ? (
        <p className="skills-error" role="alert">
          <strong>{skillsUnavailableLead}</strong> {error}
          {skillsUnavailableTail}
        </p>
      ) : null}
      {loading && !anything ? (
        <p className="skills-muted" role="status">
          Reading skill registry…
        </p>
      ) : !anything && !error ? (
        <EmptyState
          title="No skills set up"
          body="Set up a reusable skill when you want ORVEL to run a bounded capability."
          icon={BrainCircuit}
          action={<SetupButton label="Set up a skill" onClick={() => setDialog({ kind: "setup" })} />}
          explain={<InfoButton topic="setting up a reusable ORVEL skill" onAsk={askPellion} />}
        />
      ) : anything ? (
        <div className="skills-list" role="region" aria-label="Your skills">
          <h3>Your skills</h3>
          <ul>
            {skills.map((skill) => (
              <li key={`skill:${skill.id}`}>
                <button type="button" className="skills-row" data-skill-id={skill.id} onClick={() => setDialog({ kind: "skill", id: skill.id })}>
                  <span className="skills-row-main">
                    <strong>{skill.name}</strong>
                    <span className="skills-muted">{skill.triggerDescription}</span>
                  </span>
                  <span className="skills-row-side">
                    <span className="skills-runtimes">{runtimeListText(skill)}</span>
                    <span className={`skills-state ${skill.enabled ? "is-enabled" : "is-disabled"}`}>{skill.enabled ? "Enabled" : "Disabled"}</span>
                  </span>
                </button>
              </li>
            ))}
            {capabilities.map((template) => (
              <li key={`template:${template.id}`}>
                <button type="button" className="skills-row" data-capability-id={template.id} onClick={() => setDialog({ kind: "template", id: template.id })}>
                  <span className="skills-row-main">
                    <strong>{template.title}</strong>
                    <span className="skills-muted">{template.description}</span>
                  </span>
                  <span className="skills-row-side">
                    <span className="skills-runtimes">{template.runtime}</span>
                    <StatusBadge status={template.status} />
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      <Modal open={Boolean(dialogTitle)} title={dialogTitle} onClose={() => setDialog(null)} width="lg">
        {openTemplate ? <TemplateDetail template={openTemplate} /> : null}
        {openSkill ? <NativeSkillDetail key={openSkill.id} skill={openSkill} onSaved={replaceSkill} /> : null}
        {dialog?.kind === "setup" ? (
          <div className="skills-detail">
            <p>Use this workflow to define and prove a reusable skill.</p>
            <SkillForgeSteps />
          </div>
        ) : null}
      </Modal>
    </section>
  );
}

function SkillForgeSteps() {
  return (
    <ol className="skills-forge" aria-label="Skill forge workflow">
      {skillForgeSteps.map((step) => (
        <li key={step.title}>
          <strong>{step.title}</strong>
          <span>{step.detail}</span>
        </li>
      ))}
    </ol>
  );
}

function TemplateDetail({ template }: { template: CapabilityTemplate }) {
  return (
    <div className="skills-detail">
      <div className="skills-detail-kind">
        <span>{template.kind}</span>
        <StatusBadge status={template.status} />
      </div>
      <p>{template.description}</p>
      <dl className="skills-facts">
        <dt>Runtime</dt>
        <dd>{template.runtime}</dd>
        <dt>Access</dt>
        <dd>{template.access}</dd>
        <dt>Test command</dt>
        <dd>{template.testCommand}</dd>
      </dl>
      <details className="skills-more">
        <summary>Instructions, proof, and inputs</summary>
        <p>{template.instructions}</p>
        <h4>Required proof</h4>
        <ul>
          {template.proof.map((item) => (
            <li key={item}>{item}</li>
          ))}
        </ul>
        <h4>Inputs</h4>
        <ul>
          {template.inputs.map((item) => (
            <li key={item}>{item}</li>
          ))}
        </ul>
      </details>
      <SkillForgeSteps />
    </div>
  );
}

function shortHash(hash: string): string {
  return hash.length > 16 ? `${hash.slice(0, 12)}…` : hash || "Not reported";
}

function NativeSkillDetail({ skill, onSaved }: { skill: NativeSkill; onSaved(skill: NativeSkill): void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(skill.markdown);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const changed = text !== skill.markdown;

  const startEditing = () => {
    setText(skill.markdown);
    setError(null);
    setEditing(true);
  };
  const cancel = () => {
    setText(skill.markdown);
    setError(null);
    setEditing(false);
  };
  async function save() {
    if (!changed || saving) return;
    setSaving(true);
    setError(null);
    try {
      // The hash the edit started from lets the core refuse a doctrine that changed underneath it.
      const updated = nativeSkillFrom(await pellionCommands.updateNativeSkill(skill.id, text, skill.doctrineHash));
      if (!updated) throw new Error("ORVEL Core returned no skill for this doctrine.");
      onSaved(updated);
      setText(updated.markdown);
      setEditing(false);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  }

  return (
    <div className="skills-detail">
      <div className="skills-detail-kind">
        <span>{skill.triggerDescription}</span>
        {!editing ? (
          <button type="button" className="ghost-button" onClick={startEditing}>
            Edit doctrine
          </button>
        ) : null}
      </div>
      <dl className="skills-facts">
        <dt>Status</dt>
        <dd>{skill.enabled ? "Enabled" : "Disabled"}</dd>
        <dt>Trigger</dt>
        <dd>{skill.triggerDescription}</dd>
        <dt>Runtime readiness</dt>
        <dd>{runtimeReadinessText(skill)}</dd>
        <dt>Version</dt>
        <dd>{skill.doctrineVersion || "Not reported"}</dd>
        <dt>SHA-256</dt>
        <dd title={skill.doctrineHash} className="skills-mono">
          {shortHash(skill.doctrineHash)}
        </dd>
        <dt>Doctrine path</dt>
        <dd title={skill.doctrinePath} className="skills-mono skills-path">
          {skill.doctrinePath || "Not reported"}
        </dd>
      </dl>
      <h4>Usage</h4>
      {skill.usageSummary.length > 0 ? (
        <ul>
          {skill.usageSummary.map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ul>
      ) : (
        <p className="skills-muted">No usage has been reported.</p>
      )}
      <p className="skills-note">
        <strong>Agent-managed doctrine.</strong>
        {" Your saved edit persists to this doctrine file, but the managing agent may regenerate it later. Review the doctrine after agent maintenance."}
      </p>
      {editing ? (
        <div className="skills-editor">
          <label className="field-label">
            Doctrine markdown
            <textarea rows={16} value={text} spellCheck={false} onChange={(event) => setText(event.target.value)} />
          </label>
          <p className="skills-muted" role="status">
            {changed ? "Unsaved changes" : "No unsaved changes"}
          </p>
          {error ? (
            <p className="skills-error" role="alert">
              <strong>{doctrineNotSavedLead}</strong> {error}
            </p>
          ) : null}
          <div className="skills-editor-actions">
            <button type="button" className="ghost-button" disabled={saving} onClick={cancel}>
              Cancel
            </button>
            <button type="button" className="primary-button" disabled={!changed || saving} onClick={() => void save()}>
              {saving ? "Saving…" : "Save doctrine"}
            </button>
          </div>
        </div>
      ) : (
        <section className="skills-doctrine" aria-label="Doctrine">
          <h4>Doctrine</h4>
          <SafeMarkdown content={skill.markdown} />
        </section>
      )}
    </div>
  );
}
