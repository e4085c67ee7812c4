import { useId } from "react";
import { createPortal } from "react-dom";
import type { UpdateOverlayState } from "./useUpdateControl";

// Drawn above everything while an installation runs; it has no close button, the installer restarts the App.
export function UpdateOverlay({ overlay }: { overlay: UpdateOverlayState | null }) {
  const titleId = useId();
  if (!overlay) return null;
  return createPortal(
    <div className="update-overlay">
      <div className="update-overlay-card" role="alertdialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId}>Installing update</h2>
        <p>ORVEL OS {overlay.version} is being installed.</p>
        <div className="update-overlay-bar" role="progressbar" aria-label="Update progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={overlay.progress}>
          <span style={{ width: `${overlay.progress}%` }} />
        </div>
        <p className="update-overlay-progress">{overlay.progress}%</p>
        <p className="update-overlay-detail">{overlay.detail}</p>
      </div>
    </div>,
    document.body,
  );
}
