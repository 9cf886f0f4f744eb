// Takes the pictures of the playground in docs/: the primes example paused
// at a breakpoint on its "%", with primes found so far on stack 1 and the
// number under test on stack 0, on a desktop and a phone, light and dark.
//   node tests/web/screenshot.mjs [out-dir]
// writes playground.png (desktop, light), playground-dark.png,
// playground-phone.png and playground-phone-dark.png.
import path from 'node:path';
import { altClickCharacter, launch, root, serve, until } from './harness.mjs';

const out = path.resolve(process.argv[2] ?? path.join(root, 'docs'));
const shots = [
  { file: 'playground.png', theme: 'light', viewport: { width: 1280, height: 860 } },
  { file: 'playground-dark.png', theme: 'dark', viewport: { width: 1280, height: 860 } },
  { file: 'playground-phone.png', theme: 'light', viewport: { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 1 } },
  { file: 'playground-phone-dark.png', theme: 'dark', viewport: { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 1 } },
];
const server = await serve();
const browser = await launch();
try {
  for (const shot of shots) {
    const page = await browser.newPage();
    await page.emulate({ viewport: shot.viewport, userAgent: await browser.userAgent() });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: shot.theme }]);
    await page.goto(`${server.origin}/`);
    await page.waitForSelector('body[data-engine=ready]');
    // The first-run strip shows on a desktop; on a phone it would push the
    // stacks out of the picture.
    if (shot.viewport.isMobile && (await page.$('#intro:not([hidden])'))) await page.click('#intro-close');
    await page.select('#examples', 'primes.txt');
    // The "%" of "[@|t|%?K!Dxx@d]": line 5, after the 57 characters of lines
    // 1 to 4 and their line ends.
    await altClickCharacter(page, 62);
    await page.click('#run');
    for (let i = 0; i < 9; i++) {
      await until(page, 'paused');
      await page.click('#continue');
      await until(page, ['running', 'paused']);
    }
    await until(page, 'paused');
    // On a phone, what a step shows: the code, the controls and the stacks.
    // A desktop's picture holds the whole page: the viewport grows to it
    // first, so that the editor draws all its lines for that size.
    if (!shot.viewport.isMobile) {
      const height = await page.evaluate(() => document.documentElement.scrollHeight);
      await page.setViewport({ ...shot.viewport, height });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }
    await page.screenshot({ path: path.join(out, shot.file) });
    console.log(`written ${path.relative(root, path.join(out, shot.file))}`);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
