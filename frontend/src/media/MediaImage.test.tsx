import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MediaImage } from './MediaImage';

const URL = 'http://trelm-media.localhost/570/cover';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const image = () => document.querySelector('img');

// Fails the image now drawn and returns it.
function failImage() {
  const element = image()!;
  fireEvent.error(element);
  return element;
}

describe('image element', () => {
  it('draws three elements for three failures, 65–80 s and 330–345 s apart, then stays on its fallback', () => {
    const random = vi.spyOn(Math, 'random');
    for (const draw of [0, 0.9999]) {
      cleanup();
      random.mockReturnValue(draw);
      render(<MediaImage url={URL} fallback={<span className="fb">art</span>} />);
      const drawn = [failImage()];
      expect(document.querySelector('.fb')).not.toBeNull();
      const first = 65_000 + Math.floor(draw * 15_000);
      act(() => vi.advanceTimersByTime(first - 1));
      expect(image()).toBeNull();
      act(() => vi.advanceTimersByTime(1));
      expect(image()).not.toBeNull();
      drawn.push(failImage());
      const second = 330_000 + Math.floor(draw * 15_000);
      act(() => vi.advanceTimersByTime(second - 1));
      expect(image()).toBeNull();
      act(() => vi.advanceTimersByTime(1));
      drawn.push(failImage());
      act(() => vi.advanceTimersByTime(3_600_000));
      expect(image()).toBeNull();
      expect(new Set(drawn).size).toBe(3);
      expect(drawn.every((element) => element.getAttribute('src') === URL)).toBe(true);
      expect(first).toBeLessThanOrEqual(80_000);
      expect(second).toBeLessThanOrEqual(345_000);
    }
  });

  it('shows the picture once loaded, also after a first failure, with the same address', () => {
    render(<MediaImage url={URL} className="d-logo" loading="lazy" />);
    expect(image()!.className).toBe('media-image d-logo');
    expect(image()!.getAttribute('loading')).toBe('lazy');
    expect(image()!.getAttribute('alt')).toBe('');
    failImage();
    act(() => vi.advanceTimersByTime(80_000));
    fireEvent.load(image()!);
    expect(image()!.className).toBe('media-image d-logo is-loaded');
    expect(image()!.getAttribute('src')).toBe(URL);
    act(() => vi.advanceTimersByTime(3_600_000));
    expect(image()!.className).toContain('is-loaded');
  });

  it('cancels its retry when it goes away', () => {
    const view = render(<MediaImage url={URL} />);
    failImage();
    expect(vi.getTimerCount()).toBe(1);
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
