// Until the compose bridge is merged in: the calendar's requests reach only the fallback it
// sets, which is what the bridge does when no opener is registered.
export interface ComposeAttachment {
  path: string;
  name: string;
  mime: string;
}

export interface ComposeBridgeRequest {
  account_id: number | null;
  to: string[];
  subject: string;
  body_text: string;
  attachments: ComposeAttachment[];
}

type Opener = (req: ComposeBridgeRequest) => Promise<void> | void;
let fallback: Opener | null = null;

export function setComposeFallback(f: Opener | null): void {
  fallback = f;
}

export async function openCompose(req: ComposeBridgeRequest): Promise<void> {
  if (!fallback) throw { kind: "io", message: "Compose is not available" };
  await fallback(req);
}
