// The restore revisions this page has seen, per Steam ID, kept above the rebuilt tree. A revision is
// decimal text of any length, so it is compared by its digits, never as a number.

export function isValidRevision(text: unknown): text is string {
  return typeof text === 'string' && /^(0|[1-9][0-9]*)$/.test(text);
}

export function isNewerRevision(candidate: string, known: string): boolean {
  if (candidate.length !== known.length) return candidate.length > known.length;
  return candidate > known;
}

export class KnownRevisions {
  #known = new Map<string, string>();

  // The first revision seen for an account is only recorded: it tells nothing about a restore.
  needsRevision(steamId: string, text: unknown): boolean {
    if (!isValidRevision(text)) return false;
    const known = this.#known.get(steamId);
    if (known === undefined) {
      this.#known.set(steamId, text);
      return false;
    }
    return isNewerRevision(text, known);
  }

  remember(steamId: string, text: unknown): void {
    if (!isValidRevision(text)) return;
    const known = this.#known.get(steamId);
    if (known === undefined || isNewerRevision(text, known)) this.#known.set(steamId, text);
  }
}
