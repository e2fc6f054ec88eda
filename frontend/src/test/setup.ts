// jsdom lays nothing out, so it has no scrolling: the page's scroll calls become no-ops in tests.

if (typeof window !== 'undefined') {
  Element.prototype.scrollIntoView = function scrollIntoView() {};
  window.scrollTo = (() => {}) as typeof window.scrollTo;
}
