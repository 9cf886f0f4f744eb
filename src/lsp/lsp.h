// duostack --lsp: a language server for editors, speaking the Language
// Server Protocol on standard input and output.
#pragma once

namespace duostack {

// Serves one client until it sends exit or closes its end. Returns the
// process's exit status: 0 after a shutdown, else 1 (as the protocol asks),
// and 1 when the stream broke.
int LspMain();

}  // namespace duostack
