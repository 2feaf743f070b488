'use strict';
// The focused field, the selection and the browser address against real GTK and WebKitGTK windows.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('child_process');
const { loadQuillet, waitFor, launcher } = require('./desktop');

const quillet = loadQuillet();
const launch = launcher(test);

let form;
test.before(async () => {
  form = launch('form');
  await form.command('form', 'f', JSON.stringify('Form window'));
  await form.accessible(quillet, 'Form window');
});

// Focuses widget of the form and waits until the plug-in sees the form's application in front.
async function focus(widget) {
  await form.command('focus', 'f', widget);
  await waitFor('the form in front', () => quillet.frontApp().bundleId === form.appId);
}

test('focusedField for each kind of focused widget', async () => {
  const cases = [
    ['entry', 'text'],
    ['textview', 'text'],
    ['password', 'text'],
    ['button', 'nonText'],
    ['check', 'nonText'],
    ['-', 'noFocus'],
  ];
  for (const [widget, kind] of cases) {
    await focus(widget);
    assert.equal(quillet.focusedField(), kind, widget);
  }
});

test('selectedText of a selection, of no selection and of a widget without text', async () => {
  await form.command('settext', 'f', JSON.stringify('hello wörld'));
  await focus('entry');
  assert.equal(quillet.selectedText(), '', 'nothing selected');
  await form.command('select', 'f', 'entry', 6, 11);
  assert.equal(quillet.selectedText(), 'wörld');
  await focus('textview');
  await form.command('select', 'f', 'textview', 6, 17);
  assert.equal(quillet.selectedText(), 'line\nsecond');
  await focus('button');
  assert.equal(quillet.selectedText(), null);
  await focus('-');
  assert.equal(quillet.selectedText(), null, 'no focused element');
});

test('selectedText of a web page holds the text of its links, not object replacement characters', async () => {
  const page = launch('web');
  // WebKitGTK's view, document and section all carry the focused state: the section is the innermost.
  const body = '<div id="notes" tabindex="0"><p>Read <a href="https://example.org/a">the agenda</a> and ' +
    '<a href="https://example.org/b">the notes</a> first.</p><p>Then <b>vote</b>.</p></div>';
  await page.command('web', 'p', JSON.stringify('Links page'), JSON.stringify('https://example.org/'), JSON.stringify(body));
  await page.command('focus', 'p', 'view');
  await page.command('webjs', 'p', JSON.stringify("document.getElementById('notes').focus()"));
  await page.command('webselectall', 'p');
  const got = await waitFor('the selection', () => {
    const text = quillet.selectedText();
    return text && text.includes('vote') ? text : null;
  });
  assert.equal(got, 'Read the agenda and the notes first.\n\nThen vote.');
});

test('browserUrl reads the address of a WebKitGTK page', async () => {
  const browser = launch('web');
  const url = 'https://meet.example.org/abc-defg-hij?authuser=0';
  await browser.command('web', 'w', JSON.stringify('Meeting page'), JSON.stringify(url));
  await browser.command('focus', 'w', '-');
  assert.equal(await waitFor('the address', () => quillet.browserUrl(browser.className)), url);
  assert.equal(quillet.browserUrl('no such browser', browser.appId), url, 'the bundle identifier first');
  assert.equal(quillet.browserUrl(browser.className, 'org.holvarn.Test.nobody'), url, 'then the name');
  assert.equal(quillet.browserUrl(browser.className.toLowerCase(), undefined, 42), url);
  assert.equal(quillet.browserUrl('no such browser', 'org.holvarn.Test.nobody'), '');
});

test('the chromium kind switches the desktop accessibility on, exactly spelled', async () => {
  const status = (value) => {
    const args = ['--session', '--print-reply', '--dest=org.a11y.Bus', '/org/a11y/bus'];
    if (value === undefined) {
      args.push('org.freedesktop.DBus.Properties.Get', 'string:org.a11y.Status', 'string:IsEnabled');
    } else {
      args.push('org.freedesktop.DBus.Properties.Set', 'string:org.a11y.Status', 'string:IsEnabled',
        `variant:boolean:${value}`);
    }
    return execFileSync('dbus-send', args, { encoding: 'utf8' }).includes('boolean true');
  };
  const browser = launch('chromium');
  await browser.command('entries', 'w', JSON.stringify('Chromium-like'), JSON.stringify(['chromium.example']));
  await browser.accessible(quillet, 'Chromium-like');
  await browser.command('focus', 'w', 'entry0');
  try {
    status(false);
    assert.equal(quillet.browserUrl(browser.className, '', 'Chromium'), 'chromium.example');
    assert.equal(status(), false);
    assert.equal(quillet.browserUrl(browser.className, '', 'chromium'), 'chromium.example');
    assert.equal(status(), true);
  } finally {
    status(true);
  }
});

test('browserUrl falls back to the first text field that looks like an address', async () => {
  const app = launch('fallback');
  const cases = [
    [['example.com'], 'example.com'],
    [['has space.com'], ''],
    [['nodot'], ''],
    [[`${'a'.repeat(2046)}.`], `${'a'.repeat(2046)}.`],
    [[`${'a'.repeat(2047)}.`], ''],
    [['has space.com', 'nodot', 'meet.example.org', 'second.example.org'], 'meet.example.org'],
  ];
  for (const [i, [texts, expected]] of cases.entries()) {
    await app.command('entries', `w${i}`, JSON.stringify(`Fallback ${i}`), JSON.stringify(texts));
    await app.command('focus', `w${i}`, 'entry0');
    await waitFor(`window ${i} in front`, () => quillet.frontWindowTitle(app.className) === `Fallback ${i}`);
    assert.equal(quillet.browserUrl(app.className), expected, JSON.stringify(texts).slice(0, 60));
  }
});
