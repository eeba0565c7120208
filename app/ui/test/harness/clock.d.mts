export const DEFAULT_TEST_NOW: string;
export const TEST_NOW: number;
