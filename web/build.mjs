// Builds the static site: the page's and the worker's bundles (esbuild),
// the engine module inside the worker's, the examples inside the page's.
// Usage: node web/build.mjs --engine build/web/engine.js --language build/web/language.js
//                           --out build/web/site --version X
import { build } from 'esbuild';
import { marked } from 'marked';
import { copyFile, mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { unescapeCaseValue } from './case-escapes.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function options(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const key of ['engine', 'language', 'out']) {
    if (!out[key]) throw new Error(`missing --${key}`);
  }
  return out;
}

// The examples with their descriptions from examples/README.md, and the
// input the end-to-end case of each gives it.
async function examples() {
  const dir = path.join(root, 'examples');
  const readme = await readFile(path.join(dir, 'README.md'), 'utf8');
  const descriptions = {};
  for (const m of readme.matchAll(/^- `([^`]+\.txt)`: ([\s\S]*?)(?=\n- |\n\n)/gm)) {
    descriptions[m[1]] = m[2].replace(/\s+/g, ' ').trim();
  }
  const inputs = {};
  const cases = path.join(root, 'tests', 'e2e', 'examples');
  for (const name of (await readdir(cases)).sort()) {
    const text = await readFile(path.join(cases, name), 'utf8');
    const file = /^program-file: examples\/(.+)$/m.exec(text);
    if (!file || inputs[file[1]] !== undefined) continue;
    const stdin = [...text.matchAll(/^stdin: (.*)$/gm)].map((m) => m[1]).join('');
    inputs[file[1]] = unescapeCaseValue(stdin).toString('utf8');
  }
  const list = [];
  for (const name of (await readdir(dir)).filter((n) => n.endsWith('.txt')).sort()) {
    list.push({
      name,
      code: await readFile(path.join(dir, name), 'utf8'),
      description: descriptions[name] ?? '',
      input: inputs[name] ?? '',
    });
  }
  return list;
}

function virtual(modules) {
  return {
    name: 'duostack-virtual',
    setup(b) {
      b.onResolve({ filter: /^duostack-/ }, (args) => {
        const target = modules[args.path];
        if (target === undefined) return undefined;
        if (target.file) return { path: target.file };
        return { path: args.path, namespace: 'duostack-virtual' };
      });
      b.onLoad({ filter: /.*/, namespace: 'duostack-virtual' }, (args) => ({
        contents: modules[args.path].contents,
        loader: 'js',
      }));
    },
  };
}

const args = options(process.argv.slice(2));
const out = path.resolve(args.out);
await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });

const plugin = virtual({
  'duostack-engine': { file: path.resolve(args.engine) },
  'duostack-language': { file: path.resolve(args.language) },
  'duostack-examples': { contents: `export default ${JSON.stringify(await examples())};` },
});
const common = {
  bundle: true,
  minify: args.minify !== 'false',
  format: 'iife',
  target: ['chrome100', 'firefox100', 'safari15'],
  plugins: [plugin],
  logLevel: 'warning',
  legalComments: 'none',
};
await build({ ...common, entryPoints: [path.join(root, 'web', 'main.js')], outfile: path.join(out, 'app.js') });
await build({ ...common, entryPoints: [path.join(root, 'web', 'worker.js')], outfile: path.join(out, 'worker.js') });

// The reference's code blocks: a program (```duostack, or ```duostack
// NAME) is captioned as such with a "Try it" link that opens it, and its
// input when a block gives one, in the playground; input, output, error
// output and console blocks are captioned and drawn as the console is.
function examplesOnThePage() {
  const CAPTIONS = { input: 'Input', output: 'Output', stderr: 'Error output', session: 'Console' };
  const escape = (t) => t.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
  let program = null;
  return {
    walkTokens(token) {
      const kind = token.type === 'code' ? (token.lang ?? '').split(/\s+/)[0] : null;
      if (kind === 'duostack') program = token;
      else if (kind === 'input' && program) program.input = token.text;
      else if (token.type !== 'space' && !CAPTIONS[kind]) program = null;
    },
    renderer: {
      code(token) {
        const [kind, name] = (token.lang ?? '').split(/\s+/);
        const text = escape(token.text);
        if (kind === 'duostack') {
          const link = `./#code=${encodeURIComponent(token.text)}&input=${encodeURIComponent(token.input ?? '')}`;
          return `<figure class="example program"><figcaption>Program${name ? ` <code>${escape(name)}</code>` : ''} <a class="try" href="${escape(link)}">Try it</a></figcaption><pre><code>${text}</code></pre></figure>\n`;
        }
        if (CAPTIONS[kind]) {
          return `<figure class="example ${kind}"><figcaption>${CAPTIONS[kind]}</figcaption><pre><samp>${text}</samp></pre></figure>\n`;
        }
        return false;
      },
    },
  };
}

const html = await readFile(path.join(root, 'web', 'index.html'), 'utf8');
await writeFile(path.join(out, 'index.html'), html.replaceAll('@VERSION@', args.version ?? ''));
await copyFile(path.join(root, 'web', 'style.css'), path.join(out, 'style.css'));

// The full language reference, docs/language.md as a page of the site, so
// that the site needs nothing from elsewhere.
const markdown = await readFile(path.join(root, 'docs', 'language.md'), 'utf8');
const body = marked.use(examplesOnThePage()).parse(markdown.replace(/<!--[\s\S]*?-->/g, ''));
await writeFile(
  path.join(out, 'language.html'),
  `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>The duostack language</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="style.css">
</head>
<body class="document">
<main class="document">
<p><a href="./">The playground</a></p>
${body}
</main>
</body>
</html>
`,
);
console.log(`site written to ${out}`);
