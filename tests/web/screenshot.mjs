// Takes the README's picture of the playground in the middle of a debugging
// session: the primes example paused at a breakpoint on its "%", with
// primes found so far on stack 1 and the number under test on stack 0.
//   node tests/web/screenshot.mjs [docs/playground.png]
import path from 'node:path';
import { altClickCharacter, launch, root, serve, until } from './harness.mjs';

const out = path.resolve(process.argv[2] ?? path.join(root, 'docs', 'playground.png'));
const server = await serve();
const browser = await launch();
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });
  await page.goto(`${server.origin}/`);
  await page.waitForSelector('body[data-engine=ready]');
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
  await page.screenshot({ path: out });
  console.log(`written ${path.relative(root, out)}`);
} finally {
  await browser.close();
  await server.close();
}
