import { useRef, useState, type FormEvent } from "react";
import { BookOpen } from "lucide-react";
import { PanelHeader } from "../shell/primitives/ViewPrimitives";
import type { QuarnRuntimeSnapshot, QuarnSkill, QuarnSkillInput } from "../shell/commands/quarnCommands";
import { importedSkillsText } from "./quarnSettingsRules";
import type { QuarnCommands } from "../shell/commands/quarnCommands";
import { usePanelAction, type PanelReport } from "./usePanelAction";

export interface QuarnSkillsPanelProps {
  skills: QuarnSkill[];
  registry: QuarnRuntimeSnapshot["toolRegistry"];
  commands: QuarnCommands;
  report: PanelReport;
}

const emptySkill: QuarnSkillInput = { name: "", triggerDescription: "", markdown: "", toolAllowlist: [], enabled: true };

function download(text: string, fileName: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function QuarnSkillsPanel({ skills, registry, commands, report }: QuarnSkillsPanelProps) {
  const [form, setForm] = useState<QuarnSkillInput>(emptySkill);
  const [open, setOpen] = useState(false);
  const { busy, act } = usePanelAction(report);
  const chooser = useRef<HTMLInputElement>(null);

  const save = async (event: FormEvent) => {
    event.preventDefault();
    const saved = await act("save", async () => {
      await commands.saveQuarnSkill(form);
      return "Quarn skill saved and registered.";
    });
    if (saved) {
      setOpen(false);
      setForm(emptySkill);
    }
  };

  const importFile = async (file: File | undefined) => {
    if (chooser.current) chooser.current.value = "";
    if (!file) return;
    const text = await file.text();
    await act("import", async () => {
      const imported = await commands.importQuarnSkills(text);
      return importedSkillsText(Array.isArray(imported) ? imported.length : 0);
    });
  };

  const tools = registry.filter((tool) => tool.enabled && tool.source !== "skill");
  const disabled = busy !== null;

  return (
    <section className="panel quarn-skills" aria-label="Skills">
      <div className="panel-title-row">
        <PanelHeader title="Skills" icon={BookOpen} />
        <div className="hero-actions">
          <button type="button" className="ghost-button" disabled={disabled} onClick={() => chooser.current?.click()}>
            Import
          </button>
          <input ref={chooser} type="file" hidden accept="application/json,.json" aria-label="Import skills file" onChange={(event) => void importFile(event.target.files?.[0])} />
          <button
            type="button"
            className="ghost-button"
            disabled={disabled || skills.length === 0}
            onClick={() =>
              void act("export", async () => {
                download(await commands.exportQuarnSkills(), "orvel-quarn-skills.json");
                return "Quarn skills exported.";
              })
            }
          >
            Export
          </button>
          <button
            type="button"
            className="ghost-button"
            onClick={() => {
              setForm(emptySkill);
              setOpen((value) => !value);
            }}
          >
            New skill
          </button>
        </div>
      </div>
      <p className="muted">User-authored instruction bundles</p>
      {open ? (
        <form className="skill-form" onSubmit={(event) => void save(event)} aria-label="Quarn skill">
          <label className="field-label">
            Skill name
            <input required placeholder="Release verifier" value={form.name} onChange={(event) => setForm({ ...form, name: event.target.value })} />
          </label>
          <label className="field-label">
            When Quarn should load it
            <input required placeholder="Use when verifying a release artifact." value={form.triggerDescription} onChange={(event) => setForm({ ...form, triggerDescription: event.target.value })} />
          </label>
          <label className="field-label">
            Instructions
            <textarea required rows={5} placeholder={"# Release verifier\n\nCheck hashes and report exact proof."} value={form.markdown} onChange={(event) => setForm({ ...form, markdown: event.target.value })} />
          </label>
          <fieldset>
            <legend>Optional tool allowlist</legend>
            <p className="field-help">After Quarn loads this skill, only selected tools are advertised for the rest of that run.</p>
            {tools.length === 0 ? (
              <p className="muted">No enabled non-skill tools are available.</p>
            ) : (
              tools.map((tool) => (
                <label key={tool.toolId} className="check-field">
                  <input
                    type="checkbox"
                    checked={form.toolAllowlist.includes(tool.toolId)}
                    onChange={(event) =>
                      setForm({
                        ...form,
                        toolAllowlist: event.target.checked ? [...form.toolAllowlist, tool.toolId] : form.toolAllowlist.filter((id) => id !== tool.toolId),
                      })
                    }
                  />{" "}
                  {tool.displayName} <code>{tool.toolId}</code>
                </label>
              ))
            )}
          </fieldset>
          <label className="check-field">
            <input type="checkbox" checked={form.enabled} onChange={(event) => setForm({ ...form, enabled: event.target.checked })} /> Enabled
          </label>
          <div className="hero-actions">
            <button type="button" className="ghost-button" onClick={() => setOpen(false)}>
              Cancel
            </button>
            <button type="submit" className="primary-button" disabled={disabled}>
              Save skill
            </button>
          </div>
        </form>
      ) : null}
      {skills.length === 0 ? (
        <p className="muted">No skills created yet.</p>
      ) : (
        <ul className="skill-cards">
          {skills.map((skill) => (
            <li key={skill.skillId} className="skill-card" data-skill-id={skill.skillId}>
              <strong>{skill.name}</strong> <span className="muted">{skill.enabled ? "Available to Quarn" : "Disabled"}</span>
              <p>{skill.triggerDescription}</p>
              <p className="muted">{skill.toolAllowlist.length ? `Allowed tools: ${skill.toolAllowlist.join(", ")}` : "No tool restriction after loading."}</p>
              <details>
                <summary>Instructions</summary>
                <pre>{skill.markdown}</pre>
              </details>
              <div className="hero-actions">
                <button
                  type="button"
                  className="ghost-button"
                  disabled={disabled}
                  onClick={() => {
                    setForm({ skillId: skill.skillId, name: skill.name, triggerDescription: skill.triggerDescription, markdown: skill.markdown, toolAllowlist: [...skill.toolAllowlist], enabled: skill.enabled });
                    setOpen(true);
                  }}
                >
                  Edit
                </button>
                <button
                  type="button"
                  className="ghost-button danger"
                  disabled={disabled}
                  onClick={() => {
                    if (!window.confirm(`Delete the ${skill.name} skill?`)) return;
                    void act(`delete-${skill.skillId}`, async () => {
                      await commands.deleteQuarnSkill(skill.skillId);
                      return "Quarn skill and its tool registration were removed.";
                    });
                  }}
                >
                  Delete
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
