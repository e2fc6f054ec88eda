import { describe, expect, it } from 'vitest';
import { countGames } from '../formats';
import type { ShelfLists } from './derived';
import { liveText, noResults, partialSummary, shelfNotes, unknownInstallNote, unknownPlaytimeNote } from './texts';
import { collection } from '../test/renderPage';

const NOW = Date.parse('2026-12-15T11:00:00Z');

function lists(fields: Partial<ShelfLists> = {}): ShelfLists {
  return {
    hiddenIds: new Set(),
    visibleGames: [],
    hiddenGames: [],
    selectedCollection: null,
    hiddenChipAvailable: false,
    effectiveFilter: 'all',
    shown: [],
    chipCounts: countGames([]),
    hiddenCount: 0,
    hiddenInCollection: 0,
    missingMembers: 0,
    dynamicCollection: null,
    notEvaluated: false,
    unsupported: false,
    lastKnownResult: false,
    unknownGames: [],
    partial: false,
    nothingKnown: false,
    ...fields,
  };
}

const counts = (fields: Partial<ReturnType<typeof countGames>>) => ({ ...countGames([]), ...fields });

describe('live region', () => {
  it.each<[number, Partial<ShelfLists>, string]>([
    [0, {}, 'Aucun jeu'],
    [1, {}, '1 jeu'],
    [1234, {}, '1 234 jeux'],
    [0, { partial: true }, 'Aucun jeu connu'],
    [1, { partial: true }, '1 jeu connu, résultat partiel'],
    [2, { partial: true }, '2 jeux connus, résultat partiel'],
    [0, { lastKnownResult: true }, 'Aucun jeu dans le dernier résultat connu'],
    [3, { lastKnownResult: true }, '3 jeux dans le dernier résultat connu'],
    [3, { notEvaluated: true }, ''],
    [2, { partial: true, lastKnownResult: true }, '2 jeux connus, résultat partiel'],
    [0, { partial: true, lastKnownResult: true }, 'Aucun jeu dans le dernier résultat connu'],
  ])('%i games with %o reads %s', (count, fields, text) => {
    expect(liveText(count, lists(fields)).replace(/\u202f|\u00a0/g, ' ')).toBe(text);
  });
});

describe('notes', () => {
  const texts = (fields: Partial<ShelfLists>, sort: 'recent' | 'size' = 'recent', fresh = true) =>
    shelfNotes({ lists: lists(fields), sort, source: 'steam', steamFresh: fresh, now: NOW }).notes.map((note) => note.text);

  it('hidden games and missing members take the verb of exactly one', () => {
    expect(texts({ hiddenInCollection: 1, missingMembers: 1 })).toEqual([
      '1 jeu masqué dans Steam n’apparaît pas ici. La pastille « Masqués » de « Tous mes jeux » l’affiche.',
      '1 élément de cette collection ne se trouve pas dans la bibliothèque affichée.',
    ]);
    expect(texts({ hiddenInCollection: 2, missingMembers: 3 })).toEqual([
      '2 jeux masqués dans Steam n’apparaissent pas ici. La pastille « Masqués » de « Tous mes jeux » les affiche.',
      '3 éléments de cette collection ne se trouvent pas dans la bibliothèque affichée.',
    ]);
  });

  it('unknown install states and playtimes under their filters, with the saved-collections warning', () => {
    expect(texts({ effectiveFilter: 'installed', chipCounts: counts({ unknownInstalled: 1234 }) })).toEqual([
      '1234 jeux dont l’état d’installation est inconnu ne sont pas comptés dans « Installés ».',
    ]);
    expect(texts({ effectiveFilter: 'neverPlayed', chipCounts: counts({ unknownPlaytime: 1 }) }, 'recent', false)).toEqual([
      '1 jeu dont le temps de jeu est inconnu n’est pas compté dans « Jamais lancé ».',
      'Le masquage utilise les collections Steam enregistrées ; elles peuvent ne pas refléter les derniers changements dans Steam.',
    ]);
    expect(unknownInstallNote(1)).toBe('1 jeu dont l’état d’installation est inconnu n’est pas compté dans « Installés ».');
    expect(unknownPlaytimeNote(1234).replace(/\u202f|\u00a0/g, ' ')).toBe(
      '1 234 jeux dont le temps de jeu est inconnu ne sont pas comptés dans « Jamais lancé ».',
    );
  });

  it('a dynamic collection: its evaluation, its rule, the partial block after them', () => {
    const dynamic = collection('d', {
      origin: 'steam',
      kind: 'dynamic',
      evaluatedAt: '2026-12-14T09:30:00Z',
      rule: { tags: [{ id: 19, name: 'Action' }], union: false, added: 0, removed: 0 },
    });
    const evaluated = shelfNotes({
      lists: lists({ dynamicCollection: dynamic, partial: true }),
      sort: 'size',
      source: 'steam',
      steamFresh: true,
      now: NOW,
    });
    expect(evaluated.notes.map((note) => note.key)).toEqual(['size', 'evaluated', 'rule']);
    expect(evaluated.notes[1].text).toBe('Collection dynamique évaluée le 14 déc. à 10:30 à partir des tags de Steam.');
    expect(evaluated.notes[2].text).toBe('Règle Steam : le tag Action.');
    expect(evaluated.partialAt).toBe(3);
    const outdated = texts({ dynamicCollection: { ...dynamic, outdated: true }, lastKnownResult: true });
    expect(outdated[0]).toBe(
      'Ce résultat date du 14 déc. à 10:30. Il peut être périmé : la règle, la liste des jeux ou les tags ont pu changer depuis. Actualisez les collections Steam.',
    );
    // Not evaluated: the rule alone, even under the size order.
    expect(texts({ dynamicCollection: { ...dynamic, evaluatedAt: null }, notEvaluated: true, missingMembers: 2 }, 'size')).toEqual([
      'Règle Steam : le tag Action.',
    ]);
  });

  it('the partial summary', () => {
    expect(partialSummary(1)).toBe('Résultat partiel : 1 jeu a une appartenance inconnue, ni compté ni exclu.');
    expect(partialSummary(4)).toBe('Résultat partiel : 4 jeux ont une appartenance inconnue, ni comptés ni exclus.');
  });
});

describe('no results', () => {
  it.each<[string, 'all' | 'installed' | 'favorites' | 'neverPlayed' | 'hidden', Partial<ShelfLists>, string, string | null]>([
    ['', 'all', {}, 'Aucun jeu ne correspond.', null],
    [' zelda ', 'favorites', {}, 'Aucun jeu ne correspond.', 'Aucun titre ne correspond à « zelda » dans ce filtre.'],
    ['zelda', 'all', { partial: true }, 'Aucun jeu connu ne correspond.', 'Aucun titre connu ne correspond à « zelda ».'],
    ['zelda', 'all', { lastKnownResult: true }, 'Aucun jeu du dernier résultat connu ne correspond.', 'Aucun titre du dernier résultat connu ne correspond à « zelda ».'],
    ['', 'installed', {}, 'Aucun jeu installé.', null],
    ['', 'installed', { chipCounts: counts({ unknownInstalled: 2 }) }, 'Aucun jeu confirmé installé.', null],
    ['', 'hidden', {}, 'Aucun jeu masqué.', 'Les jeux masqués dans Steam apparaissent ici.'],
    ['', 'favorites', {}, 'Aucun favori.', 'Ajoutez des jeux à vos favoris depuis leur fiche, ou avec « Sélectionner » sous « Tous ».'],
    ['', 'neverPlayed', { partial: true }, 'Aucun jeu connu à 0 minute de jeu.', 'Seuls les temps de jeu connus sont pris en compte.'],
    ['', 'neverPlayed', { lastKnownResult: true }, 'Aucun jeu à 0 minute dans le dernier résultat connu.', 'Seuls les temps de jeu connus sont pris en compte.'],
  ])('query %j under %s', (query, filter, fields, main, explanation) => {
    expect(noResults(query, filter, lists(fields))).toEqual({ main, explanation });
  });
});
