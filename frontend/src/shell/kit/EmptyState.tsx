import type { ReactNode } from "react";
import type { LucideIcon } from "lucide-react";

export function EmptyState({
  title,
  body,
  art,
  icon: Icon,
  action,
  explain,
}: {
  title: ReactNode;
  body?: ReactNode;
  art?: string;
  icon?: LucideIcon;
  action?: ReactNode;
  explain?: ReactNode;
}) {
  return (
    <div className={`ui-empty-state${art ? " ui-empty-state-hero" : ""}`}>
      {art ? <img className="ui-empty-state-art" src={art} alt="" aria-hidden="true" /> : Icon ? <Icon size={26} aria-hidden="true" /> : null}
      <div className="ui-empty-state-title">
        <strong>{title}</strong>
        {explain}
      </div>
      {body ? <p>{body}</p> : null}
      {action}
    </div>
  );
}

export function SetupButton({
  label,
  onClick,
  icon: Icon,
  tone = "primary",
}: {
  label: string;
  onClick(): void;
  icon?: LucideIcon;
  tone?: "primary" | "secondary" | "ghost";
}) {
  return (
    <button type="button" className={`ui-setup-button ui-setup-button-${tone}`} onClick={onClick}>
      {Icon ? <Icon size={15} aria-hidden="true" /> : null}
      {label}
    </button>
  );
}
