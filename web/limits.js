// Limits the page and the worker share.

// Output of each stream (the program's bytes, the console transcript) that
// the page keeps: the last this many bytes. The worker drops older bytes it
// has not handed on yet.
export const OUTPUT_CAP = 16 << 20;
