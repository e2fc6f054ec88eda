// Names, kinds and memberships of collections as every view writes them, and the French sentence of
// a Steam dynamic rule.

import type { Collection, CollectionRule } from '../ipc/commands';

export function collectionLabel(collection: Collection, list: readonly Collection[]): string {
  let rank = 0;
  let same = 0;
  for (const item of list) {
    if (item.origin !== collection.origin || item.name !== collection.name) continue;
    same += 1;
    if (item === collection || item.id === collection.id) rank = same;
  }
  return same < 2 ? collection.name : `${collection.name} (${rank})`;
}

export function isSteamDynamic(collection: Collection): boolean {
  return collection.origin === 'steam' && collection.kind === 'dynamic';
}

export function collectionKindLabel(collection: Collection): string {
  if (collection.hidden) return 'Jeux masqués dans Steam';
  if (collection.origin === 'steam' && collection.kind === 'dynamic') {
    if (collection.evaluation === 'unsupported') return 'Dynamique · non prise en charge';
    if (collection.evaluatedAt === null) return 'Dynamique · non évaluée';
    return collection.evaluation === 'partial' ? 'Dynamique · résultat partiel' : 'Dynamique';
  }
  return 'Classique';
}

export type Membership = 'member' | 'unknown' | 'none';

export function gameMembership(collection: Collection, appId: number): Membership {
  if (collection.appIds.includes(appId)) return 'member';
  if (
    collection.origin === 'steam' &&
    collection.kind === 'dynamic' &&
    (collection.evaluatedAt === null || collection.evaluation === 'unsupported' || collection.unknownAppIds.includes(appId))
  ) {
    return 'unknown';
  }
  return 'none';
}

export function hiddenAppIds(collections: readonly Collection[]): Set<number> {
  const ids = new Set<number>();
  for (const collection of collections) {
    if (collection.hidden) for (const appId of collection.appIds) ids.add(appId);
  }
  return ids;
}

// a, b et c
export function joinWords(words: readonly string[], conjunction: string): string {
  if (words.length < 2) return words[0] ?? '';
  return `${words.slice(0, -1).join(', ')} ${conjunction} ${words[words.length - 1]}`;
}

export function ruleText(rule: CollectionRule): string {
  const tags = rule.tags.map((tag) => tag.name ?? `tag n° ${tag.id}`);
  let criterion: string;
  if (tags.length === 0) criterion = 'aucun critère, seuls les ajouts manuels comptent';
  else if (tags.length === 1) criterion = `le tag ${tags[0]}`;
  else
    criterion = `${rule.union ? 'au moins un des tags ' : 'tous les tags '}${joinWords(tags, rule.union ? 'ou' : 'et')}`;
  const changes: string[] = [];
  if (rule.added > 0) changes.push(`${rule.added} ${rule.added === 1 ? 'jeu ajouté' : 'jeux ajoutés'}`);
  if (rule.removed > 0) changes.push(`${rule.removed} ${rule.removed === 1 ? 'jeu retiré' : 'jeux retirés'}`);
  return changes.length === 0 ? criterion : `${criterion} ; ${joinWords(changes, 'et')} à la main`;
}
