import { useState, type FormEvent } from "react";
import { Folder, Pencil } from "lucide-react";
import { agentsMachinesCommands } from "../shell/commands/agentsMachinesCommands";
import { EmptyState } from "../shell/kit/EmptyState";
import { PanelHeader, StatusBadge, TextField } from "../shell/primitives/ViewPrimitives";
import type { ViewProps } from "../shell/viewProps";
import { isWorkspaceSnapshot, type WorkspaceRecord } from "../shell/workspace";
import { ProjectLogo } from "./ProjectLogo";
import { emptyProjectForm, goalLimit, projectFormFor, projectInput, type ProjectForm } from "./projectRules";
import "./projects.css";
import "../styles/pageIntro.css";

const text = (value: unknown) => (typeof value === "string" ? value.trim() : "");

function ProjectRow({ project, onEdit }: { project: WorkspaceRecord; onEdit(): void }) {
  const goal = text(project.goalMd);
  return (
    <li className="project-row" data-project-id={project.id}>
      <ProjectLogo logoRef={text(project.logoRef)} />
      <div className="project-main">
        <div className="project-title">
          <strong>{project.name}</strong>
          <span className="project-kind">{text(project.kind)}</span>
        </div>
        {goal ? <p className="project-goal">{goal}</p> : null}
        <p className="project-places">
          <span>{text(project.sourceHost) || "source host unset"}</span>
          <span>{text(project.sourcePath) || "source path unset"}</span>
          <span>{text(project.remotePath) || "remote path unset"}</span>
        </p>
      </div>
      <StatusBadge status={project.status} />
      <button type="button" className="ghost-button" onClick={onEdit} aria-label={`Edit ${project.name}`}>
        <Pencil size={14} aria-hidden="true" />
        Edit
      </button>
    </li>
  );
}

export function ProjectsView({ snapshot, onSnapshot, busyAction, runAction }: ViewProps) {
  const [form, setForm] = useState<ProjectForm>(emptyProjectForm);
  const editing = Boolean(form.id);
  const saving = busyAction === "save-project";
  const projects = snapshot.projects ?? [];
  const set = (field: keyof ProjectForm) => (value: string) => setForm((current) => ({ ...current, [field]: value }));

  const save = async (event: FormEvent) => {
    event.preventDefault();
    const name = form.name.trim();
    const next = await runAction("save-project", () => agentsMachinesCommands.saveProject(projectInput(form)), `Project saved: ${name}.`);
    if (next && isWorkspaceSnapshot(next)) {
      onSnapshot(next);
      setForm(emptyProjectForm());
    }
  };

  return (
    <div className="projects-page">
      <p className="page-intro">
        <span className="page-intro-eyebrow">Work</span>
        <span>The work you are shipping, and where it lives.</span>
      </p>
      <div className="projects-layout">
        <section className="panel">
          <PanelHeader title="Project Hub" icon={Folder} />
          {projects.length === 0 ? (
            <EmptyState title="No projects tracked" body="Add repositories, websites, apps, and workspaces here." icon={Folder} />
          ) : (
            <ul className="project-list">
              {projects.map((project) => (
                <ProjectRow key={project.id} project={project} onEdit={() => setForm(projectFormFor(project))} />
              ))}
            </ul>
          )}
        </section>
        <details className="panel project-form-panel" open={editing || undefined}>
          <summary>{editing ? "Edit project" : "Add project"}</summary>
          <form className="project-form" onSubmit={(event) => void save(event)}>
            <TextField label="Name" value={form.name} onChange={set("name")} required />
            <TextField label="Kind" value={form.kind} onChange={set("kind")} required />
            <TextField label="Source Host" value={form.sourceHost} onChange={set("sourceHost")} />
            <TextField label="Source Path" value={form.sourcePath} onChange={set("sourcePath")} />
            <TextField label="Remote Path" value={form.remotePath} onChange={set("remotePath")} />
            <TextField label="URL" value={form.url} onChange={set("url")} />
            <label className="field-label">
              Overall goal
              <textarea rows={6} maxLength={goalLimit} value={form.goalMd} onChange={(event) => set("goalMd")(event.target.value)} />
              <span className="field-counter">{`${form.goalMd.length}/${goalLimit} · syncs as project summary`}</span>
            </label>
            <TextField label="Logo asset ref" value={form.logoRef} onChange={set("logoRef")} />
            <TextField label="Status" value={form.status} onChange={set("status")} />
            <div className="project-form-actions">
              <button type="submit" className="primary-button" disabled={saving}>
                {editing ? "Save Project Changes" : "Save Project"}
              </button>
              {editing ? (
                <button type="button" className="ghost-button" onClick={() => setForm(emptyProjectForm())}>
                  Cancel editing
                </button>
              ) : null}
            </div>
          </form>
        </details>
      </div>
    </div>
  );
}
