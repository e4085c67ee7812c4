import type { ProjectInput } from "../shell/commands/agentsMachinesCommands";
import type { WorkspaceRecord } from "../shell/workspace";

export const goalLimit = 1000;

export interface ProjectForm {
  id?: string;
  name: string;
  kind: string;
  sourcePath: string;
  sourceHost: string;
  remotePath: string;
  url: string;
  goalMd: string;
  logoRef: string;
  status: string;
}

export function emptyProjectForm(): ProjectForm {
  return { name: "", kind: "Product", sourcePath: "", sourceHost: "", remotePath: "", url: "", goalMd: "", logoRef: "", status: "registered" };
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

export function projectFormFor(project: WorkspaceRecord): ProjectForm {
  return {
    id: project.id,
    name: text(project.name),
    kind: text(project.kind),
    sourcePath: text(project.sourcePath),
    sourceHost: text(project.sourceHost),
    remotePath: text(project.remotePath),
    url: text(project.url),
    goalMd: text(project.goalMd),
    logoRef: text(project.logoRef),
    status: text(project.status),
  };
}

export function projectInput(form: ProjectForm): ProjectInput {
  const { id, ...rest } = form;
  return id ? { id, ...rest } : rest;
}
