import type { ReactNode } from "react";
import { Eye, EyeOff, Info, type LucideIcon } from "lucide-react";
import { runtimeEmblemPath, statusLabel, statusTone } from "./labels";

export function StatusBadge({ status }: { status: string | null | undefined }) {
  const label = statusLabel(status);
  return (
    <span className={`status-badge ${statusTone(status)}`} title={label}>
      {label}
    </span>
  );
}

export function PanelHeader({ title, icon: Icon }: { title: ReactNode; icon?: LucideIcon }) {
  return (
    <div className="panel-header">
      {Icon ? <Icon size={18} aria-hidden="true" /> : null}
      <h2>{title}</h2>
    </div>
  );
}

export function HelpDetails({ title = "How this works", children }: { title?: string; children: ReactNode }) {
  return (
    <details className="panel-help">
      <summary>
        <Info size={14} aria-hidden="true" />
        <span>{title}</span>
      </summary>
      <div className="panel-help-body">{children}</div>
    </details>
  );
}

export function TextField({
  label,
  value,
  onChange,
  required = false,
  type = "text",
}: {
  label: string;
  value: string;
  onChange(value: string): void;
  required?: boolean;
  type?: string;
}) {
  return (
    <label className="field-label">
      {label}
      <input type={type} value={value} required={required} onChange={(event) => onChange(event.target.value)} />
    </label>
  );
}

export function SecretField({
  label,
  value,
  visible,
  onToggle,
  onChange,
}: {
  label: string;
  value: string;
  visible: boolean;
  onToggle(): void;
  onChange(value: string): void;
}) {
  return (
    <label className="field-label">
      {label}
      <span className="password-field">
        <input type={visible ? "text" : "password"} value={value} onChange={(event) => onChange(event.target.value)} />
        <button type="button" className="icon-toggle" aria-label={visible ? "Hide password" : "Show password"} onClick={onToggle}>
          {visible ? <EyeOff size={17} /> : <Eye size={17} />}
        </button>
      </span>
    </label>
  );
}

export function ChoiceField({
  label,
  value,
  options,
  optionLabels,
  onChange,
}: {
  label: string;
  value: string;
  options: readonly string[];
  optionLabels?: Record<string, string>;
  onChange(value: string): void;
}) {
  return (
    <label className="field-label">
      {label}
      <select value={value} onChange={(event) => onChange(event.target.value)}>
        {options.map((option) => (
          <option key={option} value={option}>
            {optionLabels?.[option] ?? option}
          </option>
        ))}
      </select>
    </label>
  );
}

export function RuntimeEmblemImage({ runtime, size = 28, className }: { runtime: string; size?: number; className?: string }) {
  return (
    <img
      className={`runtime-emblem${className ? ` ${className}` : ""}`}
      src={runtimeEmblemPath(runtime)}
      alt=""
      aria-hidden="true"
      width={size}
      height={size}
    />
  );
}
