// The C escapes of the end-to-end case files (\n \r \t \0 \\ \xHH; the
// format is described in tests/e2e_runner.cpp), for the site build, which
// takes the examples' input from them, and for the browser tests.
export function unescapeCaseValue(text) {
  const bytes = [];
  const named = { n: 10, r: 13, t: 9, 0: 0, '\\': 92 };
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== '\\') {
      bytes.push(...Buffer.from(text[i], 'utf8'));
    } else if (text[i + 1] === 'x') {
      bytes.push(parseInt(text.slice(i + 2, i + 4), 16));
      i += 3;
    } else {
      bytes.push(named[text[i + 1]]);
      i += 1;
    }
  }
  return Buffer.from(bytes);
}
