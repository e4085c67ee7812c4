import { useEffect, useState } from "react";
import { FolderGit2 } from "lucide-react";
import { ombrelMessagesCommands } from "../shell/commands/ombrelMessagesCommands";

// A newer reference discards an older answer; a blank reference or a failed read shows the default icon.
export function ProjectLogo({ logoRef }: { logoRef: string }) {
  const reference = logoRef.trim();
  const [image, setImage] = useState<string | null>(null);
  useEffect(() => {
    setImage(null);
    if (!reference) return;
    let current = true;
    ombrelMessagesCommands
      .readContinuityAvatarAsset(reference)
      .then((address) => {
        if (current && typeof address === "string" && address) setImage(address);
      })
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [reference]);
  return (
    <span className="project-logo" data-logo={image ? "asset" : "default"}>
      {image ? <img src={image} alt="" onError={() => setImage(null)} /> : <FolderGit2 size={20} aria-hidden="true" />}
    </span>
  );
}
