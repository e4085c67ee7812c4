import { shellIpc } from "./ipc";

// The shell call module: loaded once by the command bridge, shared afterwards.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}, options?: Record<string, unknown>): Promise<T> {
  const ipc = shellIpc();
  if (!ipc) return Promise.reject(new Error(`${command} requires the installed ORVEL OS desktop app.`));
  return ipc.invoke(command, args, options) as Promise<T>;
}

export function registerCallback(callback: (message: unknown) => void, once = false): number {
  const ipc = shellIpc();
  if (!ipc) throw new Error("Event listening requires the installed ORVEL OS desktop app.");
  return ipc.registerCallback(callback, once);
}

export function unregisterCallback(id: number): void {
  shellIpc()?.unregisterCallback(id);
}
