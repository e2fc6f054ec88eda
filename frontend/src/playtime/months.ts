// The month engine of the activity block: the last twelve months in local time, and for each what
// the program measured in it and how complete that measure is. Pure functions of the tracking value
// and the current time.

import type { TrackingInterval, TrackingPeriod, TrackingState } from '../ipc/commands';
import { parseDate } from '../formats';

export const PENDING_AFTER_MS = 3_600_000;

export interface Month {
  key: string;
  start: number;
  end: number;
  name: string;
  letter: string;
  year: string | null;
  current: boolean;
}

export type Coverage = 'full' | 'partial' | 'none';

export interface MonthResult {
  coverage: Coverage;
  minutes: number;
  byGame: { appId: number; minutes: number }[];
  crossing: TrackingInterval[];
  unknown: TrackingInterval[];
  started: string[];
  stopped: string[];
  pendingSince: string | null;
  waitingSince: string | null;
}

const monthName = new Intl.DateTimeFormat('fr-FR', { month: 'long', year: 'numeric' });

export function lastTwelveMonths(now: number): Month[] {
  const today = new Date(now);
  const months: Month[] = [];
  for (let back = 11; back >= 0; back -= 1) {
    const first = new Date(today.getFullYear(), today.getMonth() - back, 1);
    const next = new Date(first.getFullYear(), first.getMonth() + 1, 1);
    const raw = monthName.format(first);
    const name = raw.charAt(0).toLocaleUpperCase('fr') + raw.slice(1);
    months.push({
      key: `${String(first.getFullYear()).padStart(4, '0')}-${String(first.getMonth() + 1).padStart(2, '0')}`,
      start: first.getTime(),
      end: next.getTime(),
      name,
      letter: [...name][0] ?? '',
      year: first.getMonth() === 0 ? String(first.getFullYear()) : null,
      current: back === 0,
    });
  }
  return months;
}

// A game's minutes may have been played at any time between its earlier reading less those
// minutes and its later reading.
export function playSpan(interval: TrackingInterval): { start: number; end: number } | null {
  const started = parseDate(interval.startedAt);
  const ended = parseDate(interval.endedAt);
  if (started === null || ended === null) return null;
  return { start: started - (interval.minutes ?? 0) * 60_000, end: ended };
}

function timeOf(text: string): number {
  return parseDate(text) ?? Number.NaN;
}

export function monthResult(month: Month, tracking: Pick<TrackingState, 'enabledSince' | 'periods' | 'intervals'>, now: number): MonthResult {
  let minutes = 0;
  const byGame = new Map<number, number>();
  const crossing: TrackingInterval[] = [];
  const unknown: TrackingInterval[] = [];
  for (const interval of tracking.intervals) {
    const span = playSpan(interval);
    if (!span || !(span.start < month.end && span.end > month.start)) continue;
    if (interval.minutes === null) unknown.push(interval);
    else if (span.start < month.start || span.end > month.end) crossing.push(interval);
    else {
      minutes += interval.minutes;
      byGame.set(interval.appId, (byGame.get(interval.appId) ?? 0) + interval.minutes);
    }
  }

  const running = tracking.periods.find((period) => period.ongoing) ?? null;
  const effectiveEnd = (period: TrackingPeriod) => (period.ongoing ? Math.max(timeOf(period.to), now) : timeOf(period.to));
  const waiting = tracking.enabledSince !== null && running === null && month.current;
  const tracked = waiting || tracking.periods.some((period) => timeOf(period.from) < month.end && effectiveEnd(period) >= month.start);

  let pendingSince: string | null = null;
  if (tracked && running) {
    const to = timeOf(running.to);
    if (to < month.end && (!month.current || to < month.start || now - to > PENDING_AFTER_MS)) pendingSince = running.to;
  }

  const fullyCovered = tracking.periods.some((period) => {
    if (!(timeOf(period.from) <= month.start)) return false;
    if (month.current) return period === running && timeOf(period.to) >= month.start;
    return timeOf(period.to) >= month.end;
  });

  let coverage: Coverage;
  if (!tracked) coverage = 'none';
  else if (fullyCovered && pendingSince === null && crossing.length === 0 && unknown.length === 0) coverage = 'full';
  else coverage = 'partial';

  const inMonth = (text: string) => {
    const time = timeOf(text);
    return time >= month.start && time < month.end;
  };
  return {
    coverage,
    minutes,
    // A stable sort: equal minutes keep the order in which the games first appeared.
    byGame: [...byGame].map(([appId, total]) => ({ appId, minutes: total })).sort((a, b) => b.minutes - a.minutes),
    crossing,
    unknown,
    started: tracking.periods.filter((period) => inMonth(period.from)).map((period) => period.from),
    stopped: tracking.periods.filter((period) => !period.ongoing && inMonth(period.to)).map((period) => period.to),
    pendingSince,
    waitingSince: waiting ? tracking.enabledSince : null,
  };
}

// Bar height in per cent: at least 12 for a month with minutes, none for a month without.
export function barHeight(minutes: number, largest: number): number | null {
  if (minutes <= 0) return null;
  return Math.max(12, Math.round((minutes * 100) / Math.max(1, largest)));
}

// ---------------------------------------------------------------------------------------------
// The measured periods of one game, for the game page

export interface MeasuredEntry {
  from: string;
  to: string;
  minutes: number | null;
  unattributed: number;
  monthSpan: number;
  playedFrom: number | null;
}

function monthsTouched(start: number, end: number): number {
  const a = new Date(start);
  const b = new Date(end);
  return (b.getFullYear() - a.getFullYear()) * 12 + (b.getMonth() - a.getMonth()) + 1;
}

// The game's intervals by their later reading, two consecutive ones with minutes that share a
// reading joined into one; newest first.
export function measuredEntries(intervals: readonly TrackingInterval[], appId: number): MeasuredEntry[] {
  const own = intervals
    .filter((interval) => interval.appId === appId)
    .sort((a, b) => timeOf(a.endedAt) - timeOf(b.endedAt));
  const entries: MeasuredEntry[] = [];
  for (const interval of own) {
    const span = playSpan(interval);
    const months = span ? monthsTouched(span.start, span.end) : 1;
    const unattributed = interval.minutes !== null && months > 1 ? interval.minutes : 0;
    const previous = entries[entries.length - 1];
    if (previous && previous.minutes !== null && interval.minutes !== null && interval.startedAt === previous.to) {
      previous.to = interval.endedAt;
      previous.minutes += interval.minutes;
      previous.unattributed += unattributed;
      previous.monthSpan = Math.max(previous.monthSpan, unattributed > 0 ? months : 0);
      continue;
    }
    entries.push({
      from: interval.startedAt,
      to: interval.endedAt,
      minutes: interval.minutes,
      unattributed,
      monthSpan: unattributed > 0 ? months : 0,
      playedFrom: span ? span.start : null,
    });
  }
  return entries.reverse();
}
