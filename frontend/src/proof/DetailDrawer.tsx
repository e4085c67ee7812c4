import { useRef } from "react";
import { X } from "lucide-react";
import { useDialogFocus } from "../shell/kit/dialogFocus";
import type { DrawerContent } from "./proofRules";
import "./proof.css";

// A side sheet over a backdrop; the backdrop, the close button and Escape all close it, and the keys
// stay in it while it is open.
export function DetailDrawer({ content, onClose }: { content: DrawerContent | null; onClose(): void }) {
  const sheet = useRef<HTMLElement>(null);
  const trapTab = useDialogFocus(content !== null, sheet, onClose);
  if (!content) return null;
  return (
    <div className="detail-drawer-layer">
      <div className="detail-drawer-backdrop" data-testid="detail-drawer-backdrop" onClick={onClose} />
      <aside ref={sheet} className="detail-drawer" role="dialog" aria-modal="true" aria-label={content.title} tabIndex={-1} onKeyDown={trapTab}>
        <header className="detail-drawer-header">
          <div>
            <p className="detail-drawer-eyebrow">{content.eyebrow}</p>
            <h2>{content.title}</h2>
            {content.subtitle ? <p className="detail-drawer-subtitle">{content.subtitle}</p> : null}
          </div>
          <button type="button" className="ghost-button detail-drawer-close" aria-label="Close details" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        {content.rows.length ? (
          <dl className="detail-drawer-rows">
            {content.rows.map((row, index) => (
              <div key={`${row.label}-${index}`}>
                <dt>{row.label}</dt>
                <dd>{row.value}</dd>
              </div>
            ))}
          </dl>
        ) : null}
        {content.body ? (
          <section className="detail-drawer-body">
            <h3>{content.bodyLabel}</h3>
            <pre>{content.body}</pre>
          </section>
        ) : null}
      </aside>
    </div>
  );
}
