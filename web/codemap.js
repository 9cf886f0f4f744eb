// The editor holds text; the engine runs instructions: every UTF-8 byte of
// the text but the engine's non-code bytes is one. These maps go between
// the two, and the command classes give each character its colour.
import { commands, nonCodeBytes, raw } from 'duostack-language';

const encoder = new TextEncoder();
const isCode = new Array(256).fill(true);
for (const b of nonCodeBytes) isCode[b] = false;

// The UTF-8 length of a code point as TextEncoder writes it (a lone
// surrogate becomes U+FFFD, three bytes).
function utf8Length(cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

// For a text: its UTF-8 bytes, its instructions, the document offset
// of each instruction (a character of several bytes gives several), and for
// each document offset the first instruction at or after it.
export function mapCode(text) {
  const bytes = encoder.encode(text);
  const codeToDoc = new Int32Array(bytes.length);
  const docToCode = new Int32Array(text.length + 1);
  let code = 0;
  let characters = 0;
  for (let i = 0; i < text.length; ) {
    const cp = text.codePointAt(i);
    const units = cp > 0xffff ? 2 : 1;
    docToCode[i] = code;
    if (units === 2) docToCode[i + 1] = code;
    characters += 1;
    if (cp >= 128 || isCode[cp]) {
      for (let k = utf8Length(cp); k > 0; k -= 1) codeToDoc[code++] = i;
    }
    i += units;
  }
  docToCode[text.length] = code;
  const instructions = new Uint8Array(code);
  // Each instruction's line and column as the command line counts them:
  // from 1, a column being a byte of the line.
  const lines = new Int32Array(code);
  const columns = new Int32Array(code);
  let n = 0;
  let line = 1;
  let column = 1;
  for (const b of bytes) {
    if (isCode[b]) {
      lines[n] = line;
      columns[n] = column;
      instructions[n++] = b;
    }
    if (b === 10) {
      line += 1;
      column = 1;
    } else {
      column += 1;
    }
  }
  return {
    bytes,
    code: instructions,
    length: code,
    characters,
    codeToDoc: codeToDoc.subarray(0, code),
    docToCode,
    // The instruction of the character at `offset`, or -1 for one that is
    // none (a line break).
    instructionAt(offset) {
      if (offset < 0 || offset >= text.length) return -1;
      const c = text.charCodeAt(offset);
      if (c < 128 && !isCode[c]) return -1;
      return docToCode[offset];
    },
    // "line:column" of instruction p, as the command line gives places.
    place(p) {
      return p >= 0 && p < code ? `${lines[p]}:${columns[p]}` : '?';
    },
    // The document span [from, to) of the character holding instruction p.
    span(p) {
      const from = codeToDoc[p];
      const cp = text.codePointAt(from);
      return [from, from + (cp > 0xffff ? 2 : 1)];
    },
  };
}

// The colour class of each command category of the engine's table; every
// other character is a no-op and stays plain.
export const CATEGORY_CLASSES = {
  Push: 'number',
  Top: 'number',
  Move: 'stack',
  Count: 'stack',
  Pair: 'arith',
  Jump: 'flow',
  Skip: 'flow',
  Write: 'io',
  Read: 'io',
  Quote: 'text',
  Define: 'macro',
  Mode: 'mode',
  Copy: 'mode',
  raw: 'mode',
};

const classOf = new Array(128).fill('');
for (const c of [...commands, raw]) classOf[c.character.charCodeAt(0)] = CATEGORY_CLASSES[c.category];

// The class of every instruction. `check` (from the engine, may be null)
// says which stretches are quoted text and which characters name a macro;
// a character that some definition names is a call wherever it stands
// outside text.
export function classify(code, check) {
  const out = new Array(code.length);
  for (let p = 0; p < code.length; p++) {
    const b = code[p];
    out[p] = b < 128 ? classOf[b] : '';
  }
  if (!check || check.length !== code.length) return out;
  const named = new Set();
  for (const p of check.names) named.add(code[p]);
  for (let p = 0; p < code.length; p++) {
    if (named.has(code[p]) && code[p] !== 0x7b && code[p] !== 0x7d) out[p] = 'call';
  }
  for (let i = 0; i < check.texts.length; i += 2) {
    for (let p = check.texts[i]; p <= check.texts[i + 1]; p++) out[p] = 'text';
  }
  for (const p of check.names) out[p] = 'name';
  return out;
}
