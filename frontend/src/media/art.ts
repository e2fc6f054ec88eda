// The colour and the letter of a game's generated artwork, from its title alone, so that the card,
// the game page's cover and its backdrop always agree.

export function titleHue(text: string): number {
  let value = 7;
  for (const character of text) value = (value * 31 + (character.codePointAt(0) as number)) % 360;
  return value;
}

const LEADING_NON_ALPHANUMERIC = /^[^\p{L}\p{N}]+/u;
const LEADING_ARTICLE = /^(les |le |la |l'|l’)/iu;

export function fallbackLetter(title: string): string {
  const rest = title
    .replace(LEADING_NON_ALPHANUMERIC, '')
    .replace(LEADING_ARTICLE, '')
    .replace(LEADING_NON_ALPHANUMERIC, '');
  const [first] = rest !== '' ? rest : title;
  return first === undefined ? '' : first.toLocaleUpperCase('fr');
}
