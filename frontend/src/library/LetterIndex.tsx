// The letter index beside the grid under the title order: a vertical toolbar with one tab stop;
// arrows, Home and End move the focus only, a click goes to the letter's first game.

import { useRef, useState, type KeyboardEvent } from 'react';

export interface LetterIndexProps {
  letters: readonly string[];
  onChoose: (letter: string) => void;
}

export function LetterIndex({ letters, onChoose }: LetterIndexProps) {
  const [current, setCurrent] = useState(0);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const active = Math.min(current, letters.length - 1);

  const move = (index: number) => {
    const target = Math.max(0, Math.min(letters.length - 1, index));
    setCurrent(target);
    buttons.current[target]?.focus();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const moves: Record<string, number> = { ArrowDown: active + 1, ArrowUp: active - 1, Home: 0, End: letters.length - 1 };
    if (!(event.key in moves)) return;
    event.preventDefault();
    move(moves[event.key]);
  };

  return (
    <div className="letters" role="toolbar" aria-orientation="vertical" aria-label="Aller à une lettre" onKeyDown={onKeyDown}>
      {letters.map((letter, index) => (
        <button
          key={letter}
          ref={(element) => {
            buttons.current[index] = element;
          }}
          type="button"
          tabIndex={index === active ? 0 : -1}
          aria-label={letter === '#' ? 'Chiffres et autres caractères' : `Lettre ${letter}`}
          onFocus={() => setCurrent(index)}
          onClick={() => onChoose(letter)}
        >
          {letter}
        </button>
      ))}
    </div>
  );
}
