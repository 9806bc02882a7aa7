// Page texts: t(key, values) looks a key up in the loaded translation (tonwart/i18n/<lang>.json,
// served by the program) and fills in {placeholders}. translate(root) fills every element marked
// data-i18n (text), data-i18n-placeholder, data-i18n-aria-label or data-i18n-title.
// Numbers, dates and remaining times are formatted for the page language here as well.

export const LANGUAGES = ['de', 'it'];
export const DEFAULT_LANGUAGE = 'de';

const LOCALES = { de: 'de-DE', it: 'it-IT' };

// The translations come from the program and need the session token. Without it only these
// German texts are available, enough to say how the page must be opened.
const BUILT_IN = {
  'gate.title': 'Bitte öffnen Sie diese Seite aus Tonwart heraus',
  'gate.text':
    'Diese Seite funktioniert nur über die Adresse, die Tonwart beim Start anzeigt oder selbst öffnet. ' +
    'Sie enthält einen Zugangsschlüssel, der nur für die laufende Sitzung gilt. Starten Sie Tonwart ' +
    'und verwenden Sie das Fenster oder die Adresse des Programms.',
  'offline.title': 'Keine Verbindung zu Tonwart.',
  'offline.text':
    'Das Programm antwortet nicht. Die Seite verbindet sich wieder, sobald es erreichbar ist.',
};

let strings = {};
let language = DEFAULT_LANGUAGE;

export function currentLanguage() {
  return language;
}

export function isLanguage(code) {
  return LANGUAGES.includes(code);
}

// Makes `dict` the page's texts. The caller fetched it (GET /api/i18n/<code>).
export function useLanguage(code, dict) {
  strings = dict && typeof dict === 'object' ? dict : {};
  language = code;
  document.documentElement.lang = code;
}

export function t(key, values) {
  let text = Object.hasOwn(strings, key) ? strings[key] : BUILT_IN[key];
  if (typeof text !== 'string') {
    console.warn('missing text', key);
    return key;
  }
  if (values) {
    text = text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
  }
  return text;
}

const ATTRIBUTES = [
  ['i18nPlaceholder', 'placeholder'],
  ['i18nAriaLabel', 'aria-label'],
  ['i18nTitle', 'title'],
];

export function translate(root = document) {
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const [data, attribute] of ATTRIBUTES) {
    const selector = `[data-${data.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())}]`;
    for (const el of root.querySelectorAll(selector)) el.setAttribute(attribute, t(el.dataset[data]));
  }
}

function locale() {
  return LOCALES[language] ?? LOCALES[DEFAULT_LANGUAGE];
}

// `options`: those of Intl.NumberFormat (fraction digits, say).
export function formatNumber(n, options = undefined) {
  return new Intl.NumberFormat(locale(), options).format(Number(n) || 0);
}

// seconds since the epoch (may carry a fraction)
export function formatDateTime(seconds) {
  return new Intl.DateTimeFormat(locale(), { dateStyle: 'medium', timeStyle: 'short' }).format(
    new Date(seconds * 1000),
  );
}

// Bytes as a person reads them: 1 decimal from KB on, decimal units as the system's file manager shows.
export function formatBytes(bytes) {
  const n = Number(bytes) || 0;
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = n;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = unit === 0 ? 0 : value < 100 ? 1 : 0;
  const number = new Intl.NumberFormat(locale(), { maximumFractionDigits: digits }).format(value);
  return `${number}\u00a0${units[unit]}`;
}

// A track length as m:ss (h:mm:ss from an hour on); empty when unknown.
export function formatDuration(seconds) {
  const s = Math.round(Number(seconds) || 0);
  if (s <= 0) return '';
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

// Bits per second as whole kbit/s; empty when unknown.
export function formatBitrate(bps) {
  const n = Number(bps) || 0;
  if (n <= 0) return '';
  return `${new Intl.NumberFormat(locale()).format(Math.round(n / 1000))}\u00a0kbit/s`;
}

// Whole seconds left, rounded to what a person wants to know.
export function formatTimeLeft(seconds) {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) {
    return t('eta.unknown');
  }
  if (seconds < 60) return t('eta.less_minute');
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return t('eta.minutes', { m: minutes });
  return t('eta.hours', { h: Math.floor(minutes / 60), m: minutes % 60 });
}

// The same for the whole run, which is only ever a rough figure.
export function formatRunTimeLeft(seconds) {
  if (seconds < 60) return t('eta.run_less_minute');
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return t('eta.run_minutes', { m: minutes });
  return t('eta.run_hours', { h: Math.floor(minutes / 60), m: minutes % 60 });
}
