// Measures the playground in headless Chromium, next to the native binary:
// the site's size, the time from loading the page to the end of a first
// run, steps per second at full speed with and without a breakpoint, a step
// back from about a million and a billion steps, and a million lines of
// output (time, long tasks, switching views).
// It also takes the end of a run that leaves many cells against a trivial
// one ("ends"), next to the site in DUOSTACK_BASELINE_SITE when that is set.
//   node tests/web/measure.mjs [--only speed,back,output,load,ends] [workload.txt]
// Needs the web preset's site, and build/release/duostack for the native
// figure.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import os from 'node:os';
import path from 'node:path';
import { altClickCharacter, launch, root, serve, siteDir, timeRunToEnd, until, visit } from './harness.mjs';
import { MILLION_LINES, fragment, push } from './programs.mjs';

const args = process.argv.slice(2);
const only = args[0] === '--only' ? new Set(args[1].split(',')) : null;
const wanted = (part) => !only || only.has(part);
const workload = args.find((a) => a.endsWith('.txt')) ?? path.join(root, 'bench', 'workloads', 'counting.txt');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// CPU seconds used so far by a process and all its descendants (from
// /proc), so that a busy machine does not count against a run.
const TICKS = 100; // clock ticks a second on Linux
function cpuSeconds(rootPid) {
  const parents = new Map();
  const used = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(name), Number(fields[1]));
      used.set(Number(name), (Number(fields[11]) + Number(fields[12])) / TICKS);
    } catch {
      // The process ended meanwhile.
    }
  }
  let total = 0;
  for (const [pid, seconds] of used) {
    for (let p = pid; p; p = parents.get(p)) {
      if (p === rootPid) {
        total += seconds;
        break;
      }
    }
  }
  return total;
}

function sizes() {
  const engine = path.join(root, 'build', 'web', 'src', 'web', 'engine.js');
  const rows = [];
  for (const file of [engine, ...readdirSync(siteDir).map((f) => path.join(siteDir, f))]) {
    const bytes = readFileSync(file);
    rows.push({ file: path.relative(root, file), bytes: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length });
  }
  return rows;
}

const server = await serve();
const browser = await launch();
const page = await browser.newPage();
await page.setViewport({ width: 1280, height: 900 });
const browserPid = browser.process().pid;
const report = [];
const say = (line) => {
  report.push(line);
  console.log(line);
};
const steps = () => page.$eval('#steps', (e) => Number(e.dataset.steps));

say(`Measured ${new Date().toISOString().slice(0, 10)} on ${os.cpus().length} cores (${os.cpus()[0].model}), load average at the start ${os.loadavg()[0].toFixed(2)}, ${spawnSync('/usr/bin/chromium', ['--version']).stdout.toString().trim()}.`);

if (wanted('load')) {
  say('\n| file | bytes | gzip -9 |\n|---|---:|---:|');
  for (const row of sizes()) say(`| ${row.file} | ${row.bytes} | ${row.gzip} |`);
  // Load to the end of a first run: a fresh page, its engine started, the
  // hello program run, its output shown.
  const firstRun = [];
  const ready = [];
  for (let i = 0; i < 7; i++) {
    await page.goto('about:blank');
    const started = Date.now();
    await page.goto(`${server.origin}/${fragment('"Hello, world!"')}`);
    await page.waitForSelector('body[data-engine=ready]');
    ready.push(Date.now() - started);
    await page.click('#run');
    await until(page, 'ended');
    firstRun.push(Date.now() - started);
  }
  say(`\nPage load to engine ready: median ${median(ready)} ms (${ready.join(', ')})`);
  say(`Page load to the end of a first run: median ${median(firstRun)} ms (${firstRun.join(', ')})`);
}

if (wanted('speed')) {
  // Full speed on the workload, to its end. Its first line builds the round
  // count; four more doublings make the run sixteen times as long, so that
  // the few milliseconds around a run do not count, even where hot loops
  // run compiled.
  const [rounds, ...rest] = readFileSync(workload, 'utf8').split('\n');
  const code = [`${rounds},,,,`, ...rest].join('\n');
  const rates = { page: [], pageCpu: [], checked: [], checkedCpu: [], native: [], nativeCpu: [], tier: [], tierCpu: [] };
  const ms = { page: [], native: [], tier: [] };
  // The page's fixed latency: a one-instruction program, timed the same way.
  const fixed = [];
  for (let i = 0; i < 5; i++) {
    await visit(page, `${server.origin}/${fragment('&')}`);
    const started = Date.now();
    await page.click('#run');
    await until(page, 'ended');
    fixed.push(Date.now() - started);
  }
  let total = 0;
  for (let i = 0; i < 3; i++) {
    for (const checked of [false, true]) {
      await visit(page, `${server.origin}/${fragment(code)}`);
      // A breakpoint on the last character, which runs once at the end: the
      // run pauses there, one instruction before its end.
      if (checked) await altClickCharacter(page, code.trimEnd().length - 1);
      const cpuBefore = cpuSeconds(browserPid);
      const started = Date.now();
      await page.click('#run');
      await until(page, checked ? 'paused' : 'ended', 600000);
      const seconds = (Date.now() - started) / 1000;
      const cpu = cpuSeconds(browserPid) - cpuBefore;
      const done = await steps();
      if (!checked) total = done;
      if (!checked) ms.page.push(seconds * 1000);
      rates[checked ? 'checked' : 'page'].push(done / seconds);
      rates[checked ? 'checkedCpu' : 'pageCpu'].push(done / cpu);
    }
    const binary = path.join(root, 'build', 'release', 'duostack');
    if (existsSync(binary)) {
      // The interpreter alone, and with its native tier; bash's time reports
      // the CPU seconds on standard error.
      for (const [flags, wall, cpu] of [['--no-jit', 'native', 'nativeCpu'], ['', 'tier', 'tierCpu']]) {
        const started = process.hrtime.bigint();
        const script = `TIMEFORMAT="%U %S"; time "$0" ${flags} --plain -e "$1" >/dev/null`;
        const run = spawnSync('bash', ['-c', script, binary, code.replaceAll('\n', '')], { stdio: ['ignore', 'pipe', 'pipe'] });
        if (run.status !== 0) throw new Error(`native run failed: ${run.status} ${run.stderr}`);
        const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
        rates[wall].push(total / elapsed);
        ms[wall].push(elapsed * 1000);
        const [user, system] = run.stderr.toString().trim().split('\n').at(-1).split(' ').map(Number);
        // A run shorter than the clock's tick shows no CPU time.
        rates[cpu].push(total / Math.max(user + system, 0.01));
      }
    }
  }
  const rate = (xs) => `${(median(xs) / 1e6).toFixed(0)} M steps/s (${xs.map((x) => (x / 1e6).toFixed(0)).join(', ')})`;
  say(`\n${path.relative(root, workload)}, rounds ×16: ${total} steps; medians of 3 (wall clock; per CPU second)`);
  say(`| Chromium, the page at full speed | ${rate(rates.page)} | ${rate(rates.pageCpu)} |`);
  say(`| Chromium, with a breakpoint set | ${rate(rates.checked)} | ${rate(rates.checkedCpu)} |`);
  if (rates.native.length) say(`| native build/release/duostack --no-jit | ${rate(rates.native)} | ${rate(rates.nativeCpu)} |`);
  if (rates.tier.length) say(`| native build/release/duostack (x86-64 tier) | ${rate(rates.tier)} | ${rate(rates.tierCpu)} |`);
  if (rates.native.length) {
    say(`page / native: ${(median(rates.page) / median(rates.native)).toFixed(2)} by the wall clock, ${(median(rates.pageCpu) / median(rates.nativeCpu)).toFixed(2)} per CPU second; a breakpoint costs ${(median(rates.page) / median(rates.checked)).toFixed(2)}x (wall), ${(median(rates.pageCpu) / median(rates.checkedCpu)).toFixed(2)}x (CPU)`);
    say(`native tier / page: ${(median(rates.tier) / median(rates.page)).toFixed(2)} by the wall clock`);
    // Net of the page's fixed latency, against the native binary's runs
    // (which include its start-up).
    const net = median(ms.page) - median(fixed);
    say(`| workload | page | fixed latency | page, net | --no-jit | native tier | net / --no-jit | net / tier |`);
    say(`| ${path.basename(workload, '.txt')} | ${median(ms.page).toFixed(0)} ms | ${median(fixed).toFixed(0)} ms | ${net.toFixed(0)} ms | ${median(ms.native).toFixed(0)} ms | ${median(ms.tier).toFixed(0)} ms | ${(net / median(ms.native)).toFixed(2)} | ${(net / median(ms.tier)).toFixed(2)} |`);
  }
}

if (wanted('back')) {
  // Paused by a breakpoint with the condition "from step N" in an endless
  // loop, on the "x" its outer loop runs once every 131,000 steps or so,
  // then one step back; three times each.
  say('');
  for (const target of [1e6, 1e9]) {
    const times = [];
    let at = 0;
    for (let i = 0; i < 3; i++) {
      await visit(page, `${server.origin}/${fragment('&i[&d[d]x]')}`);
      await altClickCharacter(page, 8);
      await page.waitForSelector('#breakpoint-list select');
      await page.select('#breakpoint-list select', 'steps');
      await page.$eval('#breakpoint-list input', (e, n) => {
        e.value = String(n);
        e.dispatchEvent(new Event('change'));
      }, target);
      await page.waitForSelector('#editor .cm-conditional');
      await page.click('#run');
      await until(page, 'paused', 600000);
      at = await steps();
      times.push(
        await page.evaluate(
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
        ),
      );
      if ((await steps()) !== at - 1) throw new Error(`back from ${at} went to ${await steps()}`);
    }
    say(`Step back from step ${at}: median ${median(times).toFixed(0)} ms (${times.map((t) => t.toFixed(0)).join(', ')})`);
  }
}

if (wanted('output')) {
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await visit(page, `${server.origin}/${fragment(MILLION_LINES)}`);
    runs.push(
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const tasks = [];
            new PerformanceObserver((list) => {
              for (const entry of list.getEntries()) tasks.push(Math.round(entry.duration));
            }).observe({ type: 'longtask' });
            const started = performance.now();
            const status = document.getElementById('status');
            const poll = () => {
              if (status.dataset.state !== 'ended') return requestAnimationFrame(poll);
              const ran = performance.now() - started;
              const views = {};
              for (const view of ['transcript', 'bytes', 'plain']) {
                const t0 = performance.now();
                document.getElementById(`view-${view}`).click();
                views[view] = performance.now() - t0;
              }
              // Let a frame pass, so that the views' drawing is counted too.
              requestAnimationFrame(() => setTimeout(() => resolve({ ran, tasks, views }), 100));
            };
            document.getElementById('run').click();
            requestAnimationFrame(poll);
          }),
      ),
    );
  }
  say(`\nA million lines (6,000,000 bytes): run to its end in the page ${runs.map((r) => r.ran.toFixed(0)).join(', ')} ms; tasks over 50 ms: ${runs.map((r) => `[${r.tasks.join(', ')}]`).join(', ')}; switching views (transcript, bytes, output): ${runs.map((r) => Object.values(r.views).map((v) => v.toFixed(0)).join('/')).join(', ')} ms`);
}

if (wanted('ends')) {
  // From the click on Run to the status saying the run ended, with the
  // final state drawn and laid out, in the page: the first and the second run of a
  // fresh page, seven times, the sites and programs in turns.
  const cells = (outer) => `${push(outer)}[${push(1000)}[td]xd]`;
  const programs = [['trivial (&i)', '&i'], ['100,000 cells', cells(100)], ['1,000,000 cells', cells(1000)]];
  const sites = [['this site', server]];
  if (process.env.DUOSTACK_BASELINE_SITE) sites.push(['baseline', await serve(path.resolve(process.env.DUOSTACK_BASELINE_SITE))]);
  const endOfRun = () => timeRunToEnd(page);
  const times = new Map();
  const record = (key, ms) => times.set(key, [...(times.get(key) ?? []), ms]);
  for (let round = 0; round < 7; round++) {
    for (const [site, where] of sites) {
      for (const [name, code] of programs) {
        await visit(page, `${where.origin}/${fragment(code)}`);
        // The first run of a fresh page also pays for its code being cold.
        record(`first\t${site}\t${name}`, await endOfRun());
        record(`second\t${site}\t${name}`, await endOfRun());
      }
    }
  }
  for (const run of ['first', 'second']) {
    say(`\nClick on Run to the end of the run shown, ${run} run of a fresh page, best of 7 (median):`);
    say(`| | ${programs.map(([name]) => name).join(' | ')} |\n|---|${programs.map(() => '---:').join('|')}|`);
    for (const [site] of sites) {
      const row = programs.map(([name]) => {
        const xs = times.get(`${run}\t${site}\t${name}`);
        return `${Math.min(...xs).toFixed(1)} ms (${median(xs).toFixed(1)})`;
      });
      say(`| ${site} | ${row.join(' | ')} |`);
    }
  }
  for (const [, where] of sites.slice(1)) await where.close();
}

say(`\nLoad average at the end: ${os.loadavg()[0].toFixed(2)}`);
await browser.close();
await server.close();
