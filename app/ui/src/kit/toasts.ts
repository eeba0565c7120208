// The kit's toast list: at most four, newest last; errors stay 8 s, others 4 s.
export interface KitToast {
  id: number;
  text: string;
  kind: string;
  action?: { label: string; run: () => void };
}

export const KIT_TOAST_MAX = 4;
export const kitToastMs = (kind: string) => (kind === "error" ? 8000 : 4000);

export function createToastList(onChange: (list: KitToast[]) => void) {
  let list: KitToast[] = [];
  let next = 1;
  const timers = new Map<number, ReturnType<typeof setTimeout>>();
  const remove = (id: number) => {
    clearTimeout(timers.get(id));
    timers.delete(id);
    const after = list.filter((t) => t.id !== id);
    if (after.length !== list.length) onChange((list = after));
  };
  return {
    show(t: Omit<KitToast, "id">): number {
      const id = next++;
      const dropped = list.slice(0, Math.max(0, list.length - (KIT_TOAST_MAX - 1)));
      for (const d of dropped) {
        clearTimeout(timers.get(d.id));
        timers.delete(d.id);
      }
      list = [...list.slice(dropped.length), { ...t, id }];
      timers.set(id, setTimeout(() => remove(id), kitToastMs(t.kind)));
      onChange(list);
      return id;
    },
    remove,
    get: () => list,
    dispose() {
      for (const t of timers.values()) clearTimeout(t);
      timers.clear();
    },
  };
}
