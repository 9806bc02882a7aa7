// The translation files and the page agree: both languages have the same keys with real texts and
// the same {placeholders}, and every key the page asks for exists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const WEB = path.join(REPO, 'tonwart/web');
const LANGUAGES = ['de', 'it'];

function loadTranslation(lang) {
  const file = path.join(REPO, 'tonwart/i18n', `${lang}.json`);
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

const translations = Object.fromEntries(LANGUAGES.map((lang) => [lang, loadTranslation(lang)]));

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

// The page's scripts without their comments, so prose such as "t(key, values)" is not taken for a call.
function scriptSources() {
  return fs
    .readdirSync(WEB)
    .filter((name) => name.endsWith('.js'))
    .map((name) => ({
      name,
      code: fs
        .readFileSync(path.join(WEB, name), 'utf8')
        .replace(/\/\*[\s\S]*?\*\//g, '')
        .replace(/(^|[^:])\/\/.*$/gm, '$1'),
    }));
}

// The German texts the page carries itself for when it may not load the translations.
function builtInTexts() {
  const source = fs.readFileSync(path.join(WEB, 'i18n.js'), 'utf8');
  const literal = source.match(/const BUILT_IN = (\{[\s\S]*?\n\});/);
  assert.ok(literal, 'i18n.js defines BUILT_IN');
  return new Function(`return ${literal[1]};`)();
}

// Every key the page uses, with where it was found.
function usedKeys() {
  const used = new Map();
  const note = (key, where) => used.set(key, [...(used.get(key) ?? []), where]);

  const html = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
  for (const m of html.matchAll(/\bdata-i18n(?:-[a-z-]+)?="([^"]*)"/g)) note(m[1], 'index.html');

  for (const { name, code } of scriptSources()) {
    const calls = [...code.matchAll(/(?<!function\s+)\bt\(\s*([^,)]*)/g)];
    for (const [, argument] of calls) {
      const literal = argument.trim().match(/^(['"])([^'"]*)\1$/);
      if (literal) note(literal[2], name);
      // Only the helper itself may pass a key it got from elsewhere (the data-i18n attributes).
      else assert.equal(name, 'i18n.js', `${name}: t() needs a literal key so it can be checked, got t(${argument.trim()}`);
    }
  }
  for (const key of Object.keys(builtInTexts())) note(key, 'i18n.js BUILT_IN');
  return used;
}

test('each translation is a flat object of non-empty texts', () => {
  for (const [lang, dict] of Object.entries(translations)) {
    assert.equal(Object.getPrototypeOf(dict), Object.prototype, `${lang}.json is an object`);
    for (const [key, value] of Object.entries(dict)) {
      assert.equal(typeof value, 'string', `${lang}.json ${key} is a string`);
      assert.notEqual(value.trim(), '', `${lang}.json ${key} is not empty`);
    }
  }
});

test('German and Italian have the same keys and the same placeholders', () => {
  const [de, it] = LANGUAGES.map((lang) => translations[lang]);
  assert.deepEqual(Object.keys(it).sort(), Object.keys(de).sort());
  for (const key of Object.keys(de)) {
    assert.deepEqual(placeholders(it[key]), placeholders(de[key]), `placeholders of ${key}`);
  }
});

test('every key the page uses exists, and every key is used', () => {
  const used = usedKeys();
  const missing = [...used].filter(([key]) => !(key in translations.de)).map(([k, w]) => `${k} (${w})`);
  assert.deepEqual(missing, [], 'keys used by the page but missing in de.json');
  const unused = Object.keys(translations.de).filter((key) => !used.has(key));
  assert.deepEqual(unused, [], 'keys in de.json that the page never uses');
});

test("the page's built-in German texts match de.json", () => {
  for (const [key, text] of Object.entries(builtInTexts())) {
    assert.equal(text, translations.de[key], key);
  }
});
