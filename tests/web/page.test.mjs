// The page as a whole: layout on a phone and a desktop, both themes,
// accessibility as axe checks it, and the language on the page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { axe, characterBox, launch, open, serve, siteDir, until, visit } from './harness.mjs';
import { fragment } from './programs.mjs';

const PHONE = { width: 360, height: 740, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
const DESKTOP = { width: 1280, height: 800 };

// The commands as the engine's table gives them (the module the page is
// built with).
const language = await import(path.join(siteDir, '..', 'language.js'));
const COMMANDS = [...language.commands, language.raw];

// Horizontal overflow of the page: how far its content reaches past the
// viewport, and the widest element that does (not counting what a box that
// scrolls on its own holds).
function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const clipped = (e) => {
      for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
        if (getComputedStyle(a).overflowX !== 'visible') return a.getBoundingClientRect().right <= width + 0.5;
      }
      return false;
    };
    let widest = null;
    for (const e of document.querySelectorAll('body *')) {
      const r = e.getBoundingClientRect();
      if (r.width > 0 && r.right > width + 0.5 && !clipped(e) && (!widest || r.right > widest.right)) {
        widest = { right: r.right, what: `${e.tagName}#${e.id}.${e.className}` };
      }
    }
    return { scroll: document.documentElement.scrollWidth - width, widest };
  });
}

describe('page', () => {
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

  for (const [name, viewport] of [['phone 360x740', PHONE], ['desktop 1280x800', DESKTOP]]) {
    test(`${name}: no horizontal scroll, the stacks by the code, axe in light and dark`, async () => {
      const program = '{ai:}&iii[ad]"done"';
      const page = await open(browser, server.origin, fragment(program, 'a line'), viewport);
      for (const theme of ['light', 'dark']) {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
        await visit(page, `${server.origin}/${fragment(program, 'a line')}`);
        assert.deepEqual(await overflow(page), { scroll: 0, widest: null }, `${theme}, idle`);
        assert.deepEqual(await axe(page), [], `${theme}, idle`);
        // Paused inside the macro, with cells, frames, a breakpoint and output.
        await page.click('#step');
        await until(page, 'paused');
        for (let i = 0; i < 7; i++) {
          await page.click('#step');
          await page.waitForFunction((n) => document.getElementById('steps').textContent === String(n), {}, i + 1);
          await until(page, 'paused');
        }
        await page.click('#toggle-breakpoint');
        await page.waitForSelector('#breakpoint-list li');
        assert.equal(await page.$eval('#depth', (e) => e.textContent), '1');
        assert.deepEqual(await overflow(page), { scroll: 0, widest: null }, `${theme}, paused`);
        assert.deepEqual(await axe(page), [], `${theme}, paused`);
        const dark = await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches);
        assert.equal(dark, theme === 'dark');
        await page.click('#stop');
        await until(page, 'idle');
      }
      // Where the stacks are: beside the code on a desktop, right under the
      // controls on a phone, before the output either way.
      const boxes = await page.evaluate(() =>
        Object.fromEntries(
          ['#editor', '.toolbar', '.state', '.io'].map((s) => {
            const r = document.querySelector(s).getBoundingClientRect();
            return [s, { top: r.top, bottom: r.bottom, left: r.left, right: r.right }];
          }),
        ),
      );
      if (viewport === PHONE) {
        assert.ok(boxes['.state'].top >= boxes['.toolbar'].bottom && boxes['.state'].top - boxes['.toolbar'].bottom < 80, JSON.stringify(boxes));
      } else {
        assert.ok(boxes['.state'].left >= boxes['#editor'].right && boxes['.state'].top <= boxes['#editor'].top + 5, JSON.stringify(boxes));
      }
      assert.ok(boxes['.state'].top < boxes['.io'].top);
      // The hint names what works on the device.
      const hint = await page.$eval('#hint', (e) => e.textContent);
      assert.equal(hint, viewport === PHONE ? 'Long-press a character: breakpoint' : 'Alt-click a character: breakpoint');
      await page.close();
    });
  }

  test('a long press sets a breakpoint on a touch screen', async () => {
    const page = await open(browser, server.origin, fragment('&iii:'), PHONE);
    const box = await characterBox(page, 4);
    await page.touchscreen.touchStart(box.x, box.y);
    await new Promise((r) => setTimeout(r, 700));
    await page.touchscreen.touchEnd();
    await page.waitForSelector('#editor .cm-breakpoint');
    assert.equal(await page.$eval('#editor .cm-breakpoint', (e) => e.textContent), ':');
    await page.close();
  });

  test('the theme switch overrides the system and is remembered', async () => {
    const page = await open(browser, server.origin);
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    const background = () => page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    const light = await background();
    await page.click('#theme'); // light
    await page.click('#theme'); // dark
    assert.equal(await page.$eval('#theme', (e) => e.innerText), 'Theme: dark');
    const dark = await background();
    assert.notEqual(dark, light);
    await visit(page, `${server.origin}/`);
    assert.equal(await background(), dark);
    assert.equal(await page.$eval('#theme', (e) => e.innerText), 'Theme: dark');
    await page.click('#theme'); // auto
    assert.equal(await background(), light);
    await page.close();
  });

  test('the editor has a name and a visible focus ring; the first example counts its characters', async () => {
    const page = await open(browser, server.origin);
    // hello.txt: its file's final line feed is not part of the program.
    assert.equal(await page.$eval('#counts', (e) => e.textContent), '15 characters · 15 UTF-8 bytes · 15 instructions');
    assert.equal(await page.$eval('#editor .cm-content', (e) => e.getAttribute('aria-label')), 'Program');
    await page.click('#editor .cm-content');
    await page.waitForSelector('#editor .cm-editor.cm-focused');
    const outline = await page.$eval('#editor .cm-editor', (e) => getComputedStyle(e).outlineStyle + ' ' + getComputedStyle(e).outlineWidth);
    assert.equal(outline, 'solid 2px');
    await page.close();
  });

  test('help over every command, from the engine\'s table', { timeout: 120000 }, async () => {
    // Every command once; "}", "{" and '"' last and unpaired, so that each
    // reads as its command, not as a name or text.
    const tail = ['}', '{', '"'];
    const program = COMMANDS.map((c) => c.character).filter((c) => !tail.includes(c)).join('') + tail.join('');
    assert.equal(program.length, COMMANDS.length);
    const page = await open(browser, server.origin, fragment(program));
    for (let i = 0; i < program.length; i++) {
      const command = COMMANDS.find((c) => c.character === program[i]);
      const box = await characterBox(page, i);
      await page.mouse.move(box.x, box.y);
      await page.waitForFunction(
        (place) => document.querySelector('.char-help .help-place')?.textContent === place,
        { timeout: 5000 },
        `1:${i + 1}`,
      );
      const help = await page.$eval('.char-help', (e) => e.textContent);
      assert.ok(help.includes(command.name), `${command.character}: ${help}`);
      assert.ok(help.includes(command.summary), `${command.character}: ${help}`);
      assert.ok(help.includes(command.example), `${command.character}: ${help}`);
      if (command.effect) assert.ok(help.includes(command.effect), `${command.character}: ${help}`);
      await page.mouse.move(5, 5);
      await page.waitForFunction(() => !document.querySelector('.char-help'));
    }
    // Quoted text and a macro's name say what they are.
    await visit(page, `${server.origin}/${fragment('{ab}"x"')}`);
    for (const [at, text] of [[1, "a's name"], [5, 'quoted text']]) {
      const box = await characterBox(page, at);
      await page.mouse.move(box.x, box.y);
      await page.waitForSelector('.char-help');
      assert.ok((await page.$eval('.char-help', (e) => e.textContent)).includes(text.replace("a's name", "macro's name")));
      await page.mouse.move(5, 5);
      await page.waitForFunction(() => !document.querySelector('.char-help'));
    }
    // The reference lists every command, and links to the full reference,
    // which the site carries.
    await page.click('#reference summary');
    const rows = await page.$$eval('#reference-table tbody tr', (trs) => trs.map((tr) => tr.dataset.character));
    assert.deepEqual(rows, COMMANDS.map((c) => c.character));
    const link = await page.$eval('#reference a', (a) => a.href);
    const reference = await browser.newPage();
    await reference.goto(link);
    assert.equal(await reference.$eval('h1', (e) => e.textContent), 'The duostack language');
    assert.ok(reference.url().startsWith(server.origin));
    await reference.close();
    await page.close();
  });
});
