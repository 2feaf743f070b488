'use strict';
// typeText of a long text into a GTK entry: the time to post it and the time until the entry holds
// all of it, against `xdotool type` of the same text in the same run.
//
//     node bench.js QUILLET_DIR [CHARACTERS]
const { execFile } = require('child_process');
const path = require('path');
const { GtkApp } = require(path.join(__dirname, '../../app/native/quillet/tests/desktop/desktop.js'));

const [dir, countArg] = process.argv.slice(2);
const count = Number(countArg || 10000);
const quillet = require(dir);

// Words of letters, digits and punctuation from a fixed pseudo-random sequence.
function sampleText(n) {
  const alphabet = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:!?-';
  let seed = 12345;
  let text = '';
  while (text.length < n) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    text += (seed % 7 === 0) ? ' ' : alphabet[seed % alphabet.length];
  }
  return text;
}

const ms = (from, to) => Number(to - from) / 1e6;

async function measure(app, text, post) {
  await app.command('settext', 'entry', '""');
  await app.command('focus', 'entry');
  const t0 = process.hrtime.bigint();
  await post();
  const t1 = process.hrtime.bigint();
  const line = await app.command('expect', 'entry', text.length, 600);
  const t2 = process.hrtime.bigint();
  const got = JSON.parse(line.slice(5));
  if (got !== text) throw new Error(`the entry holds ${got.length} characters, not the ${text.length} typed`);
  return { post: ms(t0, t1), arrive: ms(t0, t2) };
}

async function main() {
  const text = sampleText(count);
  const app = new GtkApp('typing-bench', { appId: false });
  try {
    await app.window('entry', 'Typing bench', 1200, 80);
    const ours = await measure(app, text, async () => {
      if (!quillet.typeText(text)) throw new Error('typeText refused the text');
    });
    const theirs = await measure(app, text, () => new Promise((resolve, reject) => {
      execFile('xdotool', ['type', '--delay', '0', text], (e) => (e ? reject(e) : resolve()));
    }));
    console.log(`${count} characters into a GTK entry (milliseconds)`);
    console.log(`${'tool'.padEnd(22)} ${'post'.padStart(9)} ${'all arrived'.padStart(12)}`);
    for (const [name, r] of [['xdotool type --delay 0', theirs], ['quillet typeText', ours]]) {
      console.log(`${name.padEnd(22)} ${r.post.toFixed(1).padStart(9)} ${r.arrive.toFixed(1).padStart(12)}`);
    }
    console.log(`ratio quillet / xdotool: post ${(ours.post / theirs.post).toFixed(3)}, ` +
      `all arrived ${(ours.arrive / theirs.arrive).toFixed(3)}`);
  } finally {
    await app.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
