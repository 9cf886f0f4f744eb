// What the page says and offers around the program: the first-run strip,
// the reference's examples, the phone layout, places that can be clicked,
// controls that say what they did, the example menu, files, Find, sharing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  altClickCharacter,
  axe,
  characterBox,
  downloadBy,
  launch,
  open,
  outputBytes,
  serve,
  until,
  visit,
} from './harness.mjs';
import { fragment, push } from './programs.mjs';

const PHONE = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 1 };

const editorText = (page) => page.$$eval('#editor .cm-line', (lines) => lines.map((l) => l.textContent).join('\n'));
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

async function press(page, key, modifiers = []) {
  for (const m of modifiers) await page.keyboard.down(m);
  await page.keyboard.press(key);
  for (const m of [...modifiers].reverse()) await page.keyboard.up(m);
}

// Puts the cursor just before the character at document offset `offset`.
async function cursorBefore(page, offset) {
  const box = await characterBox(page, offset);
  await page.mouse.click(box.x - 3, box.y);
}

// The rectangles of the elements `selector` matches, rounded.
function boxes(page, selector) {
  return page.$$eval(selector, (es) =>
    es.map((e) => {
      const r = e.getBoundingClientRect();
      return { id: e.id, top: Math.round(r.top), left: Math.round(r.left), height: Math.round(r.height) };
    }),
  );
}

describe('guide', () => {
  let server;
  let browser;

  before(async () => {
    server = await serve();
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  test('the first-run strip says how to begin, and once dismissed stays so', async () => {
    for (const [device, viewport, help] of [
      ['desktop', { width: 1280, height: 800 }, 'Point at a character to see what it does.'],
      ['phone', PHONE, 'Tap a character to see what it does.'],
    ]) {
      // A fresh profile each: nothing dismissed yet.
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      await page.emulate({ viewport, userAgent: await browser.userAgent() });
      await visit(page, `${server.origin}/`);
      assert.equal(await page.$eval('#intro', (e) => e.hidden), false, device);
      const said = await text(page, '#intro');
      for (const words of ['every character is one instruction', 'Run', 'Step', help]) assert.ok(said.includes(words), `${device}: ${words}`);
      for (const theme of ['light', 'dark']) {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
        assert.deepEqual(await axe(page), [], `${device}, ${theme}`);
      }
      // It leads to the table of commands, folded away at first.
      assert.equal(await page.$eval('#reference', (e) => e.open), false);
      await page.click('#intro-commands');
      assert.equal(await page.$eval('#reference', (e) => e.open), true);
      await page.click('#intro-close');
      assert.equal(await page.$eval('#intro', (e) => e.hidden), true);
      await visit(page, `${server.origin}/`);
      assert.equal(await page.$eval('#intro', (e) => e.hidden), true, `${device}: still dismissed after a reload`);
      // What it says works: pointing at a character, or tapping it, explains it.
      const box = await characterBox(page, 1);
      if (viewport.hasTouch) await page.touchscreen.tap(box.x, box.y);
      else await page.mouse.move(box.x, box.y);
      await page.waitForSelector('.char-help');
      await context.close();
    }
  });

  test('the reference tells programs from output, and each Try it runs its example', { timeout: 180000 }, async (t) => {
    const page = await browser.newPage();
    await page.goto(`${server.origin}/language.html`);
    // Each program with the blocks right after it.
    const examples = await page.$$eval('figure.example', (figures) => {
      const out = [];
      for (const f of figures) {
        const kind = [...f.classList].find((c) => c !== 'example');
        const block = { kind, caption: f.querySelector('figcaption').textContent, text: f.querySelector('pre').textContent };
        const pre = getComputedStyle(f.querySelector('pre'));
        block.look = `${pre.backgroundColor} ${pre.borderLeftWidth}`;
        if (kind === 'program') {
          out.push({ ...block, link: f.querySelector('a.try').href, after: {} });
        } else if (out.length > 0 && f.previousElementSibling?.matches('figure.example')) {
          out.at(-1).after[kind] = block;
        }
      }
      return out;
    });
    assert.ok(examples.length >= 20, `${examples.length} programs`);
    const outputs = examples.filter((e) => e.after.output);
    assert.ok(outputs.length >= 15, `${outputs.length} with their output`);
    for (const e of outputs) {
      assert.ok(e.caption.startsWith('Program'), e.caption);
      assert.equal(e.after.output.caption, 'Output');
      assert.notEqual(e.look, e.after.output.look, 'a program and its output look alike');
    }
    for (const theme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
      assert.deepEqual(await axe(page), [], `language.html, ${theme}`);
    }
    for (const [i, e] of examples.entries()) {
      await t.test(`${i}: ${JSON.stringify(e.text.slice(0, 40))}`, async () => {
        const link = new URL(e.link);
        assert.equal(link.origin + link.pathname, `${server.origin}/`);
        await visit(page, e.link);
        assert.equal(await editorText(page), e.text);
        assert.equal(await page.$eval('#input', (x) => x.value), e.after.input?.text ?? '');
        if (!e.after.output) return;
        await page.click('#run');
        let now = await until(page, ['ended', 'error', 'input'], 30000);
        if (now === 'input') {
          await page.click('#eof');
          now = await until(page, ['ended', 'error'], 30000);
        }
        assert.equal(now, e.after.stderr ? 'error' : 'ended');
        assert.equal((await outputBytes(page)).toString('utf8'), e.after.output.text);
      });
    }
    await page.close();
  });

  test('on a phone: a one-row header, nothing moves as a run starts, the output in sight after Run', async (t) => {
    const page = await open(browser, server.origin, '', PHONE);
    await page.emulate({ viewport: PHONE, userAgent: await browser.userAgent() });
    await visit(page, `${server.origin}/${fragment('&iii[:d]"x"')}`);
    // Every item of the header on the same row, and the page no wider than the phone.
    const header = await page.$$eval('header > *', (items) =>
      items
        .map((e) => e.getBoundingClientRect())
        .filter((r) => r.width > 0)
        .map((r) => [r.top, r.bottom]),
    );
    const rowTop = Math.max(...header.map(([top]) => top));
    const rowBottom = Math.min(...header.map(([, bottom]) => bottom));
    assert.ok(rowTop < rowBottom, `items on more than one row: ${JSON.stringify(header)}`);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), PHONE.width);

    // A run starting shows the note under the editor; the controls stay put.
    const before = await boxes(page, '#editor, .toolbar button, .statusbar');
    await page.click('#step');
    await until(page, 'paused');
    assert.equal(await page.$eval('#edit-note', (e) => e.hidden), false);
    assert.deepEqual(await boxes(page, '#editor, .toolbar button, .statusbar'), before);
    await page.click('#stop');
    await until(page, 'idle');

    for (const c of [
      { program: '"Hello"', end: 'ended', sight: '#output' },
      // An error stop scrolls the editor to its mark first.
      { program: '"x"&[', end: 'error', sight: '#output' },
      // A pause at a breakpoint is about the code: it stays.
      { program: '&iii[:d]', breakpoint: 5, end: 'paused', sight: '#editor' },
    ]) {
      await t.test(`${c.program} ${c.end}`, async () => {
        await visit(page, `${server.origin}/${fragment(c.program)}`);
        await page.evaluate(() => scrollTo(0, 0));
        if (c.breakpoint !== undefined) await altClickCharacter(page, c.breakpoint);
        await page.click('#run');
        await until(page, c.end);
        const inSight = (selector) => {
          const r = document.querySelector(selector).getBoundingClientRect();
          return r.top >= 0 && r.bottom <= innerHeight;
        };
        await page.waitForFunction(inSight, { timeout: 3000 }, c.sight);
        // Wait out the reveal a settled run would make, then look again.
        await new Promise((r) => setTimeout(r, 300));
        assert.ok(await page.evaluate(inSight, c.sight), `${c.sight} stays in sight`);
        const status = await page.$eval('#status', (e) => e.getBoundingClientRect().top);
        assert.ok(status >= 0, 'the status is in sight too');
      });
    }
    await page.close();
  });

  test('line numbers, and places in statuses and calls that put the cursor there', async (t) => {
    const page = await browser.newPage();
    const cases = [
      // Columns are bytes, as the command line counts them: é is two.
      { name: 'an error on line 2', program: '"é😀"\n&[', end: 'error', place: '2:2', edited: '"é😀"\n&Z[' },
      { name: 'an error after a wide character', program: '"é"&[', end: 'error', place: '1:6', edited: '"é"&Z[' },
      { name: 'a pause at a breakpoint', program: '"é"\n&ii:', breakpoint: 7, end: 'paused', place: '2:4', edited: '"é"\n&iiZ:' },
      { name: 'a call frame', program: '{aii:}&a', breakpoint: 2, end: 'paused', place: '1:8', where: '#frames', edited: '{aii:}&Za' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await visit(page, `${server.origin}/${fragment(c.program)}`);
        const numbers = await page.$$eval('#editor .cm-lineNumbers .cm-gutterElement', (es) =>
          es.filter((e) => getComputedStyle(e).visibility !== 'hidden').map((e) => e.textContent),
        );
        assert.deepEqual(numbers, c.program.split('\n').map((_, i) => String(i + 1)));
        if (c.breakpoint !== undefined) await altClickCharacter(page, c.breakpoint);
        await page.click('#run');
        await until(page, c.end);
        const link = await page.waitForSelector(`${c.where ?? '#status'} button.place`);
        assert.equal(await link.evaluate((e) => e.textContent), c.place);
        await link.click();
        await page.keyboard.type('Z');
        assert.equal(await editorText(page), c.edited);
      });
    }
    await page.close();
  });

  test('Run to cursor says why it cannot stop, as a breakpoint there does', async (t) => {
    // 0 "&", 1 "i", 2..6 '"abc"', 7 ":"; then a definition of b at 8..11.
    const program = '&i"abc":{bi}';
    const page = await open(browser, server.origin, fragment(program));
    // The engine's reading of the text, which says what never runs.
    await page.waitForSelector('#editor .k-name');
    for (const c of [
      { at: 4, place: '1:5', why: 'quoted text is written, never run' },
      { at: 9, place: '1:10', why: "a macro's name is never run" },
    ]) {
      await t.test(c.why, async () => {
        await cursorBefore(page, c.at);
        await page.click('#to-cursor');
        assert.equal(await text(page, '#refused'), `Cannot run to the cursor at ${c.place}: ${c.why}`);
        assert.equal(await page.$eval('#status', (e) => e.dataset.state), 'idle', 'no run started');
        await page.click('#toggle-breakpoint');
        assert.equal(await text(page, '#refused'), `No breakpoint at ${c.place}: ${c.why}`);
      });
    }
    // Where it can stop, it does, and the note goes.
    await cursorBefore(page, 7);
    await page.click('#to-cursor');
    await until(page, 'paused');
    assert.match(await text(page, '#status'), /^Paused at step \d+ at 1:8, at the cursor$/);
    assert.equal(await text(page, '#refused'), '');
    await page.close();
  });

  test('keys for Pause, Step back and Run to cursor; the focus stays on a control', async () => {
    const page = await open(browser, server.origin, fragment('&i[]'));
    await page.click('#keys');
    const listed = await text(page, '#keys-help');
    for (const [key, what] of [['F6', 'Pause'], ['F7', 'Step back'], ['Ctrl \\+ F10', 'Run to cursor']]) {
      assert.match(listed, new RegExp(`${key}\\s*${what}`), what);
    }
    await press(page, 'Escape');

    // F6 pauses the endless loop, F7 steps back one step.
    await page.click('#run');
    await until(page, 'running');
    await press(page, 'F6');
    await until(page, 'paused');
    const paused = Number(await page.$eval('#steps', (e) => e.dataset.steps));
    await press(page, 'F7');
    await page.waitForFunction((n) => document.getElementById('steps').dataset.steps === String(n - 1), {}, paused);
    assert.match(await text(page, '#status'), /^Stepped back to step /);

    // Pause and Stop disable themselves: the focus moves to what acts next.
    for (const c of [
      { button: 'pause', end: 'paused', focus: 'continue' },
      { button: 'stop', end: 'idle', focus: 'run' },
    ]) {
      await page.click('#continue');
      await until(page, 'running');
      await page.focus(`#${c.button}`);
      await press(page, 'Enter');
      await until(page, c.end);
      assert.equal(await page.evaluate(() => document.activeElement.id), c.focus, `after ${c.button}`);
    }

    // Ctrl+F10 runs to the instruction at the cursor.
    await visit(page, `${server.origin}/${fragment('&ii:d:')}`);
    await cursorBefore(page, 4);
    await press(page, 'F10', ['Control']);
    await until(page, 'paused');
    assert.equal(await text(page, '#status'), 'Paused at step 4 at 1:5, at the cursor');

    // Step is off only while its step runs: Enter on it steps again, never
    // lands on Run.
    await page.click('#stop');
    await until(page, 'idle');
    await page.focus('#step');
    for (const steps of ['0', '1', '2']) {
      await press(page, 'Enter');
      await page.waitForFunction((n) => document.getElementById('steps').dataset.steps === n, {}, steps);
      await until(page, 'paused');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'step', `at step ${steps}`);
    }
    await page.close();
  });

  test('the example menu follows the editor', async () => {
    const page = await open(browser, server.origin);
    const menu = () =>
      page.evaluate(() => ({
        value: document.getElementById('examples').value,
        first: document.getElementById('examples').options[0].textContent,
        note: document.getElementById('example-note').textContent,
      }));
    // The first visit shows the first example, named.
    assert.equal((await menu()).value, 'hello.txt');
    await page.select('#examples', 'fizzbuzz.txt');
    const description = await page.$eval('#examples option[value="fizzbuzz.txt"]', (e) => e.title);
    assert.ok(description.length > 10);
    assert.deepEqual(await menu(), { value: 'fizzbuzz.txt', first: 'choose…', note: description });
    await page.click('#editor .cm-content');
    await press(page, 'End', ['Control']);
    await page.keyboard.type('"');
    assert.deepEqual(await menu(), { value: '', first: 'fizzbuzz.txt, edited', note: '' });
    // Undone, it is the example again; chosen again, its text comes back.
    await press(page, 'z', ['Control']);
    await page.waitForFunction(() => document.getElementById('examples').value === 'fizzbuzz.txt');
    assert.deepEqual(await menu(), { value: 'fizzbuzz.txt', first: 'choose…', note: description });
    await page.keyboard.type('"');
    const edited = await editorText(page);
    await page.select('#examples', 'fizzbuzz.txt');
    assert.equal(await editorText(page), edited.slice(0, -1));
    await page.close();
  });

  test('step counts are grouped by thousands', async () => {
    const page = await open(browser, server.origin, fragment(`${push(60000)}[d]`));
    await page.click('#run');
    await until(page, 'ended');
    const shown = await text(page, '#steps');
    const steps = await page.$eval('#steps', (e) => e.dataset.steps);
    assert.match(shown, /^\d{1,3}(,\d{3})+$/);
    assert.equal(shown.replaceAll(',', ''), steps);
    assert.ok(Number(steps) > 120000, steps);
    assert.equal(await text(page, '#status'), `Ended after ${shown} steps`);
    await page.close();
  });

  test('help over a macro\'s use shows the bodies that define it', async (t) => {
    const page = await browser.newPage();
    for (const c of [
      { program: '{aii:}{a&&}&a', at: 12, bodies: ['Defined at 1:1 as {aii:}', 'Defined at 1:7 as {a&&}'] },
      // A body over two lines, with a nested definition.
      { program: '&{b{ci}\nc:}b', at: 11, bodies: ['Defined at 1:2 as {b{ci}\nc:}'] },
    ]) {
      await t.test(c.program, async () => {
        await visit(page, `${server.origin}/${fragment(c.program)}`);
        await page.waitForSelector(`#editor .k-call`);
        const box = await characterBox(page, c.at);
        await page.mouse.move(box.x, box.y);
        const tip = await page.waitForSelector('.char-help');
        const bodies = await tip.$$eval('.help-body', (es) => es.map((e) => e.textContent));
        assert.deepEqual(bodies, c.bodies);
        await page.mouse.move(1, 1);
        await page.waitForSelector('.char-help', { hidden: true });
      });
    }
    await page.close();
  });

  test('a program opened from a file and saved to one', async () => {
    const dir = await mkdtemp(path.join(tmpdir(), 'duostack-file-'));
    try {
      const file = path.join(dir, 'counting.txt');
      const content = '"from a file é"\n&iii[:d]\n';
      await writeFile(file, content);
      const page = await open(browser, server.origin);
      const [chooser] = await Promise.all([page.waitForFileChooser(), page.click('#open-file')]);
      await chooser.accept([file]);
      await page.waitForFunction(() => document.querySelector('#editor .cm-content').textContent.includes('from a file'));
      assert.equal(await editorText(page), content.slice(0, -1));
      assert.equal(await page.$eval('#examples', (e) => e.value), '');
      await page.click('#run');
      await until(page, 'ended');
      // é inside quotes prints its two bytes as two characters, as on the command line.
      assert.equal((await outputBytes(page)).toString('utf8'), 'from a file Ã©321');
      // Saved under its name, with the line end a file ends with.
      await page.click('#editor .cm-content');
      await press(page, 'End', ['Control']);
      await page.keyboard.type('"!"');
      const saved = await downloadBy(page, () => page.click('#save-file'));
      assert.equal(saved.name, 'counting.txt');
      assert.equal(saved.bytes.toString('utf8'), '"from a file é"\n&iii[:d]"!"\n');
      await page.close();
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  test('Find in the editor', async () => {
    const page = await open(browser, server.origin, fragment('{aii}&ii:a'));
    await page.click('#editor .cm-content');
    await press(page, 'f', ['Control']);
    await page.waitForSelector('#editor .cm-search input[name=search]');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'search');
    await page.keyboard.type('ii');
    await press(page, 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#editor .cm-searchMatch').length === 2);
    assert.equal(await text(page, '#editor .cm-searchMatch-selected'), 'ii');
    for (const theme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
      assert.deepEqual(await axe(page), [], `the search panel, ${theme}`);
    }
    await press(page, 'Escape');
    await page.waitForSelector('#editor .cm-search', { hidden: true });
    await page.close();
  });

  test('Permalink says it copied, and an embed beside it opens the program', async () => {
    const program = '"embedded"&i:';
    const context = browser.defaultBrowserContext();
    await context.overridePermissions(server.origin, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
    const page = await open(browser, server.origin, fragment(program));
    await page.click('#permalink');
    await page.waitForFunction(() => document.getElementById('share-note').textContent !== '');
    assert.equal(await text(page, '#share-note'), 'Link copied.');
    const link = await page.$eval('#permalink-url', (e) => e.value);
    assert.equal(link, await page.evaluate(() => location.href));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
    for (const theme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
      assert.deepEqual(await axe(page), [], `the share row, ${theme}`);
    }
    // The embed is an iframe whose address holds the program.
    const embed = await page.$eval('#embed', (e) => e.value);
    assert.match(embed, /^<iframe src="[^"]+" title="duostack playground"[^>]*><\/iframe>$/);
    await page.click('#copy-embed');
    await page.waitForFunction(() => document.getElementById('share-note').textContent === 'Embed copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), embed);
    const host = await browser.newPage();
    await host.setContent(`<!doctype html><title>host</title>${embed}`);
    const frame = await host.waitForFrame((f) => f.url().startsWith(server.origin));
    await frame.waitForSelector('body[data-engine=ready]');
    assert.equal(await frame.$$eval('#editor .cm-line', (ls) => ls.map((l) => l.textContent).join('\n')), program);
    await host.close();
    // The link and the embed follow the edits made after.
    await page.click('#editor .cm-content');
    await press(page, 'End', ['Control']);
    await page.keyboard.type('"more"');
    await page.waitForFunction(() => {
      const src = /src="([^"]*)"/.exec(document.getElementById('embed').value)[1];
      return decodeURIComponent(new URL(src).hash).includes('"more"');
    });
    assert.equal(await page.$eval('#permalink-url', (e) => e.value), await page.evaluate(() => location.href));

    // A browser that refuses the clipboard: the page says what to do.
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
    });
    await page.click('#permalink');
    await page.waitForFunction(() => document.getElementById('share-note').textContent !== '');
    assert.equal(await text(page, '#share-note'), 'The browser did not allow copying: select the text and copy it.');
    await context.clearPermissionOverrides();
    await page.close();
  });
});
