import { RuntimeEmblemImage } from "../shell/primitives/ViewPrimitives";

export function RuntimeEmblem({ runtime, size = 28, className }: { runtime: string; size?: number; className?: string }) {
  return <RuntimeEmblemImage runtime={runtime} size={size} className={className} />;
}
