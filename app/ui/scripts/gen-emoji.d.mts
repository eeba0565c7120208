export const DATA_FILE: string;
export const SET_VERSION: string;
export function stemOfCodePoints(cps: number[]): string;
export function textDefaultCodePoints(): number[];
export function renderDataFile(): Promise<string>;
