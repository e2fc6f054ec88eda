import { describe, expect, it } from 'vitest';
import { fallbackLetter, titleHue } from './art';

describe('generated artwork', () => {
  it('hues over code points, not UTF-16 units', () => {
    expect(titleHue('😀')).toBe(209);
    expect(titleHue('')).toBe(7);
    expect(titleHue('Portal 2')).toBe(titleHue('Portal 2'));
    for (const title of ['Œuvre', 'Les Mondes', 'x'.repeat(500)]) {
      const hue = titleHue(title);
      expect(hue).toBeGreaterThanOrEqual(0);
      expect(hue).toBeLessThan(360);
    }
  });

  it.each([
    ['Les Mondes', 'M'],
    ['L’Odyssée', 'O'],
    ["l'île", 'Î'],
    ['LA BÊTE', 'B'],
    ['...', '.'],
    ['« Le Grand Voyage »', 'G'],
    ['élan', 'É'],
    ['😀 Fête', 'F'],
    ['2048', '2'],
    ['Lemmings', 'L'],
    ['', ''],
  ])('%j gives the letter %j', (title, letter) => {
    expect(fallbackLetter(title)).toBe(letter);
  });
});
