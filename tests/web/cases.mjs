// Reads the end-to-end case files of tests/e2e (format: tests/e2e_runner.cpp)
// and runs the native binary, so the page can be held to the same bytes.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { unescapeCaseValue } from '../../web/case-escapes.mjs';
import { root } from './harness.mjs';

export function readCase(file) {
  const values = {};
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const colon = line.indexOf(':');
    const key = line.slice(0, colon);
    const value = line.slice(colon + 1).replace(/^ /, '').replace(/[ \t]+$/, '');
    values[key] = Buffer.concat([values[key] ?? Buffer.alloc(0), unescapeCaseValue(value)]);
  }
  if (values['program-file']) values.program = readFileSync(path.join(root, values['program-file'].toString()));
  return { name: path.relative(path.join(root, 'tests', 'e2e'), file), values };
}

export function caseFiles(...dirs) {
  const files = [];
  for (const dir of dirs) {
    const full = path.join(root, 'tests', 'e2e', dir);
    for (const name of readdirSync(full).sort()) if (name.endsWith('.case')) files.push(path.join(full, name));
  }
  return files;
}

// The binary the dev or release preset built, if either did.
export function nativeBinary() {
  for (const preset of ['dev', 'release']) {
    const file = path.join(root, 'build', preset, 'duostack');
    if (existsSync(file)) return file;
  }
  return null;
}

// Runs the binary on `program` saved as code.txt, with `stdin` as its whole
// input; `plain` adds --plain, `options` go before the name.
export function runNative(binary, program, stdin, plain, options = []) {
  const dir = mkdtempSync(path.join(tmpdir(), 'duostack-web-'));
  try {
    writeFileSync(path.join(dir, 'code.txt'), program);
    const args = [...options, ...(plain ? ['--plain'] : []), 'code.txt'];
    const result = spawnSync(binary, args, { cwd: dir, input: stdin, timeout: 30000 });
    return { stdout: result.stdout, stderr: result.stderr, status: result.status };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
