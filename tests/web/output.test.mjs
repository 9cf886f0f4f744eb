// Output at volume: a million lines without a long task on the page, the end
// in sight and the start reachable, views switched at once, and the whole
// of it downloadable.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import { download, launch, open, outputText, serve, until } from './harness.mjs';
import { MILLION_LINES, fragment, push } from './programs.mjs';

// On a machine busier than it has cores (other builds, fuzzers), the page's
// thread waits for a core, and tasks that take a few milliseconds of work
// stretch past 50: the bounds then allow for it, and the run says so. The
// figures on a quiet machine are in docs/playground.md.
function bounds(t) {
  const load = os.loadavg()[0];
  const busy = load > os.cpus().length;
  if (busy) t.diagnostic(`load average ${load.toFixed(1)} on ${os.cpus().length} cores: wider bounds`);
  return busy ? { run: 6000, task: 250, view: 400 } : { run: 1500, task: 50, view: 100 };
}

// Watches the page's main thread: every task over 50 ms, from now on.
function watchLongTasks(page) {
  return page.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longTasks.push(entry.duration);
    }).observe({ type: 'longtask' });
  });
}

// Clicks `selector` and answers the milliseconds, measured in the page,
// until `done` holds there (polled every frame).
function timeInPage(page, selector, done) {
  return page.evaluate(
    (sel, body) =>
      new Promise((resolve) => {
        const check = new Function(body);
        const started = performance.now();
        document.querySelector(sel).click();
        const poll = () => (check() ? resolve(performance.now() - started) : requestAnimationFrame(poll));
        requestAnimationFrame(poll);
      }),
    selector,
    done,
  );
}

describe('output', () => {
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

  test('a million lines: no long task, the end in sight, the start reachable', { timeout: 180000 }, async (t) => {
    // The worker takes one of this machine's two cores, so the page's thread
    // shares the other with the browser and this driver: one run in a few
    // may see a task stretched by the scheduler. Up to three runs, each on a
    // fresh page; a page that is slow by its own doing fails them all.
    const limit = bounds(t);
    let page;
    const missed = [];
    for (let attempt = 1; attempt <= 3; attempt++) {
      page = await open(browser, server.origin, fragment(MILLION_LINES));
      await watchLongTasks(page);
      const ran = await timeInPage(page, '#run', "return document.getElementById('status').dataset.state === 'ended'");
      const longTasks = await page.evaluate(() => window.longTasks);
      const result = `the run took ${ran.toFixed(0)} ms in the page; long tasks: ${JSON.stringify(longTasks)}`;
      t.diagnostic(`run ${attempt}: ${result}`);
      if (ran < limit.run && longTasks.every((d) => d <= limit.task)) break;
      missed.push(result);
      await page.close();
      page = null;
    }
    assert.ok(page, `no run within ${limit.run} ms without a main-thread task over ${limit.task} ms: ${missed.join('; ')}`);

    // The last lines are in sight; the first are there when scrolled to.
    const rows = () => page.$eval('#output .rows', (e) => [...e.children].map((r) => r.textContent));
    const last = await rows();
    assert.equal(last.at(-1), '', 'the open row after the last line feed');
    assert.equal(last.at(-2), '10001\n');
    await page.$eval('#output', (e) => {
      e.scrollTop = 0;
    });
    await page.waitForFunction(() => document.querySelector('#output .rows').children[0]?.textContent === '11000\n');
    assert.deepEqual((await rows()).slice(0, 3), ['11000\n', '10999\n', '10998\n']);
    assert.match(await page.$eval('#output-note', (e) => e.textContent), /^5\.7 MiB/);

    // Each view comes at once, whatever the size.
    for (const view of ['transcript', 'bytes', 'plain']) {
      const took = await timeInPage(page, `#view-${view}`, `return !document.getElementById('${view === 'plain' ? 'output' : view}').hidden`);
      t.diagnostic(`${view} view: ${took.toFixed(0)} ms`);
      assert.ok(took < limit.view, `${view}: ${took} ms`);
    }
    const tasksAfter = await page.evaluate(() => window.longTasks);
    assert.deepEqual(tasksAfter.filter((d) => d > limit.task), [], `main-thread tasks over ${limit.task} ms`);

    // The whole of it, as saved.
    const saved = await download(page, 'plain');
    assert.equal(saved.length, 6_000_000);
    assert.equal(saved.subarray(0, 12).toString(), '11000\n10999\n');
    const transcript = await download(page, 'transcript');
    assert.ok(transcript.includes('10001\r\n'));
    await page.close();
  });

  test('Clear empties the views while the run goes on; long lines are cut into rows', async () => {
    // 600 "x" and no line feed, then the program waits for input.
    const page = await open(browser, server.origin, fragment(`${push(600)}[${push(120)};xd]'`));
    await page.click('#run');
    await until(page, 'input');
    const rows = await page.$eval('#output .rows', (e) => [...e.children].map((r) => r.textContent));
    assert.deepEqual(rows, ['x'.repeat(256), 'x'.repeat(256), 'x'.repeat(88)]);
    await page.click('#clear');
    await page.waitForFunction(() => document.getElementById('output').textContent === '');
    await page.type('#line', '1');
    await page.keyboard.press('Enter');
    await until(page, 'ended');
    assert.equal(await outputText(page), '');
    assert.match(await page.$eval('#output-note', (e) => e.textContent), /^600 bytes written, 0 bytes since Clear/);
    await page.close();
  });
});
