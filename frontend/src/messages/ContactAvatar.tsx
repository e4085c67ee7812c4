import { useEffect, useState } from "react";
import { ombrelMessagesCommands, type OmbrelContactAgent } from "../shell/commands/ombrelMessagesCommands";
import { avatarSource } from "./messagesRules";

// One read per reference for the page's life; a failed read shows the initial.
const loaded = new Map<string, Promise<string | null>>();

function loadAvatar(reference: string): Promise<string | null> {
  let read = loaded.get(reference);
  if (!read) {
    read = ombrelMessagesCommands.readContinuityAvatarAsset(reference).catch(() => null);
    loaded.set(reference, read);
  }
  return read;
}

export function ContactAvatar({ contact, name }: { contact: OmbrelContactAgent | null; name: string }) {
  const source = avatarSource(contact);
  const [image, setImage] = useState<string | null>(source?.kind === "link" ? source.value : null);
  useEffect(() => {
    if (source?.kind !== "reference") {
      setImage(source?.kind === "link" ? source.value : null);
      return;
    }
    let current = true;
    void loadAvatar(source.value).then((url) => current && setImage(typeof url === "string" && url.startsWith("data:image/") ? url : null));
    return () => {
      current = false;
    };
  }, [source?.kind, source?.value]);
  if (image) return <img className="avatar" src={image} alt="" aria-hidden="true" />;
  return (
    <span className="avatar" aria-hidden="true">
      {name.slice(0, 1).toUpperCase()}
    </span>
  );
}
