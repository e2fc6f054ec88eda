// The shelf's selection: the ticked games of one scope (library, account, collection, search and
// filter) with a generation that every change of the selection raises. A result of the selection bar
// is shown only while the scope and the generation it started with still hold, so games that leave
// the shown list because of the bar's own action keep the generation (the removal record says so).

import type { ShelfFilter } from '../formats';

export interface SelectionRecord {
  scope: string;
  ids: ReadonlySet<number>;
  generation: number;
}

export interface RemovalRecord {
  scope: string;
  generation: number;
  ids: ReadonlySet<number>;
}

export function selectionScope(
  source: string | null,
  steamId: string | null,
  collectionId: string | null,
  query: string,
  filter: ShelfFilter,
): string {
  return JSON.stringify([source, source === 'steam' ? steamId : null, collectionId, query, filter]);
}

// The record for this rendering: `next` hands out a new generation.
export function keepSelection(
  record: SelectionRecord,
  scope: string,
  shownIds: { has: (appId: number) => boolean },
  removal: RemovalRecord | null,
  next: () => number,
): SelectionRecord {
  if (record.scope !== scope) return { scope, ids: new Set(), generation: next() };
  const dropped = [...record.ids].filter((id) => !shownIds.has(id));
  if (dropped.length === 0) return record;
  const ids = new Set([...record.ids].filter((id) => shownIds.has(id)));
  const keeps =
    removal !== null &&
    removal.scope === scope &&
    removal.generation === record.generation &&
    dropped.every((id) => removal.ids.has(id));
  return { scope, ids, generation: keeps ? record.generation : next() };
}
