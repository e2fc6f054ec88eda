import { describe, expect, it } from 'vitest';
import { collection } from '../test/renderPage';
import { collectionKindLabel, collectionLabel, gameMembership, ruleText } from './names';

describe('collection names', () => {
  it('numbers collections of one origin with the same name in list order, and no others', () => {
    const first = collection('a', { name: 'Jeux' });
    const second = collection('b', { name: 'Jeux' });
    const steam = collection('c', { name: 'Jeux', origin: 'steam' });
    const other = collection('d', { name: 'Autres' });
    const list = [first, steam, other, second];
    expect(list.map((item) => collectionLabel(item, list))).toEqual(['Jeux (1)', 'Jeux', 'Autres', 'Jeux (2)']);
  });

  it.each<[string, Parameters<typeof collection>[1], string]>([
    ['hidden', { origin: 'steam', hidden: true }, 'Jeux masqués dans Steam'],
    ['never evaluated', { origin: 'steam', kind: 'dynamic', evaluation: 'pending' }, 'Dynamique · non évaluée'],
    ['never evaluated, unsupported', { origin: 'steam', kind: 'dynamic', evaluation: 'unsupported' }, 'Dynamique · non prise en charge'],
    ['evaluated, partial', { origin: 'steam', kind: 'dynamic', evaluation: 'partial', evaluatedAt: '2026-01-01T00:00:00Z' }, 'Dynamique · résultat partiel'],
    ['evaluated, complete', { origin: 'steam', kind: 'dynamic', evaluatedAt: '2026-01-01T00:00:00Z' }, 'Dynamique'],
    ['a Steam classic one', { origin: 'steam' }, 'Classique'],
  ])('kind label of %s', (_what, fields, label) => {
    expect(collectionKindLabel(collection('x', fields))).toBe(label);
  });

  it.each<[string, Parameters<typeof collection>[1], 'member' | 'unknown' | 'none']>([
    ['listed', { appIds: [570] }, 'member'],
    ['own, not listed', {}, 'none'],
    ['dynamic never evaluated', { origin: 'steam', kind: 'dynamic' }, 'unknown'],
    ['dynamic unsupported', { origin: 'steam', kind: 'dynamic', evaluatedAt: '2026-01-01T00:00:00Z', evaluation: 'unsupported' }, 'unknown'],
    ['dynamic, its tags unknown', { origin: 'steam', kind: 'dynamic', evaluatedAt: '2026-01-01T00:00:00Z', unknownAppIds: [570] }, 'unknown'],
    ['dynamic, evaluated without it', { origin: 'steam', kind: 'dynamic', evaluatedAt: '2026-01-01T00:00:00Z' }, 'none'],
  ])('membership when %s', (_what, fields, membership) => {
    expect(gameMembership(collection('x', fields), 570)).toBe(membership);
  });

  it.each<[Parameters<typeof ruleText>[0], string]>([
    [
      { tags: [{ id: 1, name: 'Action' }, { id: 2, name: 'Roguelike' }], union: true, added: 2, removed: 1 },
      'au moins un des tags Action ou Roguelike ; 2 jeux ajoutés et 1 jeu retiré à la main',
    ],
    [{ tags: [{ id: 12345, name: null }], union: false, added: 0, removed: 0 }, 'le tag tag n° 12345'],
    [
      { tags: [{ id: 1, name: 'A' }, { id: 2, name: 'B' }, { id: 3, name: 'C' }], union: false, added: 1, removed: 0 },
      'tous les tags A, B et C ; 1 jeu ajouté à la main',
    ],
    [{ tags: [], union: false, added: 0, removed: 3 }, 'aucun critère, seuls les ajouts manuels comptent ; 3 jeux retirés à la main'],
  ])('rule text %#', (rule, text) => {
    expect(ruleText(rule)).toBe(text);
  });
});
