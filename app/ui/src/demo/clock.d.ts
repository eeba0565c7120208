export function parseInstant(text: string | null | undefined): number | null;
export function startClockAt(scope: typeof globalThis, at: number): void;
