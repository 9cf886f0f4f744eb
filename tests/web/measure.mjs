// Measures the playground in headless Chromium, next to the native binary:
// the engine's size, the time from loading the page to the end of a first
// run, and steps per second at full speed.
//   node tests/web/measure.mjs [workload.txt]
// Needs the web preset's site, and build/release/duostack for the native
// figure.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import os from 'node:os';
import path from 'node:path';
import { altClickCharacter, launch, root, serve, siteDir, until, visit } from './harness.mjs';

const workload = process.argv[2] ?? path.join(root, 'bench', 'workloads', 'counting.txt');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fragment = (code) => `#code=${encodeURIComponent(code)}`;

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

// Full speed on the workload, to its end. Its first line builds the round
// count; two more doublings make the run four times as long, so that the
// few milliseconds around a run do not count.
const [rounds, ...rest] = readFileSync(workload, 'utf8').split('\n');
const code = [`${rounds},,`, ...rest].join('\n');
const speeds = [];
const checkedSpeeds = [];
const cpuSpeeds = [];
const browserPid = browser.process().pid;
let steps = 0;
for (let i = 0; i < 3; i++) {
  for (const checked of [false, true]) {
    await visit(page, `${server.origin}/${fragment(code)}`);
    // A breakpoint on the last character makes the run take the checked
    // loop all the way; it pauses there, one instruction before the end.
    if (checked) await altClickCharacter(page, code.trimEnd().length - 1);
    const cpuBefore = cpuSeconds(browserPid);
    const started = Date.now();
    await page.click('#run');
    await until(page, checked ? 'paused' : 'ended', 600000);
    const seconds = (Date.now() - started) / 1000;
    const cpu = cpuSeconds(browserPid) - cpuBefore;
    const done = Number(await page.$eval('#steps', (e) => e.textContent));
    if (!checked) {
      steps = done;
      cpuSpeeds.push(done / cpu);
    }
    (checked ? checkedSpeeds : speeds).push(done / seconds);
  }
}
await browser.close();
await server.close();

const native = [];
const nativeCpu = [];
const binary = path.join(root, 'build', 'release', 'duostack');
if (existsSync(binary)) {
  for (let i = 0; i < 3; i++) {
    // bash's time reports the CPU seconds on standard error.
    const started = process.hrtime.bigint();
    const script = 'TIMEFORMAT="%U %S"; time "$0" --plain -e "$1" >/dev/null';
    const run = spawnSync('bash', ['-c', script, binary, code.replaceAll('\n', '')], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    if (run.status !== 0) throw new Error(`native run failed: ${run.status} ${run.stderr}`);
    native.push(steps / (Number(process.hrtime.bigint() - started) / 1e9));
    const [user, system] = run.stderr.toString().trim().split('\n').at(-1).split(' ').map(Number);
    nativeCpu.push(steps / (user + system));
  }
}

const chromium = spawnSync('/usr/bin/chromium', ['--version']).stdout.toString().trim();
console.log(`Measured ${new Date().toISOString().slice(0, 10)} on ${os.cpus().length} cores (${os.cpus()[0].model}), load average ${os.loadavg()[0].toFixed(2)}, ${chromium}.\n`);
console.log('| file | bytes | gzip -9 |\n|---|---:|---:|');
for (const row of sizes()) console.log(`| ${row.file} | ${row.bytes} | ${row.gzip} |`);
console.log(`\nPage load to engine ready: median ${median(ready)} ms (${ready.join(', ')})`);
console.log(`Page load to the end of a first run: median ${median(firstRun)} ms (${firstRun.join(', ')})`);
const rate = (xs) => `median ${(median(xs) / 1e6).toFixed(1)} M steps/s (${xs.map((x) => (x / 1e6).toFixed(1)).join(', ')})`;
console.log(`\n${path.relative(root, workload)}, rounds ×4: ${steps} steps`);
console.log(`Chromium, full speed: ${rate(speeds)}; per CPU second of all its processes: ${rate(cpuSpeeds)}`);
console.log(`Chromium, full speed with a breakpoint set: ${rate(checkedSpeeds)}`);
if (native.length) console.log(`native build/release/duostack: ${rate(native)}; per CPU second: ${rate(nativeCpu)}`);
