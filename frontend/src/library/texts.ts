// The shelf's French sentences: notes under the bar, the live region, the no-results box and the
// heading's counts. Plurals follow the page's rule (singular below 2), except the verb forms the
// notes name, which are singular for exactly one.

import type { Collection } from '../ipc/commands';
import { formatCount, formatDateTime, pluralize, searchTokens, shelfTitles, type ShelfFilter, type ShelfOrder } from '../formats';
import { collectionLabel, ruleText } from '../collections/names';
import type { ShelfLists } from './derived';

export const MISSING_VALUE_TITLES: Record<Exclude<ShelfOrder, 'title'>, string> = {
  recent: 'Sans date de dernière partie',
  time: 'Temps inconnu',
  size: 'Non installés ou taille inconnue',
};

const one = (n: number, singular: string, plural: string) => (n === 1 ? singular : plural);

export function gamesWord(n: number): string {
  return pluralize(n, 'jeu', 'jeux');
}

export function unknownInstallNote(n: number): string {
  return `${n} ${gamesWord(n)} dont l’état d’installation est inconnu ${pluralize(n, 'n’est pas compté', 'ne sont pas comptés')} dans « Installés ».`;
}

export function unknownPlaytimeNote(n: number): string {
  return `${formatCount(n)} ${gamesWord(n)} dont le temps de jeu est inconnu ${pluralize(n, 'n’est pas compté', 'ne sont pas comptés')} dans « Jamais lancé ».`;
}

export type ResultCase = 'lastKnown' | 'partial' | 'plain';

export function resultCase(lists: Pick<ShelfLists, 'lastKnownResult' | 'partial'>): ResultCase {
  return lists.lastKnownResult ? 'lastKnown' : lists.partial ? 'partial' : 'plain';
}

export function liveText(count: number, lists: Pick<ShelfLists, 'notEvaluated' | 'lastKnownResult' | 'partial'>): string {
  if (lists.notEvaluated) return '';
  const which = resultCase(lists);
  if (count === 0) {
    return which === 'lastKnown' ? 'Aucun jeu dans le dernier résultat connu' : which === 'partial' ? 'Aucun jeu connu' : 'Aucun jeu';
  }
  const base = `${formatCount(count)} ${gamesWord(count)}`;
  // As in the heading, a partial result says so before it says it is the last known one.
  if (lists.partial) return `${base} ${pluralize(count, 'connu', 'connus')}, résultat partiel`;
  if (which === 'lastKnown') return `${base} dans le dernier résultat connu`;
  return base;
}

export interface ShelfNote {
  key: string;
  text: string;
  status?: boolean;
}

export interface NoteContext {
  lists: ShelfLists;
  sort: ShelfOrder;
  source: 'demo' | 'steam';
  steamFresh: boolean;
  now: number;
}

// Every note but the partial block, which the page draws with its links; `partialAt` tells where
// it goes among them.
export function shelfNotes({ lists, sort, source, steamFresh, now }: NoteContext): { notes: ShelfNote[]; partialAt: number } {
  const notes: ShelfNote[] = [];
  const dynamic = lists.dynamicCollection;
  const rule = dynamic?.rule ? { key: 'rule', text: `Règle Steam : ${ruleText(dynamic.rule)}.` } : null;
  if (lists.notEvaluated) return { notes: rule ? [rule] : [], partialAt: -1 };
  if (sort === 'size') {
    notes.push({
      key: 'size',
      text: 'Pour les jeux Steam, la taille indiquée par Steam peut être ancienne et ne correspond pas forcément à l’espace qui serait libéré.',
    });
  }
  if (dynamic && dynamic.evaluatedAt !== null) {
    const when = formatDateTime(dynamic.evaluatedAt, now);
    if (lists.unsupported) {
      notes.push({
        key: 'unsupported',
        status: true,
        text: `Cette collection utilise des critères Steam que Trelm ne prend pas encore en charge. Le dernier résultat connu date du ${when}. Il peut être incomplet ou périmé. Modifiez-la dans Steam.`,
      });
    } else if (dynamic.outdated) {
      notes.push({
        key: 'outdated',
        text: `Ce résultat date du ${when}. Il peut être périmé : la règle, la liste des jeux ou les tags ont pu changer depuis. Actualisez les collections Steam.`,
      });
    } else {
      notes.push({ key: 'evaluated', text: `Collection dynamique évaluée le ${when} à partir des tags de Steam.` });
    }
  }
  if (rule) notes.push(rule);
  const partialAt = lists.partial ? notes.length : -1;
  const counts = lists.chipCounts;
  if (lists.effectiveFilter === 'installed' && counts.unknownInstalled > 0) {
    notes.push({ key: 'unknown-install', text: unknownInstallNote(counts.unknownInstalled) });
  }
  if (lists.effectiveFilter === 'neverPlayed' && counts.unknownPlaytime > 0) {
    notes.push({ key: 'unknown-playtime', text: unknownPlaytimeNote(counts.unknownPlaytime) });
  }
  if (lists.effectiveFilter === 'neverPlayed' && source === 'steam' && !steamFresh) {
    notes.push({
      key: 'saved-collections',
      text: 'Le masquage utilise les collections Steam enregistrées ; elles peuvent ne pas refléter les derniers changements dans Steam.',
    });
  }
  const hidden = lists.hiddenInCollection;
  if (hidden > 0) {
    notes.push({
      key: 'hidden-in-collection',
      text: `${hidden} ${pluralize(hidden, 'jeu masqué', 'jeux masqués')} dans Steam ${one(hidden, 'n’apparaît', 'n’apparaissent')} pas ici. La pastille « Masqués » de « Tous mes jeux » ${one(hidden, 'l’affiche', 'les affiche')}.`,
    });
  }
  const missing = lists.missingMembers;
  if (missing > 0) {
    notes.push({
      key: 'missing',
      text: `${missing} ${pluralize(missing, 'élément', 'éléments')} de cette collection ne ${one(missing, 'se trouve', 'se trouvent')} pas dans la bibliothèque affichée.`,
    });
  }
  return { notes, partialAt };
}

export function partialSummary(unknown: number): string {
  return `Résultat partiel : ${unknown} ${pluralize(unknown, 'jeu a', 'jeux ont')} une appartenance inconnue, ni ${pluralize(unknown, 'compté', 'comptés')} ni ${pluralize(unknown, 'exclu', 'exclus')}.`;
}

export function nothingKnownText(unknown: number): string {
  return `L’appartenance de ${unknown} ${gamesWord(unknown)} reste inconnue : la collection n’est pas forcément vide.`;
}

export function noResults(
  query: string,
  filter: ShelfFilter,
  lists: Pick<ShelfLists, 'lastKnownResult' | 'partial' | 'chipCounts'>,
): { main: string; explanation: string | null } {
  const which = resultCase(lists);
  let main =
    which === 'lastKnown'
      ? 'Aucun jeu du dernier résultat connu ne correspond.'
      : which === 'partial'
        ? 'Aucun jeu connu ne correspond.'
        : 'Aucun jeu ne correspond.';
  if (searchTokens(query).length > 0) {
    const among = which === 'lastKnown' ? ' du dernier résultat connu' : which === 'partial' ? ' connu' : '';
    const inFilter = filter !== 'all' ? ' dans ce filtre' : '';
    return { main, explanation: `Aucun titre${among} ne correspond à « ${query.trim()} »${inFilter}.` };
  }
  switch (filter) {
    case 'installed':
      main = lists.chipCounts.unknownInstalled > 0 ? 'Aucun jeu confirmé installé.' : 'Aucun jeu installé.';
      return { main, explanation: null };
    case 'hidden':
      return { main: 'Aucun jeu masqué.', explanation: 'Les jeux masqués dans Steam apparaissent ici.' };
    case 'favorites':
      return {
        main: 'Aucun favori.',
        explanation: 'Ajoutez des jeux à vos favoris depuis leur fiche, ou avec « Sélectionner » sous « Tous ».',
      };
    case 'neverPlayed':
      main =
        which === 'lastKnown'
          ? 'Aucun jeu à 0 minute dans le dernier résultat connu.'
          : which === 'partial'
            ? 'Aucun jeu connu à 0 minute de jeu.'
            : 'Aucun jeu à 0 minute de jeu.';
      return { main, explanation: 'Seuls les temps de jeu connus sont pris en compte.' };
    default:
      return { main, explanation: null };
  }
}

// The heading's title: the collection's display name in place of the shelf's own title when the
// collection is not evaluated yet, or nothing narrows it.
export function shelfHeading(
  query: string,
  lists: Pick<ShelfLists, 'selectedCollection' | 'notEvaluated' | 'effectiveFilter'>,
  collections: readonly Collection[],
): string {
  const collection = lists.selectedCollection;
  if (collection && (lists.notEvaluated || (searchTokens(query).length === 0 && lists.effectiveFilter === 'all'))) {
    return collectionLabel(collection, collections);
  }
  return shelfTitles(query, lists.effectiveFilter).title;
}
