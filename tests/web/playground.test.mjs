// The playground in headless Chromium: each test works the page through its
// controls and reads what a person would see.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  altClickCharacter,
  characterBox,
  download,
  launch,
  open,
  outputBytes,
  outputText,
  serve,
  setInput,
  setProgram,
  stackCells,
  state,
  timeRunToEnd,
  until,
  visit,
} from './harness.mjs';
import { caseFiles, nativeBinary, readCase, runNative } from './cases.mjs';

const fragment = (code, input = '') =>
  `#code=${encodeURIComponent(code)}${input ? `&input=${encodeURIComponent(input)}` : ''}`;

// A program that pushes `n` onto the active stack: 1, then one doubling per
// further binary digit, plus one where the digit is 1.
function push(n) {
  let code = '&';
  for (const [i, bit] of [...n.toString(2)].entries()) code += i === 0 ? 'i' : bit === '1' ? ',i' : ',';
  return code;
}

// Runs what the page holds to its end; when the program waits for a line
// that the input did not have, ends the input, as a closed stdin would.
async function runToEnd(page) {
  await page.click('#run');
  for (;;) {
    const now = await until(page, ['ended', 'error', 'input'], 30000);
    if (now !== 'input') return now;
    await page.click('#eof');
    await page.waitForFunction(() => document.getElementById('status').dataset.state !== 'input');
  }
}

// The whole transcript, as its Download button saves it.
async function transcriptOf(page) {
  return (await download(page, 'transcript')).toString('utf8');
}

// Where the page stands when paused: what the stacks, flags, output and
// editor marks show.
function snapshot(page) {
  return page.evaluate(() => {
    const cells = (id) => [...document.querySelectorAll(`#${id} .num`)].map((e) => e.textContent);
    const current = document.querySelector('#editor .cm-current');
    return {
      state: document.getElementById('status').dataset.state,
      steps: document.getElementById('steps').textContent,
      stack0: cells('stack0'),
      stack1: cells('stack1'),
      mode: document.getElementById('mode').textContent,
      skip: document.getElementById('skip').textContent,
      raw: document.getElementById('raw').textContent,
      depth: document.getElementById('depth').textContent,
      frames: document.getElementById('frames').textContent,
      macros: document.querySelector('#macros tbody').textContent,
      output: document.getElementById('output').textContent,
      current: current ? current.dataset.pos : null,
    };
  });
}

// Clicks Stop and answers how many milliseconds passed in the page from the
// click to the status turning idle, measured there so that the test
// driver's own delays do not count.
async function stopAndTime(page) {
  await page.evaluate(() => {
    window.stopTiming = {};
    document.getElementById('stop').addEventListener(
      'click',
      () => {
        window.stopTiming.clicked = performance.now();
      },
      { once: true },
    );
    const status = document.getElementById('status');
    new MutationObserver((_, observer) => {
      if (status.dataset.state === 'idle') {
        window.stopTiming.idle = performance.now();
        observer.disconnect();
      }
    }).observe(status, { attributes: true });
  });
  await page.click('#stop');
  await until(page, 'idle', 5000);
  return page.evaluate(() => window.stopTiming.idle - window.stopTiming.clicked);
}

// Presses a stepping button and waits for the run to settle: paused,
// ended or failed at a new step count, or waiting for input.
async function stepAndWait(page, button = '#step') {
  const before = await page.$eval('#steps', (e) => e.textContent);
  await page.click(button);
  await page.waitForFunction(
    (b) => {
      const s = document.getElementById('status').dataset.state;
      return s === 'input' || (s !== 'running' && document.getElementById('steps').textContent !== b);
    },
    { polling: 10 },
    before,
  );
}

describe('playground', () => {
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

  test('programs give the same bytes as the native binary', { timeout: 300000 }, async (t) => {
    const native = nativeBinary();
    const cases = caseFiles('examples', 'language', 'cli')
      .map(readCase)
      .filter(({ values }) => {
        const args = values.args?.toString() ?? '{program}';
        if (!values.program || !['{program}', '--plain {program}'].includes(args)) return false;
        // The editor holds text: a program that is not UTF-8 cannot be typed.
        try {
          new TextDecoder('utf-8', { fatal: true }).decode(values.program);
          return true;
        } catch {
          return false;
        }
      });
    assert.ok(cases.length >= 15, `only ${cases.length} cases fit`);
    if (!native) t.diagnostic('no native binary built: comparing with the case files');
    const page = await browser.newPage();
    for (const { name, values } of cases) {
      await t.test(name, async () => {
        const program = values.program.toString('utf8');
        const stdin = values.stdin ?? Buffer.alloc(0);
        await visit(page, `${server.origin}/${fragment(program, stdin.toString('utf8'))}`);
        const end = await runToEnd(page);
        const plain = await outputBytes(page);
        const transcript = Buffer.from(await transcriptOf(page), 'utf8');
        if (native) {
          const expected = runNative(native, values.program, stdin, true);
          assert.equal(plain.toString('hex'), expected.stdout.toString('hex'), '--plain output');
          assert.equal(end, expected.status === 0 ? 'ended' : 'error', 'how the run ended');
          if (end === 'error') {
            // The message, and its place as the command line gives it.
            const status = await page.$eval('#status', (e) => e.textContent);
            const [, message, place] = /^(.*?)(?: at (\d+:\d+))?$/.exec(status);
            const stderr = expected.stderr.toString();
            assert.ok(stderr.includes(message), `${status} / ${stderr}`);
            if (place) assert.ok(stderr.includes(`code.txt:${place}:`), `${status} / ${stderr}`);
          }
          const console = runNative(native, values.program, stdin, false);
          assert.equal(transcript.toString('hex'), console.stdout.toString('hex'), 'transcript');
        } else if (values.output) {
          const output = values.output.toString('latin1').replaceAll('\r\n', '\n');
          assert.equal(plain.toString('latin1'), output, '--plain output');
        }
      });
    }
    await page.close();
  });

  test('Stop ends an endless loop within a second and the page still answers', async () => {
    // The loop writes without end too: the page keeps the newest 16 MiB.
    const page = await open(browser, server.origin, fragment('&i[:]'));
    await page.click('#run');
    await until(page, 'running');
    await page.waitForFunction(() => document.getElementById('output-note').textContent.startsWith('Showing the last'), {
      timeout: 15000,
    });
    const steps = Number(await page.$eval('#steps', (e) => e.dataset.steps));
    assert.ok(steps > 0, 'the loop ran');
    // The end is in sight: rows of ones. While the newest 16 MiB are taken
    // in, the row in sight may for a moment hold only the newest few bytes.
    await page
      .waitForFunction(() => /^1{100}/.test(document.getElementById('output').textContent), { timeout: 5000 })
      .catch(() => {});
    assert.match(await outputText(page), /^1{100}/);
    const took = await stopAndTime(page);
    assert.ok(took < 1000, `${took} ms`);
    // The editor is editable again and a new run works.
    await setProgram(page, '"still here"');
    await page.click('#run');
    await until(page, 'ended');
    assert.equal(await outputText(page), 'still here');
    assert.match(await page.$eval('#output-note', (e) => e.textContent), /^10 bytes/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a run ended by Stop or by the engine failing stays ended while the page still takes in its output', { timeout: 90000 }, async () => {
    // A page slower than its worker, as on a busy machine: when the run
    // ends, updates of it are still queued, and they must bring only their
    // output.
    const ends = [
      { how: 'Stop', end: (page) => page.click('#stop'), status: /^Stopped$/ },
      {
        how: 'the worker failing',
        end: (page) => page.workers()[0].evaluate(() => setTimeout(() => {
          throw new Error('made to fail');
        })),
        status: /^The engine failed \(.*made to fail\) and was restarted$/,
      },
    ];
    for (const { how, end, status } of ends) {
      const page = await open(browser, server.origin, fragment('&i[:]'));
      const client = await page.createCDPSession();
      await client.send('Emulation.setCPUThrottlingRate', { rate: 4 });
      await page.click('#run');
      await until(page, 'running');
      await page.waitForFunction(() => document.getElementById('output-note').textContent.startsWith('Showing the last'), {
        timeout: 30000,
      });
      await end(page);
      await until(page, 'idle', 5000);
      const seen = new Set();
      const started = Date.now();
      while (Date.now() - started < 1500) {
        seen.add(await page.$eval('#status', (e) => `${e.dataset.state}: ${e.textContent}`));
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.equal(seen.size, 1, `${how}: ${[...seen].join(' | ')}`);
      assert.match([...seen][0], new RegExp(`^idle: ${status.source.slice(1)}`), how);
      assert.equal(await page.$('#editor .cm-current'), null, `${how}: no position marked`);
      assert.equal(await page.$eval('#stop', (e) => e.disabled), true, how);
      await client.send('Emulation.setCPUThrottlingRate', { rate: 1 });
      // The engine answers again.
      await setProgram(page, '"again"');
      await page.click('#run');
      await until(page, 'ended');
      assert.equal(await outputText(page), 'again', how);
      await page.close();
    }
  });

  test('Stop ends a worker that does not answer by starting a new one', { timeout: 60000 }, async () => {
    // The worker is held in the debugger, as a trap or a very long step
    // would hold it: Stop must not wait for it.
    const page = await open(browser, server.origin, fragment('&i[]'));
    await page.click('#run');
    await until(page, 'running');
    const [worker] = page.workers();
    await worker.client.send('Debugger.enable');
    await worker.client.send('Debugger.pause');
    const took = await stopAndTime(page);
    assert.ok(took < 1000, `${took} ms`);
    assert.equal(await page.$eval('#status', (e) => e.textContent), 'Stopped (the engine was restarted)');
    await setProgram(page, '&iii[:d]');
    await page.click('#run');
    await until(page, 'ended');
    assert.equal(await outputText(page), '321');
    await page.close();
  });

  test('slow motion runs at the chosen pace and shows each instruction', async () => {
    const page = await open(browser, server.origin, fragment('&i[d i]'));
    // The slider's fourth stop: 10 steps a second.
    await page.$eval('#speed', (e) => {
      e.value = '3';
      e.dispatchEvent(new Event('input'));
    });
    assert.equal(await page.$eval('#speed-label', (e) => e.textContent), '10 steps/s');
    await page.click('#run');
    await until(page, 'running');
    const positions = new Set();
    const started = Date.now();
    while (Date.now() - started < 1500) {
      const at = await page.$eval('#editor .cm-current', (e) => e.dataset.pos).catch(() => null);
      if (at !== null) positions.add(at);
      await new Promise((r) => setTimeout(r, 30));
    }
    const steps = Number(await page.$eval('#steps', (e) => e.dataset.steps));
    assert.ok(steps >= 8 && steps <= 25, `${steps} steps in 1.5 s`);
    assert.ok(positions.size >= 3, `marked ${[...positions]}`);
    await page.click('#stop');
    await until(page, 'idle');
    await page.close();
  });

  test('a program waiting for a line gets one typed mid-run, then the end of input', async () => {
    const page = await open(browser, server.origin, fragment(`"a"'"b":"c"':`));
    await page.click('#run');
    await until(page, 'input');
    assert.equal(await outputText(page), 'a');
    await page.type('#line', '300');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('output').textContent === 'ab44c');
    await until(page, 'input');
    await page.click('#eof');
    await until(page, 'error');
    assert.equal(await page.$eval('#status', (e) => e.textContent), 'Error reading from stream at 1:12');
    assert.equal(await outputText(page), 'ab44c');
    // The transcript shows the typed line where it came, as a terminal echoes it.
    assert.ok((await transcriptOf(page)).includes('a300\r\nb44c'), await transcriptOf(page));
    await page.close();
  });

  test('a breakpoint stops the run and the stacks show its cells', async () => {
    // 65, then 2, then a breakpoint on the last "&"; stack 1 holds 3.
    const program = `|&iii|${push(65)}&ii&`;
    const page = await open(browser, server.origin, fragment(program));
    await altClickCharacter(page, program.length - 1);
    await page.waitForSelector('#editor .cm-breakpoint');
    await page.click('#run');
    await until(page, 'paused');
    assert.match(await page.$eval('#status', (e) => e.textContent), /breakpoint/);
    assert.deepEqual(await stackCells(page, 'stack0'), [
      { value: 2, character: '^B' },
      { value: 65, character: 'A' },
    ]);
    assert.deepEqual(await stackCells(page, 'stack1'), [{ value: 3, character: '^C' }]);
    assert.equal(await page.$eval('#editor .cm-current', (e) => e.dataset.pos), String(program.length - 1));
    await page.click('#continue');
    await until(page, 'ended');
    assert.deepEqual((await stackCells(page, 'stack0')).map((c) => c.value), [0, 2, 65]);
    await page.close();
  });

  test('a run that leaves 100,000 cells ends about as soon as a trivial one, and its stacks are drawn true', { timeout: 120000 }, async (t) => {
    // 100 rounds of copying 1000 down to 1 onto stack 1: its top cells are
    // 1, 2, 3, ... and it holds 100,000 of them.
    const many = `${push(100)}[${push(1000)}[td]xd]`;
    const page = await open(browser, server.origin, fragment('&i'));
    const runTime = () => timeRunToEnd(page);
    const best = { trivial: Infinity, many: Infinity };
    for (let round = 0; round < 5; round++) {
      for (const [name, code] of [['trivial', '&i'], ['many', many]]) {
        await setProgram(page, code);
        best[name] = Math.min(best[name], await runTime());
      }
    }
    t.diagnostic(`end of a run, best of 5: trivial ${best.trivial.toFixed(1)} ms, 100,000 cells ${best.many.toFixed(1)} ms`);
    assert.ok(best.many <= best.trivial + 30, `100,000 cells: ${best.many.toFixed(1)} ms, trivial: ${best.trivial.toFixed(1)} ms`);

    assert.equal(await page.$eval('#stack1-title', (e) => e.textContent), 'Stack 1: 100,000 cells');
    assert.equal(await page.$eval('#stack0-title', (e) => e.textContent), 'Stack 0 (active): 1 cell');
    assert.deepEqual((await stackCells(page, 'stack0')).map((c) => c.value), [0]);
    // Only the cells in view and a few more are drawn; the line under them
    // says how many are left.
    const drawn = async () => {
      const cells = (await stackCells(page, 'stack1')).map((c) => c.value);
      assert.deepEqual(cells, cells.map((_, i) => i + 1));
      const more = await page.$eval('#stack1 li.more', (e) => e.textContent);
      assert.equal(more, `… ${(100000 - cells.length).toLocaleString('en-US')} more cells`);
      return cells.length;
    };
    const first = await drawn();
    assert.ok(first >= 10 && first <= 32, `${first} cells drawn`);
    // Scrolling down draws the next ones, up to the 256 cells the page has.
    let count = first;
    for (let i = 0; i < 20 && count < 256; i++) {
      await page.$eval('#stack1', (e) => {
        e.scrollTop = e.scrollHeight;
      });
      await page.waitForFunction((n) => document.querySelectorAll('#stack1 li:not(.more)').length !== n || n >= 256, {}, count);
      count = await drawn();
    }
    assert.equal(count, 256);
    assert.deepEqual(await page.$eval('#stack1 li:nth-child(3)', (e) => e.textContent), '3^C');

    // A new state of the stack keeps the list where it was scrolled to: one
    // step back from a run whose last step added 1 to stack 1's top.
    await setProgram(page, `${many}|i`);
    await page.click('#run');
    await until(page, 'ended');
    assert.deepEqual((await stackCells(page, 'stack1')).slice(0, 3).map((c) => c.value), [2, 2, 3]);
    for (let drawnNow = 0; drawnNow < 100; ) {
      await page.$eval('#stack1', (e) => {
        e.scrollTop = e.scrollHeight;
      });
      await page.waitForFunction((n) => document.querySelectorAll('#stack1 li:not(.more)').length > n, {}, drawnNow);
      drawnNow = (await stackCells(page, 'stack1')).length;
    }
    const scrolled = await page.$eval('#stack1', (e) => {
      e.scrollTop = 1000;
      return e.scrollTop;
    });
    assert.equal(scrolled, 1000);
    await page.click('#back');
    await until(page, 'paused');
    assert.equal(await page.$eval('#stack1', (e) => e.scrollTop), scrolled);
    const cells = (await stackCells(page, 'stack1')).map((c) => c.value);
    assert.deepEqual(cells, cells.map((_, i) => i + 1));
    assert.ok(cells.length > 50, `${cells.length} cells drawn`);
    assert.equal(await page.$eval('#stack1 li.more', (e) => e.textContent), `… ${(100000 - cells.length).toLocaleString('en-US')} more cells`);
    await page.close();
  });

  test('step back, then step, gives the same state again', { timeout: 120000 }, async () => {
    // Input given before the run and input typed when the program waits,
    // a macro that nests and redefines itself, output.
    const program = `'{ai:t{a|x|}}a&a|:|"!"a':`;
    const page = await open(browser, server.origin, fragment(program, '7'));
    await page.click('#step');
    await until(page, 'paused');
    const seen = [await snapshot(page)];
    let typedAt = -1;
    for (;;) {
      await stepAndWait(page);
      if ((await state(page)) === 'input') {
        typedAt = seen.length;
        const before = await page.$eval('#steps', (e) => e.textContent);
        await page.type('#line', '5');
        await page.keyboard.press('Enter');
        await page.waitForFunction(
          (b) => document.getElementById('status').dataset.state === 'paused' &&
            document.getElementById('steps').textContent !== b,
          { polling: 10 },
          before,
        );
      }
      seen.push(await snapshot(page));
      if (seen.at(-1).state !== 'paused') break;
    }
    assert.equal(seen.at(-1).state, 'ended');
    assert.equal(seen.at(-1).output, '80!5');
    assert.ok(typedAt > 0, 'the program waited for the second line');
    // From the end back to the start, one step at a time, and forward again
    // across both reads: the typed line is delivered again at its step.
    for (let k = seen.length - 1; k > 0; k--) {
      await stepAndWait(page, '#back');
      assert.deepEqual(await snapshot(page), seen[k - 1], `back to step ${k - 1}`);
    }
    for (let k = 1; k < seen.length; k++) {
      await stepAndWait(page);
      assert.deepEqual(await snapshot(page), seen[k], `forward to step ${k}`);
    }
    await page.close();
  });

  test('macros: step in and out, step over, run to cursor, pause on a definition', async () => {
    // 0 "{aii:}" defines a, 6 "&", 7 "a", 8 "{b&}" defines b, 12 "a", 13 '"!"'.
    const program = '{aii:}&a{b&}a"!"';
    const page = await open(browser, server.origin, fragment(program));
    const where = () =>
      page.evaluate(() => ({
        current: document.querySelector('#editor .cm-current')?.dataset.pos,
        depth: document.getElementById('depth').textContent,
        output: document.getElementById('output').textContent,
      }));
    await page.click('#step');
    await until(page, 'paused');
    await stepAndWait(page);
    await stepAndWait(page);
    assert.deepEqual(await where(), { current: '7', depth: '0', output: '' });

    // Into the macro: its body is marked where it stands in the program.
    await stepAndWait(page);
    assert.deepEqual(await where(), { current: '2', depth: '1', output: '' });
    assert.equal(await page.$eval('#editor .cm-body', (e) => e.textContent), 'ii:');
    assert.match(await page.$eval('#frames', (e) => e.textContent), /'a' called at 1:8/);
    assert.match(await page.$eval('#macros tbody', (e) => e.textContent), /'a'ii:1:3–1:5/);

    await stepAndWait(page, '#out');
    assert.deepEqual(await where(), { current: '8', depth: '0', output: '2' });

    const box = await characterBox(page, 12);
    await page.mouse.click(box.x, box.y);
    await stepAndWait(page, '#to-cursor');
    assert.deepEqual(await where(), { current: '12', depth: '0', output: '2' });

    await stepAndWait(page, '#over');
    assert.deepEqual(await where(), { current: '13', depth: '0', output: '24' });
    await page.click('#continue');
    await until(page, 'ended');
    assert.equal(await outputText(page), '24!');

    // A run that pauses right after "b" is defined.
    await page.type('#watch', 'b');
    await page.click('#run');
    await until(page, 'paused');
    assert.match(await page.$eval('#status', (e) => e.textContent), /after a definition of 'b'/);
    assert.equal((await where()).current, '12');
    await page.close();
  });

  test('the editor marks unmatched pairs as --check does, and the partner at the cursor', async (t) => {
    // Each program with the instruction positions --check reports.
    const cases = [
      { program: '[[]', unmatched: [0] },
      { program: '"abc', unmatched: [0] },
      { program: '{a[}]', unmatched: [2] },
      { program: ')(', unmatched: [0, 1] },
      { program: '}"x"', unmatched: [0] },
      { program: '&[\n]]', unmatched: [3] },
      { program: '{a"}', unmatched: [2] },
      { program: '[(])', unmatched: [] },
    ];
    const native = nativeBinary();
    const page = await browser.newPage();
    for (const c of cases) {
      await t.test(JSON.stringify(c.program), async () => {
        await visit(page, `${server.origin}/${fragment(c.program)}`);
        await page.waitForFunction(
          (n) => document.querySelectorAll('#editor .cm-unmatched').length === n,
          {},
          c.unmatched.length,
        );
        const marked = await page.$$eval('#editor .cm-unmatched', (es) => es.map((e) => Number(e.dataset.pos)));
        assert.deepEqual(marked, c.unmatched);
        if (native) {
          const report = runNative(native, c.program, '', false, ['--check']).stdout.toString();
          const lines = c.program.split('\n');
          const positions = [...report.matchAll(/:(\d+):(\d+): unmatched/g)].map(([, line, column]) => {
            let p = 0;
            for (let i = 0; i < Number(line) - 1; i++) p += lines[i].length;
            return p + Number(column) - 1;
          });
          assert.deepEqual(positions, c.unmatched, 'what --check reports');
        }
      });
    }
    // With the cursor after the "[" of "&[:d]", it and its "]" are marked.
    await visit(page, `${server.origin}/${fragment('&[:d]x')}`);
    const box = await characterBox(page, 2);
    await page.mouse.click(box.x - 2, box.y);
    await page.waitForSelector('#editor .cm-partner');
    assert.deepEqual(await page.$$eval('#editor .cm-partner', (es) => es.map((e) => e.textContent)), ['[', ']']);
    await page.close();
  });

  test('an error stop marks its character', async (t) => {
    // Places as the command line gives them: line:column, a column being a byte.
    const cases = [
      { program: '"x"&[', message: 'ERROR: could not find matching ] at 1:5', at: 4, character: '[' },
      { program: '{m&&i%}"out"m', message: 'ERROR: division by zero at 1:6', at: 5, character: '%' },
      // é is two instructions, 😀 four: the mark is still on the right character.
      { program: '"é😀"\n&[', message: 'ERROR: could not find matching ] at 2:2', at: 9, character: '[' },
    ];
    const page = await browser.newPage();
    for (const c of cases) {
      await t.test(c.program, async () => {
        await visit(page, `${server.origin}/${fragment(c.program)}`);
        await page.click('#run');
        await until(page, 'error');
        assert.equal(await page.$eval('#status', (e) => e.textContent), c.message);
        const mark = await page.$eval('#editor .cm-error', (e) => ({ pos: e.dataset.pos, text: e.textContent }));
        assert.deepEqual(mark, { pos: String(c.at), text: c.character });
        const native = nativeBinary();
        if (native) {
          const place = c.message.slice(c.message.lastIndexOf(' ') + 1);
          assert.match(runNative(native, c.program, '', true).stderr.toString(), new RegExp(`code\\.txt:${place}: `));
        }
      });
    }
    await page.close();
  });

  test('a permalink, the address as one edits, and the autosave bring the program back', async () => {
    const program = '"a+b=c #%&?"&i+:\n{é€😀}';
    const input = '+1 2\nline two';
    const editorText = (p) =>
      p.$$eval('#editor .cm-line', (lines) => lines.map((l) => l.textContent).join('\n'));
    const page = await open(browser, server.origin);
    await setProgram(page, program);
    await setInput(page, input);
    await page.click('#permalink');
    const link = await page.$eval('#permalink-url', (e) => e.value);
    assert.ok(new URL(link).hash.startsWith('#code='), link);
    const copy = await browser.newPage();
    await visit(copy, link);
    assert.equal(await editorText(copy), program);
    assert.equal(await copy.$eval('#input', (e) => e.value), input);
    // Edited after opening the link: the address follows, and a reload
    // brings back the edit, not the link's text.
    await setProgram(copy, '"edited"');
    await copy.waitForFunction(() => decodeURIComponent(location.hash).includes('"edited"'));
    await copy.reload();
    await copy.waitForSelector('body[data-engine=ready]');
    assert.equal(await editorText(copy), '"edited"');
    await copy.close();

    // Without a fragment, the page comes back with what was last typed.
    await setProgram(page, '"saved"');
    await page.waitForFunction(() => localStorage.getItem('duostack.playground')?.includes('saved'));
    await visit(page, `${server.origin}/`);
    assert.equal(await editorText(page), '"saved"');
    assert.equal(await page.$eval('#input', (e) => e.value), input);
    await page.close();
  });

  test('UTF-8 output shows as the console writes it', async () => {
    // é and € from ";", and 😀 typed inside a quote, which prints its four
    // bytes as four characters, as on the command line.
    const program = `${push(233)};x${push(8364)};x"😀"`;
    const page = await open(browser, server.origin, fragment(program));
    assert.match(await page.$eval('#counts', (e) => e.textContent), /^\d+ characters · \d+ UTF-8 bytes · \d+ instructions$/);
    const counts = await page.$eval('#counts', (e) => e.textContent);
    const [chars, bytes] = counts.match(/\d+/g).map(Number);
    assert.equal(bytes - chars, 3, 'the emoji is one character of four bytes');
    // The page points out that a quote prints byte by byte.
    await page.waitForSelector('#utf8-note:not([hidden])');
    await page.click('#run');
    await until(page, 'ended');
    const expected = Buffer.from([0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xc3, 0xb0, 0xc2, 0x9f, 0xc2, 0x98, 0xc2, 0x80]);
    assert.equal((await outputBytes(page)).toString('hex'), expected.toString('hex'));
    assert.equal(await outputText(page), 'é€\u00f0\u009f\u0098\u0080');
    const native = nativeBinary();
    if (native) assert.equal(runNative(native, program, '', true).stdout.toString('hex'), expected.toString('hex'));
    await page.close();
  });

  test('the page loads nothing from elsewhere and runs offline', async () => {
    const page = await open(browser, server.origin);
    await page.setOfflineMode(true);
    await page.select('#examples', 'fizzbuzz.txt');
    await page.click('#run');
    await until(page, 'ended');
    assert.ok((await outputBytes(page)).toString().startsWith('1\n2\nFizz\n4\nBuzz\n'));
    const outside = page.requests.filter((url) => !url.startsWith(`${server.origin}/`) && !url.startsWith('data:'));
    assert.deepEqual(outside, []);
    await page.close();
  });
});
