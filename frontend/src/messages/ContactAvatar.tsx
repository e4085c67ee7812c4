import { useEffect, useState } from "react";
import { EditableIdentityPortrait, IdentityPortrait } from "../identity/IdentityPortrait";
import { ombrelMessagesCommands, type OmbrelContactAgent } from "../shell/commands/ombrelMessagesCommands";
import { avatarSource } from "./messagesRules";

// One read per reference for the page's life; a failed read counts as no picture.
const loaded = new Map<string, Promise<string | null>>();

function loadAvatar(reference: string): Promise<string | null> {
  let read = loaded.get(reference);
  if (!read) {
    read = ombrelMessagesCommands.readContinuityAvatarAsset(reference).catch(() => null);
    loaded.set(reference, read);
  }
  return read;
}

// The contact's synced picture: a stored reference read through the core, or a safe web link.
export function useContactAvatar(contact: OmbrelContactAgent | null): string | null {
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
  return image;
}

export function ContactPortrait({ contact, name, role, editable = false, size = 36 }: { contact: OmbrelContactAgent | null; name: string; role?: string; editable?: boolean; size?: number }) {
  const image = useContactAvatar(contact);
  const props = {
    identityId: contact?.agentId || contact?.entityId || name,
    displayName: name,
    role,
    runtimeId: contact?.runtimeId,
    sourceImage: image ?? undefined,
    size,
  };
  return editable ? <EditableIdentityPortrait {...props} /> : <IdentityPortrait {...props} />;
}
