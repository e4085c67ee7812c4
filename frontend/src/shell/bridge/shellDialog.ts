import { invoke } from "./shellCall";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// Resolves to the chosen path (a list when multiple), or null when the user cancels.
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke("dialog:open", { options });
}

export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke("dialog:save", { options });
}
