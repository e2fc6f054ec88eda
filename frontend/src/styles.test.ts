// @vitest-environment node
// The style sheet's tokens and breakpoints, read from the source; then a real build, read for what
// the page's security policy refuses: inline script or style, and data: URIs.

import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');
const source = readFileSync(join(here, 'styles.css'), 'utf8');

const TOKENS = `
--bg #121315
--bg-rgb 18 19 21
--scrim-rgb 14 15 17
--surface #191a1d
--surface-2 #222428
--surface-3 #2b2d32
--line #2e3136
--line-strong #3d4047
--text #f3f0ea
--muted #aaa69f
--faint #86837c
--accent #e3a84f
--accent-hover #ecb763
--accent-ink #241805
--accent-soft #e3a84f24
--accent-line #e3a84f73
--selection #e3a84f52
--danger #f0907f
--danger-soft #f0907f1f
--danger-line #f0907f73
--on-image-muted #f3f0eac7
--on-art #ffffffe6
--art-edge #ffffff12
--font-ui 'Bricolage Grotesque', -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif
--font-display var(--font-ui)
--font-mono ui-monospace, 'SF Mono', Menlo, monospace
--fs-caption 12px
--fs-meta 13px
--fs-body 14px
--fs-body-lg 15px
--fs-lead 17px
--fs-h3 18px
--fs-h2 20px
--fs-feature 40px
--fs-number 44px
--fs-state 48px
--fs-title clamp(44px, 5.4vw, 76px)
--fs-brand 21px
--fs-fallback var(--fs-lead)
--fs-fallback-cover 26px
--fallback-letter 140px
--fallback-letter-wide 110px
--fallback-letter-cover 220px
--lh-body 1.5
--lh-tight 1
--tracking-title -.04em
--tracking-heading -.02em
--tracking-brand -.035em
--space-1 4px
--space-1-5 6px
--space-2 8px
--space-2-5 10px
--space-3 12px
--space-3-5 14px
--space-4 16px
--space-4-5 18px
--space-5 20px
--space-6 24px
--space-7 28px
--space-8 32px
--space-10 40px
--space-12 48px
--space-14 56px
--space-16 64px
--space-24 96px
--pad var(--space-10)
--r-sm 6px
--r-lg 12px
--r-pill 999px
--shadow-lift 0 18px 32px -12px rgb(0 0 0 / 70%)
--shadow-cover 0 30px 60px -20px rgb(0 0 0 / 80%)
--shadow-button 0 6px 16px -4px rgb(0 0 0 / 60%)
--app-min-w 760px
--top-h 68px
--top-blur 16px
--control-h 36px
--search-h 42px
--search-w 480px
--kbd-h 22px
--pill-h 26px
--brand-mark 20px
--icon 18px
--icon-sm 16px
--icon-md 17px
--icon-xs 14px
--icon-fav 13px
--btn-h 40px
--btn-h-lg 48px
--btn-h-sm 32px
--control-h-sm 28px
--chip-h 34px
--index-w 26px
--index-h 26px
--status-dot 7px
--status-halo 3px
--meter-h 6px
--back-blur 10px
--card-min 152px
--card-body-h 72px
--cover-w 264px
--activity-w 400px
--frise-h 72px
--frise-dot 5px
--tag-h 22px
--resume-min-h 380px
--backdrop-h 600px
--detail-top 110px
--detail-gap var(--space-14)
--detail-head-w 760px
--message-w 600px
--state-w 1000px
--state-top 72px
--ease-out cubic-bezier(.23, 1, .32, 1)
--dur-press .14s
--dur-ui .2s
--dur-hover .26s
--dur-enter .24s
--dur-pop .32s
--dur-morph .42s
`
  .trim()
  .split('\n')
  .map((line) => {
    const space = line.indexOf(' ');
    return [line.slice(0, space), line.slice(space + 1)] as const;
  });

function declarations(block: string): [string, string][] {
  return [...block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)].map((match) => [match[1], match[2].trim()]);
}

function rootBlockAfter(text: string, start: number): string {
  const open = text.indexOf(':root {', start);
  return text.slice(open, text.indexOf('}', open));
}

describe('design tokens in the style sheet', () => {
  it('declares every token on the root, with its value, in order', () => {
    expect(declarations(rootBlockAfter(source, 0))).toEqual(TOKENS);
  });

  it.each([
    ['1240px', [['--pad', '28px'], ['--cover-w', '220px'], ['--detail-gap', '36px']]],
    ['960px', [['--cover-w', '180px'], ['--detail-top', '80px'], ['--detail-gap', '28px']]],
  ])('changes tokens at %s or less', (width, expected) => {
    const media = source.indexOf(`@media (max-width: ${width}) {`);
    expect(media).toBeGreaterThan(0);
    expect(declarations(rootBlockAfter(source, media))).toEqual(expected);
  });

  it('has no width breakpoint but these two', () => {
    const widths = [...source.matchAll(/@media[^{]*?(\d+)px/g)].map((match) => match[1]);
    expect(new Set(widths)).toEqual(new Set(['1240', '960']));
  });
});

describe('built page', () => {
  let outDir: string;
  let html: string;
  let css: string;
  let assets: string[];

  beforeAll(async () => {
    const { build } = await import('vite');
    outDir = mkdtempSync(join(tmpdir(), 'trelm-page-'));
    await build({ root, configFile: join(root, 'vite.config.ts'), logLevel: 'silent', build: { outDir, emptyOutDir: true } });
    assets = readdirSync(join(outDir, 'assets'));
    html = readFileSync(join(outDir, 'index.html'), 'utf8');
    css = readFileSync(join(outDir, 'assets', assets.find((name) => name.endsWith('.css'))!), 'utf8');
  }, 60_000);

  afterAll(() => {
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  });

  it('loads one module script and one style sheet, with nothing inline', () => {
    const scripts = [...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][0]).toMatch(/^<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js">/);
    expect(scripts[0][1]).toBe('');
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">/);
    expect(html).not.toMatch(/<style|\sstyle=|\son\w+=|data:/i);
    expect(html).toMatch(/<html lang="fr">/);
    expect(html).toMatch(/<div id="root"><\/div>/);
  });

  it('has no data: URI, and every url() names an emitted file', () => {
    expect(css).not.toMatch(/data:/i);
    const urls = [...css.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)].map((match) => match[1]);
    expect(urls.sort()).toEqual(
      expect.arrayContaining([
        expect.stringMatching(/^\/assets\/bricolage-grotesque-latin-[\w-]+\.woff2$/),
        expect.stringMatching(/^\/assets\/chevron-[\w-]+\.svg$/),
        expect.stringMatching(/^\/assets\/grain-[\w-]+\.svg$/),
      ]),
    );
    for (const url of urls) expect(assets).toContain(url.replace('/assets/', ''));
  });

  it('keeps every token and both breakpoints', () => {
    for (const [name] of TOKENS) expect(css).toContain(`${name}:`);
    expect(css).toMatch(/@media \((?:max-width:|width<=)1240px\)\{:root\{--pad:28px;--cover-w:220px;--detail-gap:36px\}/);
    expect(css).toMatch(/@media \((?:max-width:|width<=)960px\)\{:root\{--cover-w:180px;--detail-top:80px;--detail-gap:28px\}/);
    expect(css).toMatch(/@font-face\{font-family:"?Bricolage Grotesque"?;[^}]*font-weight:200 800;font-stretch:75% 100%/);
  });
});
