// The debugger's controls: what each says and enables, the marks, skips,
// keyboard shortcuts, conditional breakpoints and stepping back.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { altClickCharacter, characterBox, launch, open, serve, setProgram, stackCells, until } from './harness.mjs';
import { fragment } from './programs.mjs';

const enabled = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      ['run', 'continue', 'step', 'over', 'out', 'to-cursor', 'pause', 'stop', 'back'].map((id) => [
        id,
        !document.getElementById(id).disabled,
      ]),
    ),
  );

const status = (page) => page.$eval('#status', (e) => e.textContent);

// Presses a key (with modifiers) wherever the focus is.
async function press(page, key, modifiers = []) {
  for (const m of modifiers) await page.keyboard.down(m);
  await page.keyboard.press(key);
  for (const m of modifiers.reverse()) await page.keyboard.up(m);
}

async function stepsShown(page) {
  return Number(await page.$eval('#steps', (e) => e.dataset.steps));
}

describe('debugger', () => {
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

  test('buttons are enabled only where they act', async () => {
    const page = await open(browser, server.origin, fragment('{ai}&a[]'));
    assert.deepEqual(await enabled(page), {
      run: true, continue: false, step: true, over: false, out: false, 'to-cursor': true, pause: false, stop: false, back: false,
    });
    // Paused at the start: nothing to go back to, no macro to step out of.
    await page.click('#step');
    await until(page, 'paused');
    assert.deepEqual(await enabled(page), {
      run: true, continue: true, step: true, over: true, out: false, 'to-cursor': true, pause: false, stop: true, back: false,
    });
    assert.equal(await page.$eval('#steps-word', (e) => e.textContent), 'steps');
    // In the macro: one step taken, and a macro to step out of.
    for (let i = 0; i < 3; i++) {
      const before = await stepsShown(page);
      await page.click('#step');
      await page.waitForFunction((b) => Number(document.getElementById('steps').dataset.steps) > b, {}, before);
      await until(page, 'paused');
    }
    assert.equal(await page.$eval('#depth', (e) => e.textContent), '1');
    const paused = await enabled(page);
    assert.equal(paused.out, true);
    assert.equal(paused.back, true);
    // Running at full speed: only what stops it, and Run (from the start).
    await page.click('#continue');
    await until(page, 'running');
    assert.deepEqual(await enabled(page), {
      run: true, continue: false, step: false, over: false, out: false, 'to-cursor': false, pause: true, stop: true, back: false,
    });
    await page.click('#stop');
    await until(page, 'idle');

    // After an error stop, Continue has nothing to continue.
    await setProgram(page, '&&i/');
    await page.click('#run');
    await until(page, 'error');
    assert.equal(await status(page), 'ERROR: division by zero at 1:4');
    const failed = await enabled(page);
    assert.equal(failed.continue, false);
    assert.equal(failed.over, false);
    assert.equal(failed.back, true);
    await page.close();
  });

  test('one step is "1 step"; editing while paused ends the run and says so', async () => {
    const page = await open(browser, server.origin, fragment('&iii:'));
    await page.click('#step');
    await until(page, 'paused');
    await page.click('#step');
    await page.waitForFunction(() => document.getElementById('steps').textContent === '1');
    assert.equal(await page.$eval('#steps-word', (e) => e.textContent), 'step');
    assert.equal(await status(page), 'Paused at step 1 at 1:2');
    assert.equal(await page.$eval('#edit-note', (e) => e.hidden), false);
    // Typing goes in, and the run ends.
    const box = await characterBox(page, 4);
    await page.mouse.click(box.x + 4, box.y);
    await page.keyboard.type('d');
    await until(page, 'idle');
    assert.equal(await status(page), 'Stopped: the program was edited');
    assert.equal(await page.$eval('#editor .cm-content', (e) => e.textContent), '&iii:d');
    await page.close();
  });

  test('while a run goes at full speed the marker is never stale', async () => {
    // The loop "[]" at 9 and 10 runs for ever with 3 on top.
    const page = await open(browser, server.origin, fragment('&i&ii&iii[]'));
    await page.click('#step');
    await until(page, 'paused');
    assert.equal(await page.$eval('#editor .cm-current', (e) => e.dataset.pos), '0');
    await page.click('#continue');
    await until(page, 'running');
    await page.waitForFunction(() => Number(document.getElementById('steps').dataset.steps) > 1000);
    const seen = new Set();
    for (let i = 0; i < 20; i++) {
      const mark = await page.evaluate(() => {
        const current = document.querySelector('#editor .cm-current');
        return current ? `${current.dataset.pos} ${current.classList.contains('cm-running')}` : 'none';
      });
      seen.add(mark);
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok([...seen].every((m) => m === '9 true' || m === '10 true'), [...seen].join(', '));
    assert.deepEqual((await stackCells(page, 'stack0')).map((c) => c.value), [3, 2, 1]);
    await page.click('#stop');
    await until(page, 'idle');
    await page.close();
  });

  test('a skipped instruction is shown before it is passed over', async () => {
    const page = await open(browser, server.origin, fragment('&?i:'));
    await page.click('#step');
    await until(page, 'paused');
    const marks = [];
    for (let i = 0; i < 3; i++) {
      const before = await stepsShown(page);
      await page.click('#step');
      await page.waitForFunction((b) => Number(document.getElementById('steps').dataset.steps) > b, {}, before);
      await until(page, ['paused', 'ended']);
      marks.push(
        await page.evaluate(() => {
          const current = document.querySelector('#editor .cm-current');
          return {
            at: current ? current.dataset.pos : null,
            skipped: current ? current.classList.contains('cm-skipped') : false,
            flag: document.getElementById('skip').textContent,
            status: document.getElementById('status').textContent,
          };
        }),
      );
    }
    assert.deepEqual(marks, [
      { at: '1', skipped: false, flag: 'off', status: 'Paused at step 1 at 1:2' },
      { at: '2', skipped: true, flag: 'on', status: 'Paused at step 2 at 1:3; the next instruction is skipped' },
      { at: null, skipped: false, flag: 'off', status: 'Ended after 3 steps' },
    ]);
    await page.close();
  });

  test('keyboard shortcuts, and the popover that lists them', async () => {
    // "a" is called at 6 and 7; its body "ii" is at 2..3.
    const page = await open(browser, server.origin, fragment('{aii}&aa:'));
    await page.click('#keys');
    assert.equal(await page.$eval('#keys-help', (e) => e.hidden), false);
    const listed = await page.$eval('#keys-help', (e) => e.textContent);
    for (const key of ['Enter', 'F8', 'F10', 'F11', 'Shift', 'F5', 'F9']) assert.ok(listed.includes(key), key);
    await press(page, 'Escape');
    assert.equal(await page.$eval('#keys-help', (e) => e.hidden), true);

    await page.click('#editor .cm-content');
    await press(page, 'Enter', ['Control']);
    await until(page, 'ended');
    assert.equal(await page.$eval('#output', (e) => e.textContent), '4');
    // F11 starts a run paused at its start, and steps; F10 steps over a call.
    await press(page, 'F11');
    await until(page, 'paused');
    const stepTo = async (key, modifiers, steps) => {
      await press(page, key, modifiers);
      await page.waitForFunction((n) => document.getElementById('steps').textContent === String(n), {}, steps);
      await until(page, ['paused', 'ended']);
    };
    await stepTo('F11', [], 1);
    await stepTo('F11', [], 2);
    await stepTo('F10', [], 5);
    assert.equal(await page.$eval('#editor .cm-current', (e) => e.dataset.pos), '7');
    // Back into the first call, step out of it again with Shift+F11.
    await page.click('#back');
    await page.waitForFunction(() => document.getElementById('steps').textContent === '4');
    await until(page, 'paused');
    await stepTo('F11', [], 5);
    await page.click('#back');
    await page.waitForFunction(() => document.getElementById('steps').textContent === '4');
    await until(page, 'paused');
    assert.equal(await page.$eval('#depth', (e) => e.textContent), '1');
    await stepTo('F11', ['Shift'], 5);
    assert.equal(await page.$eval('#depth', (e) => e.textContent), '0');
    // F9 sets a breakpoint at the cursor, F8 continues to it.
    await page.click('#stop');
    await until(page, 'idle');
    const box = await characterBox(page, 8);
    await page.mouse.click(box.x - 2, box.y);
    await press(page, 'F9');
    await page.waitForSelector('#editor .cm-breakpoint');
    await press(page, 'F11');
    await until(page, 'paused');
    await press(page, 'F8');
    await page.waitForFunction(() => document.getElementById('steps').textContent === '8');
    assert.equal(await status(page), 'Paused at step 8 at 1:9, at a breakpoint');
    // Shift+F5 stops.
    await press(page, 'F5', ['Shift']);
    await until(page, 'idle');
    await page.close();
  });

  test('conditional breakpoints, the list, and what cannot have one', async () => {
    // ":" at 7 writes 5, 4, 3, 2, 1; the text "x" inside the quote never runs.
    const program = '&iiiii[:d]"x"';
    const page = await open(browser, server.origin, fragment(program));
    await altClickCharacter(page, 11);
    await page.waitForFunction(() => document.getElementById('refused').textContent !== '');
    assert.equal(await page.$eval('#refused', (e) => e.textContent), 'No breakpoint at 1:12: quoted text is written, never run');
    assert.equal(await page.$$eval('#editor .cm-breakpoint', (es) => es.length), 0);
    await altClickCharacter(page, 7);
    await page.waitForSelector('#breakpoint-list li');
    assert.match(await page.$eval('#breakpoint-list li', (e) => e.textContent), /^1:8 :/);
    // Only when the top is 2.
    await page.select('#breakpoint-list select', 'top');
    await page.$eval('#breakpoint-list input', (e) => {
      e.value = '2';
      e.dispatchEvent(new Event('change'));
    });
    await page.waitForSelector('#editor .cm-breakpoint.cm-conditional');
    await page.click('#run');
    await until(page, 'paused');
    assert.deepEqual((await stackCells(page, 'stack0')).map((c) => c.value), [2]);
    assert.equal(await page.$eval('#output', (e) => e.textContent), '543');
    await page.click('#continue');
    await until(page, 'ended');
    // From step 12 on: the ":" is met after 7, 11, 15, ... steps.
    await page.select('#breakpoint-list select', 'steps');
    await page.$eval('#breakpoint-list input', (e) => {
      e.value = '12';
      e.dispatchEvent(new Event('change'));
    });
    await page.click('#run');
    await until(page, 'paused');
    assert.equal(await stepsShown(page), 15);
    assert.deepEqual((await stackCells(page, 'stack0')).map((c) => c.value), [3]);
    await page.click('#stop');
    await until(page, 'idle');
    // Clear all.
    await page.click('#clear-breakpoints');
    await page.waitForFunction(() => document.querySelectorAll('#breakpoint-list li').length === 0);
    assert.equal(await page.$$eval('#editor .cm-breakpoint', (es) => es.length), 0);
    // Run to cursor says so.
    const box = await characterBox(page, 7);
    await page.mouse.click(box.x - 2, box.y);
    await page.click('#to-cursor');
    await until(page, 'paused');
    assert.equal(await status(page), 'Paused at step 7 at 1:8, at the cursor');
    await page.close();
  });

  test('step back from far costs one interval of replay, not the whole run', { timeout: 60000 }, async (t) => {
    const page = await open(browser, server.origin, fragment('&i[]'));
    await page.click('#run');
    await until(page, 'running');
    await page.waitForFunction(() => Number(document.getElementById('steps').dataset.steps) > 50e6, { timeout: 30000 });
    await page.click('#pause');
    await until(page, 'paused');
    const at = await stepsShown(page);
    const took = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const started = performance.now();
          const status = document.getElementById('status');
          new MutationObserver((_, observer) => {
            if (status.dataset.state === 'paused') {
              observer.disconnect();
              resolve(performance.now() - started);
            }
          }).observe(status, { attributes: true });
          document.getElementById('back').click();
        }),
    );
    t.diagnostic(`back from step ${at}: ${took.toFixed(0)} ms`);
    assert.equal(await stepsShown(page), at - 1);
    assert.match(await status(page), new RegExp(`^Stepped back to step ${(at - 1).toLocaleString('en-US')} at 1:[34]$`));
    // A replay from the start would run all of them again: at least a few
    // hundred milliseconds even at full speed.
    assert.ok(took < 1000, `${took} ms`);
    await page.close();
  });
});
