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
let steps = 0;
for (let i = 0; i < 3; i++) {
  for (const checked of [false, true]) {
    await visit(page, `${server.origin}/${fragment(code)}`);
    // A breakpoint on the last character makes the run take the checked
    // loop all the way; it pauses there, one instruction before the end.
    if (checked) await altClickCharacter(page, code.trimEnd().length - 1);
    const started = Date.now();
    await page.click('#run');
    await until(page, checked ? 'paused' : 'ended', 600000);
    const seconds = (Date.now() - started) / 1000;
    const done = Number(await page.$eval('#steps', (e) => e.textContent));
    if (!checked) steps = done;
    (checked ? checkedSpeeds : speeds).push(done / seconds);
  }
}
await browser.close();
await server.close();

let native = null;
const binary = path.join(root, 'build', 'release', 'duostack');
if (existsSync(binary)) {
  const times = [];
  for (let i = 0; i < 3; i++) {
    const started = process.hrtime.bigint();
    const run = spawnSync(binary, ['--plain', '-e', code.replaceAll('\n', '')], { stdio: ['ignore', 'pipe', 'inherit'] });
    if (run.status !== 0) throw new Error(`native run failed: ${run.status}`);
    times.push(Number(process.hrtime.bigint() - started) / 1e9);
  }
  native = steps / median(times);
}

const chromium = spawnSync('/usr/bin/chromium', ['--version']).stdout.toString().trim();
console.log(`Measured ${new Date().toISOString().slice(0, 10)} on ${os.cpus().length} cores (${os.cpus()[0].model}), load average ${os.loadavg()[0].toFixed(2)}, ${chromium}.\n`);
console.log('| file | bytes | gzip -9 |\n|---|---:|---:|');
for (const row of sizes()) console.log(`| ${row.file} | ${row.bytes} | ${row.gzip} |`);
console.log(`\nPage load to engine ready: median ${median(ready)} ms (${ready.join(', ')})`);
console.log(`Page load to the end of a first run: median ${median(firstRun)} ms (${firstRun.join(', ')})`);
const rate = (xs) => `median ${(median(xs) / 1e6).toFixed(1)} M steps/s (${xs.map((x) => (x / 1e6).toFixed(1)).join(', ')})`;
console.log(`\n${path.relative(root, workload)}, rounds ×4: ${steps} steps`);
console.log(`Chromium, full speed: ${rate(speeds)}`);
console.log(`Chromium, full speed with a breakpoint set: ${rate(checkedSpeeds)}`);
if (native) console.log(`native build/release/duostack: ${(native / 1e6).toFixed(1)} M steps/s`);
