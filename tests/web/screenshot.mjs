// Takes the README's picture of the playground in the middle of a debugging
// session: the factorial example paused at a breakpoint inside a macro.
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
  await page.select('#examples', 'factorial.txt');
  // The "*" of "{GF*XX}": line 3, after the 24 characters of lines 1 and 2.
  await altClickCharacter(page, 27);
  await page.click('#run');
  for (let i = 0; i < 4; i++) {
    await until(page, 'paused');
    await page.click('#continue');
    await until(page, ['running', 'paused']);
  }
  await until(page, 'paused');
  await page.click('#step');
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'paused');
  await page.screenshot({ path: out });
  console.log(`written ${path.relative(root, out)}`);
} finally {
  await browser.close();
  await server.close();
}
