import { describe, expect, it } from 'vitest';
import { KnownRevisions, isNewerRevision, isValidRevision } from './restoreRevisions';

describe('restore revisions', () => {
  it.each<[unknown, boolean]>([
    ['0', true],
    ['9', true],
    ['10', true],
    ['18446744073709551616', true],
    ['09', false],
    ['00', false],
    ['', false],
    [' 9', false],
    ['9a', false],
    ['-1', false],
    ['1e3', false],
    [9, false],
    [null, false],
  ])('%j is valid: %s', (text, valid) => {
    expect(isValidRevision(text)).toBe(valid);
  });

  it.each<[string, string, boolean]>([
    ['10', '9', true],
    ['9', '10', false],
    ['12', '11', true],
    ['11', '11', false],
    ['100000000000000000000', '99999999999999999999', true],
  ])('%s newer than %s: %s', (candidate, known, newer) => {
    expect(isNewerRevision(candidate, known)).toBe(newer);
  });

  it('records the first revision of an account without asking for a rebuild', () => {
    const known = new KnownRevisions();
    expect(known.needsRevision('a', '5')).toBe(false);
    expect(known.needsRevision('a', '5')).toBe(false);
    expect(known.needsRevision('a', '6')).toBe(true);
    expect(known.needsRevision('b', '6')).toBe(false);
  });

  it('never lets an invalid text in, as first revision or later', () => {
    const known = new KnownRevisions();
    expect(known.needsRevision('a', '09')).toBe(false);
    expect(known.needsRevision('a', '1')).toBe(false);
    known.remember('a', '99x');
    expect(known.needsRevision('a', '2')).toBe(true);
  });

  it('remembers only newer revisions', () => {
    const known = new KnownRevisions();
    known.remember('a', '10');
    known.remember('a', '9');
    expect(known.needsRevision('a', '10')).toBe(false);
    expect(known.needsRevision('a', '11')).toBe(true);
  });
});
