// A program and its input in the URL fragment: #code=…&input=…, each
// percent-encoded UTF-8. The fragment is split by hand: a "+" is a command
// of the language, not a blank as in a query string.
export function readFragment(hash) {
  const out = {};
  const text = hash.startsWith('#') ? hash.slice(1) : hash;
  for (const part of text.split('&')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    const key = part.slice(0, eq);
    if (key !== 'code' && key !== 'input') continue;
    try {
      out[key] = decodeURIComponent(part.slice(eq + 1));
    } catch {
      // A malformed escape: leave that field out.
    }
  }
  return out;
}

export function writeFragment({ code, input }) {
  return `#code=${encodeURIComponent(code)}&input=${encodeURIComponent(input ?? '')}`;
}
