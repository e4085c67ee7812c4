import { useState, type FormEvent } from "react";
import { Server } from "lucide-react";
import { PanelHeader } from "../shell/primitives/ViewPrimitives";
import type { QuarnMcpServer } from "../shell/commands/quarnCommands";
import { buildMcpInput, emptyMcpForm, mcpFormFromServer, mcpStateText, quarnErrorText, toggledMcpInput, type McpForm } from "./quarnSettingsRules";
import type { QuarnCommands } from "../shell/commands/quarnCommands";
import { usePanelAction, type PanelReport } from "./usePanelAction";

export interface QuarnMcpPanelProps {
  servers: QuarnMcpServer[];
  commands: QuarnCommands;
  report: PanelReport;
}

export function QuarnMcpPanel({ servers, commands, report }: QuarnMcpPanelProps) {
  const [form, setForm] = useState<McpForm>(emptyMcpForm);
  const [open, setOpen] = useState(false);
  const { busy, act } = usePanelAction(report);

  const save = async (event: FormEvent) => {
    event.preventDefault();
    let input;
    try {
      input = buildMcpInput(form);
    } catch (rejection) {
      report.setError(quarnErrorText(rejection));
      return;
    }
    const saved = await act("save", async () => {
      await commands.saveQuarnMcpServer(input);
      return input.enabled ? "MCP server saved. Connect it to discover tools." : "MCP server saved disabled.";
    });
    if (saved) {
      setOpen(false);
      setForm(emptyMcpForm);
    }
  };

  const disabled = busy !== null;
  const stdio = form.transport === "stdio";

  return (
    <section className="panel quarn-mcp" aria-label="MCP servers">
      <div className="panel-title-row">
        <PanelHeader title="MCP servers" icon={Server} />
        <button
          type="button"
          className="ghost-button"
          onClick={() => {
            setForm(emptyMcpForm);
            setOpen((value) => !value);
          }}
        >
          Add server
        </button>
      </div>
      <p className="muted">Connect Quarn to real tool servers</p>
      {open ? (
        <form className="mcp-form" onSubmit={(event) => void save(event)} aria-label="MCP server">
          <label className="field-label">
            Server name
            <input required value={form.name} onChange={(event) => setForm({ ...form, name: event.target.value })} />
          </label>
          <label className="field-label">
            Transport
            <select value={form.transport} onChange={(event) => setForm({ ...form, transport: event.target.value as McpForm["transport"] })}>
              <option value="stdio">stdio process</option>
              <option value="http">HTTP endpoint</option>
            </select>
          </label>
          {stdio ? (
            <>
              <label className="field-label">
                Command
                <input required placeholder="npx" value={form.command} onChange={(event) => setForm({ ...form, command: event.target.value })} />
              </label>
              <label className="field-label">
                Arguments
                <textarea rows={3} placeholder="One argument per line." value={form.args} onChange={(event) => setForm({ ...form, args: event.target.value })} />
              </label>
              <label className="field-label">
                Secret environment values
                <textarea rows={2} placeholder="KEY=value" value={form.env} onChange={(event) => setForm({ ...form, env: event.target.value })} />
                <span className="field-help">
                  Values go directly to the OS secure store and are never shown again, logged, receipted, or stored in SQLite.
                  {form.serverId && form.preserveEnvKeys.length > 0 ? ` Preserving: ${form.preserveEnvKeys.join(", ")}.` : ""}
                </span>
              </label>
            </>
          ) : (
            <label className="field-label">
              MCP URL
              <input type="url" required value={form.url} onChange={(event) => setForm({ ...form, url: event.target.value })} />
            </label>
          )}
          <label className="check-field">
            <input type="checkbox" checked={form.enabled} onChange={(event) => setForm({ ...form, enabled: event.target.checked })} /> Enabled
          </label>
          <div className="hero-actions">
            <button type="button" className="ghost-button" onClick={() => setOpen(false)}>
              Cancel
            </button>
            <button type="submit" className="primary-button" disabled={disabled}>
              {busy === "save" ? "Saving…" : "Save server"}
            </button>
          </div>
        </form>
      ) : null}
      {servers.length === 0 ? (
        <p className="muted">No MCP servers configured.</p>
      ) : (
        <ul className="mcp-cards">
          {servers.map((server) => (
            <li key={server.serverId} className="mcp-card" data-server-id={server.serverId}>
              <strong>{server.name}</strong>
              <p className="muted mcp-state">
                {server.transport.toUpperCase()} · {mcpStateText(server)}
              </p>
              {server.lastError ? <p className="form-error">{server.lastError}</p> : null}
              {server.tools && server.tools.length > 0 ? (
                <details>
                  <summary>Discovered tools</summary>
                  <ul>
                    {server.tools.map((tool) => (
                      <li key={tool.toolId}>
                        <code>{tool.displayName || tool.toolId}</code> {tool.description}
                      </li>
                    ))}
                  </ul>
                </details>
              ) : null}
              <div className="hero-actions">
                <button
                  type="button"
                  className="ghost-button"
                  disabled={disabled}
                  onClick={() => {
                    setForm(mcpFormFromServer(server));
                    setOpen(true);
                  }}
                >
                  Edit
                </button>
                <button
                  type="button"
                  className="ghost-button"
                  disabled={disabled}
                  onClick={() =>
                    void act(`toggle-${server.serverId}`, async () => {
                      await commands.saveQuarnMcpServer(toggledMcpInput(server));
                      return server.enabled ? "MCP server disabled." : "MCP server enabled.";
                    })
                  }
                >
                  {server.enabled ? "Disable" : "Enable"}
                </button>
                {server.enabled ? (
                  <button
                    type="button"
                    className="ghost-button"
                    disabled={disabled}
                    onClick={() =>
                      void act(
                        `connect-${server.serverId}`,
                        async () => {
                          const connected = await commands.refreshQuarnMcpServer(server.serverId);
                          return `${server.name} connected with ${connected?.tools?.length ?? 0} tools.`;
                        },
                        true,
                      )
                    }
                  >
                    {busy === `connect-${server.serverId}` ? "Connecting…" : "Connect"}
                  </button>
                ) : null}
                <button
                  type="button"
                  className="ghost-button danger"
                  disabled={disabled}
                  onClick={() => {
                    if (!window.confirm(`Delete ${server.name} and unregister its discovered tools?`)) return;
                    void act(`delete-${server.serverId}`, async () => {
                      await commands.deleteQuarnMcpServer(server.serverId);
                      return "MCP server and its tool registrations were removed.";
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
