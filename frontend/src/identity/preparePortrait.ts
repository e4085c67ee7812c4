import { portraitEdge, portraitInputLimit, portraitInputTypes, portraitTextLimit } from "./portraitRules";

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error("ORVEL could not read that image.")));
    reader.onerror = () => reject(new Error("ORVEL could not read that image."));
    reader.readAsDataURL(file);
  });
}

async function drawCovering(file: Blob): Promise<string> {
  const bitmap = await createImageBitmap(file);
  try {
    const canvas = document.createElement("canvas");
    canvas.width = portraitEdge;
    canvas.height = portraitEdge;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("ORVEL could not read that image.");
    const scale = Math.max(portraitEdge / bitmap.width, portraitEdge / bitmap.height);
    const width = bitmap.width * scale;
    const height = bitmap.height * scale;
    context.drawImage(bitmap, (portraitEdge - width) / 2, (portraitEdge - height) / 2, width, height);
    return canvas.toDataURL("image/webp", 0.88);
  } finally {
    bitmap.close();
  }
}

// Type and size are checked before anything is decoded; the picture is redrawn to 320 x 320 WebP,
// or, where the browser cannot decode or draw it, kept as it is when it is small enough.
export async function preparePortrait(file: File): Promise<string> {
  if (!(portraitInputTypes as readonly string[]).includes(file.type)) throw new Error("Choose a PNG, JPEG, WebP, GIF, or AVIF image.");
  if (file.size > portraitInputLimit) throw new Error("Choose an image smaller than 2 MB.");
  let drawn: string;
  try {
    drawn = await drawCovering(file);
  } catch (failure) {
    const original = await readAsDataUrl(file);
    if (original.length <= portraitTextLimit) return original;
    throw failure;
  }
  if (drawn.length > portraitTextLimit) throw new Error("That image stays too large after resizing. Choose a simpler image.");
  return drawn;
}
