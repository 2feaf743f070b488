'use strict';
// Text insertion into a real GTK entry: typed through XTEST, pasted and copied with the shortcuts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadQuillet, GtkApp } = require('./desktop');

const quillet = loadQuillet();
let app;

test.before(async () => {
  app = new GtkApp('typing', { appId: false });
  await app.window('entry', 'Typing target', 900, 80);
});

test.after(async () => {
  await app.close();
});

// Types text into the emptied entry and returns what the entry holds once it has all of it (or
// after the time is up).
async function typeInto(text) {
  await app.command('settext', 'entry', '""');
  await app.command('focus', 'entry');
  assert.equal(quillet.typeText(text), true);
  const line = await app.command('expect', 'entry', [...text].length, 10);
  return JSON.parse(line.slice(5));
}

test('typed text arrives as typed', async () => {
  const cases = [
    'hello World 123',
    'punctuation: !"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~',
    'Latin-1 and beyond: é ñ ß ø Ł ğ',
    'Привет, мир — γειά σου',
    '日本語のテキスト',
    'outside the BMP: 😀 𝄞 🦊',
  ];
  for (const text of cases) assert.equal(await typeInto(text), text);
});

test('a 300-character text arrives whole across chunks, a pair on a chunk boundary included', async () => {
  // 127 units, then a pair whose halves would straddle the first 128-unit boundary.
  const text = ('abcdefghij'.repeat(13)).slice(0, 127) + '😀' + 'Жж'.repeat(40) + 'xyz'.repeat(31);
  assert.ok(text.length >= 300);
  assert.equal(await typeInto(text), text);
});

test('more distinct characters than spare keycodes arrive exactly', async () => {
  // 33 Cyrillic and 33 CJK letters, none on the keyboard map, most of them once only.
  const cyrillic = 'абвгдеёжзийклмнопрстуфхцчшщъыьэюя';
  const cjk = '日本語中文字漢話聞読書寫東西南北春夏秋冬山川田林森火水木金土天空海';
  const cases = [
    cyrillic + cjk,
    `Съешь же ещё этих мягких французских булок, да выпей чаю. ${cjk} ${cyrillic.toUpperCase()}`,
  ];
  for (const text of cases) assert.equal(await typeInto(text), text);
});

test('an application that does not read its keys in time: false, and what it got is a start of the text', async () => {
  const text = 'абвгдеёжзийклмнопрстуфхцчшщъыьэюя日本語中文字漢話聞読書寫東西南北春夏秋冬山川田林森火水木金土天空海';
  await app.command('settext', 'entry', '""');
  await app.command('focus', 'entry');
  await app.command('stall', 3);
  assert.equal(quillet.typeText(text), false);
  const got = JSON.parse((await app.command('expect', 'entry', [...text].length, 2)).slice(5));
  assert.ok(got.length > 0 && text.startsWith(got), got);
});

test('an empty string posts nothing and returns true', async () => {
  await app.command('settext', 'entry', JSON.stringify('kept'));
  await app.command('focus', 'entry');
  assert.equal(quillet.typeText(''), true);
  assert.equal(quillet.typeText('!'), true);
  const line = await app.command('expect', 'entry', 5, 5);
  assert.equal(JSON.parse(line.slice(5)), 'kept!');
});

test('paste puts the clipboard text into the entry', async () => {
  await app.command('settext', 'entry', '""');
  await app.command('clipset', JSON.stringify('pasted text ✓'));
  await app.command('focus', 'entry');
  assert.equal(quillet.paste(), true);
  const line = await app.command('expect', 'entry', 13, 5);
  assert.equal(JSON.parse(line.slice(5)), 'pasted text ✓');
});

test('copy puts the selection on the clipboard', async () => {
  await app.command('clipset', JSON.stringify('old clipboard'));
  await app.command('settext', 'entry', JSON.stringify('copy me, ünïcode'));
  await app.command('focus', 'entry');
  await app.command('selectall', 'entry');
  assert.equal(quillet.copy(), true);
  let clip;
  for (let i = 0; i < 100; i++) {
    clip = JSON.parse((await app.command('clipget')).slice(5));
    if (clip === 'copy me, ünïcode') break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(clip, 'copy me, ünïcode');
});
