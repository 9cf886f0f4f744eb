// Stages the extension for packing: its manifest (with the project's
// version, and without what only building and testing need), its files and
// the licence, next to the generated grammar in the output folder.
// extension.js goes in bundled with the language client it requires, so
// the .vsix needs no node_modules.
// Usage: node stage.mjs --out DIR --version X.Y.Z --license LICENSE
import {copyFileSync, mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';
import {parseArgs} from 'node:util';

import {build} from 'esbuild';

const {values} = parseArgs({
  options: {out: {type: 'string'}, version: {type: 'string'}, license: {type: 'string'}},
});
const here = dirname(fileURLToPath(import.meta.url));
const manifest = JSON.parse(readFileSync(join(here, 'package.json'), 'utf8'));
manifest.version = values.version;
delete manifest.devDependencies;
delete manifest.dependencies;
delete manifest.private;
delete manifest.engines.node;
manifest.files = ['extension.js', 'language-configuration.json', 'syntaxes/', 'images/', 'README.md',
                  'LICENSE'];
writeFileSync(join(values.out, 'package.json'), JSON.stringify(manifest, null, 2) + '\n');
mkdirSync(join(values.out, 'images'), {recursive: true});
await build({
  entryPoints: [join(here, 'extension.js')],
  outfile: join(values.out, 'extension.js'),
  bundle: true,
  platform: 'node',
  format: 'cjs',
  target: 'node18',
  external: ['vscode'],
  logLevel: 'warning',
});
for (const file of ['language-configuration.json', 'README.md', manifest.icon]) {
  copyFileSync(join(here, file), join(values.out, file));
}
copyFileSync(values.license, join(values.out, 'LICENSE'));
