// Shared by the browser tests: a static server for the built site on
// 127.0.0.1 (a random port), headless Chromium from Debian driven through
// puppeteer-core, and helpers that work the page as a person would.
import { createServer } from 'node:http';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const siteDir = path.resolve(process.env.DUOSTACK_SITE ?? path.join(root, 'build', 'web', 'site'));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// Serves `dir` read-only; anything outside it is not found.
export async function serve(dir = siteDir) {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    let name = decodeURIComponent(url.pathname);
    if (name.endsWith('/')) name += 'index.html';
    const file = path.join(dir, path.normalize(name));
    if (!file.startsWith(dir + path.sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

export async function launch() {
  if (!existsSync(path.join(siteDir, 'index.html'))) {
    throw new Error(`no site at ${siteDir}: build it with cmake --workflow --preset web`);
  }
  const profile = await mkdtemp(path.join(tmpdir(), 'duostack-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    await rm(profile, { recursive: true, force: true });
  };
  return browser;
}

// Opens the page and waits for its engine. Every request the page makes is
// recorded, so a test can tell that nothing left the machine.
export async function open(browser, origin, fragment = '', viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  page.requests = [];
  page.on('request', (request) => page.requests.push(request.url()));
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error));
  await visit(page, `${origin}/${fragment}`);
  return page;
}

// A fresh load of the page at `url`, even when only the fragment differs
// from the address it is at.
export async function visit(page, url) {
  await page.goto('about:blank');
  await page.goto(url);
  await page.waitForSelector('body[data-engine=ready]');
}

export function state(page) {
  return page.$eval('#status', (e) => e.dataset.state);
}

// Waits until the status is one of `states`.
export async function until(page, states, timeout = 20000) {
  const wanted = Array.isArray(states) ? states : [states];
  await page.waitForFunction(
    (list) => list.includes(document.getElementById('status').dataset.state),
    { timeout, polling: 20 },
    wanted,
  );
  return state(page);
}

// Replaces the editor's text as a person would: select all, then type (the
// text arrives as one insertion, as from an input method).
export async function setProgram(page, text) {
  await page.click('#editor .cm-content');
  await page.keyboard.down('Control');
  await page.keyboard.press('a');
  await page.keyboard.up('Control');
  if (text === '') await page.keyboard.press('Backspace');
  else await page.keyboard.sendCharacter(text);
}

export async function setInput(page, text) {
  await page.$eval('#input', (e, t) => {
    e.value = t;
    e.dispatchEvent(new Event('input'));
  }, text);
}

// The rows of the output view in sight, as text.
export function outputText(page) {
  return page.$eval('#output', (e) => e.textContent);
}

// The whole of a view (plain, transcript), as its Download button saves it.
export async function download(page, view = 'plain') {
  const before = await page.$eval('input[name=view]:checked', (e) => e.value);
  await page.click(`#view-${view}`);
  const { bytes } = await downloadBy(page, () => page.click('#download'));
  await page.click(`#view-${before}`);
  return bytes;
}

// What `act` makes the page download: its bytes and the file name it gives.
export async function downloadBy(page, act) {
  if (!page.downloads) {
    const dir = await mkdtemp(path.join(tmpdir(), 'duostack-downloads-'));
    const client = await page.createCDPSession();
    // Each download's end, whether it comes before or after it is awaited.
    const done = new Map();
    const ended = (guid) => {
      if (!done.has(guid)) {
        let resolve;
        const promise = new Promise((r) => {
          resolve = r;
        });
        done.set(guid, { promise, resolve });
      }
      return done.get(guid);
    };
    client.on('Browser.downloadProgress', (e) => {
      if (e.state === 'completed' || e.state === 'canceled') ended(e.guid).resolve(e.state);
    });
    await client.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: dir, eventsEnabled: true });
    page.downloads = { dir, client, ended };
    page.once('close', () => rm(dir, { recursive: true, force: true }));
  }
  const { dir, client, ended } = page.downloads;
  const begun = new Promise((resolve) => client.once('Browser.downloadWillBegin', resolve));
  await act();
  const { guid, suggestedFilename } = await begun;
  const state = await ended(guid).promise;
  if (state !== 'completed') throw new Error(`download ${state}`);
  const bytes = await readFile(path.join(dir, guid));
  await rm(path.join(dir, guid), { force: true });
  return { bytes, name: suggestedFilename };
}

const AXE = path.join(root, 'node_modules', 'axe-core', 'axe.min.js');

// What axe finds inaccessible on the page as it stands: each rule broken,
// with the elements that break it.
export async function axe(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.split('\n').slice(1).join(' ')}`),
    }));
  });
}

export const outputBytes = (page) => download(page, 'plain');

// The cells of a stack as the page shows them, top first.
export function stackCells(page, id) {
  return page.$$eval(`#${id} li:not(.more)`, (items) =>
    items.map((li) => ({
      value: Number(li.querySelector('.num').textContent),
      character: li.querySelector('.chr').textContent,
    })),
  );
}

// Where the editor draws the character at document offset `offset`: found
// through the DOM, line by line and text node by text node.
export function characterBox(page, offset) {
  return page.evaluate((wanted) => {
    let at = 0;
    for (const line of document.querySelectorAll('#editor .cm-line')) {
      const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (wanted < at + node.length) {
          const range = document.createRange();
          range.setStart(node, wanted - at);
          range.setEnd(node, wanted - at + 1);
          const r = range.getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        }
        at += node.length;
      }
      at += 1; // the line break
    }
    return null;
  }, offset);
}

// Alt-click on the character at document offset `offset`: a breakpoint.
// The editor draws only the lines near its view, so the character is first
// scrolled into view by the editor itself (its view hangs on its content's
// element), and its box taken from it.
export async function altClickCharacter(page, offset) {
  const viewed = await page.evaluate((wanted) => {
    const view = document.querySelector('#editor .cm-content')?.cmTile?.view;
    if (!view) return false;
    view.dispatch({ selection: { anchor: wanted }, scrollIntoView: true });
    return true;
  }, offset);
  let box = null;
  if (viewed) {
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    box = await page.evaluate((wanted) => {
      const view = document.querySelector('#editor .cm-content').cmTile.view;
      const from = view.coordsAtPos(wanted, 1);
      const to = view.coordsAtPos(wanted + 1, -1);
      return from && to && { x: (from.left + to.left) / 2, y: (from.top + from.bottom) / 2 };
    }, offset);
  } else {
    box = await characterBox(page, offset);
  }
  if (!box) throw new Error(`no character at ${offset}`);
  await page.keyboard.down('Alt');
  await page.mouse.click(box.x, box.y);
  await page.keyboard.up('Alt');
}

// Milliseconds from a click on Run to the status saying the run ended, in
// the page, with the final state drawn and laid out (most of what drawing
// many cells costs).
export function timeRunToEnd(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const status = document.getElementById('status');
        const started = performance.now();
        const observer = new MutationObserver(() => {
          if (status.dataset.state !== 'ended') return;
          observer.disconnect();
          document.body.getBoundingClientRect();
          resolve(performance.now() - started);
        });
        observer.observe(status, { attributes: true });
        document.getElementById('run').click();
      }),
  );
}
