// Programs the browser tests and the measurements share.

export const fragment = (code, input = '') =>
  `#code=${encodeURIComponent(code)}${input ? `&input=${encodeURIComponent(input)}` : ''}`;

// A program that pushes `n` onto the active stack: 1, then one doubling per
// further binary digit, plus one where the digit is 1.
export function push(n) {
  let code = '&';
  for (const [i, bit] of [...n.toString(2)].entries()) code += i === 0 ? 'i' : bit === '1' ? ',i' : ',';
  return code;
}

// A million lines of six bytes: 1000 rounds of the numbers 11000 down to
// 10001, each on its line (the inner count on stack 1, plus 10000).
export const MILLION_LINES = `${push(1000)}[|${push(1000)}[${push(10000)}+:xx&iiiii,;xd]x|d]`;
