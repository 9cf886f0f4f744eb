-- Neovim's own language client against `duostack --lsp`: it opens a
-- program, gets the diagnostics --check reports, hovers, edits the text
-- (Neovim sends incremental changes when the server offers them) and shuts
-- the server down. Run headless by ctest:
--   DUOSTACK_BINARY=... nvim --headless -u NONE -i NONE -n -c 'luafile neovim.lua'
-- Any failure ends Neovim with status 1 and a line on stderr.

local binary = os.getenv('DUOSTACK_BINARY')

local function fail(message)
  io.stderr:write('neovim client: ' .. message .. '\n')
  vim.cmd('cquit 1')
end

local function check(ok, message)
  if not ok then fail(message) end
end

local ok, problem = pcall(function()
  check(binary and binary ~= '', 'DUOSTACK_BINARY is not set')
  local dir = vim.fn.tempname()
  vim.fn.mkdir(dir, 'p')
  local path = dir .. '/unmatched.ds'
  -- A "(" inside a definition's body whose partner is outside it, and a
  -- "]" too many; "é" puts UTF-8 and UTF-16 apart.
  vim.fn.writefile({'&i[:d', '"é" {a(}', ')]]'}, path)

  vim.cmd('edit ' .. vim.fn.fnameescape(path))
  local buffer = vim.api.nvim_get_current_buf()

  local published = 0
  local exit_code = nil
  local client_id = vim.lsp.start_client({
    name = 'duostack',
    cmd = {binary, '--lsp'},
    root_dir = dir,
    handlers = {
      ['textDocument/publishDiagnostics'] = function(err, result, ctx, config)
        vim.lsp.diagnostic.on_publish_diagnostics(err, result, ctx, config)
        published = published + 1
      end,
    },
    on_exit = function(code) exit_code = code end,
  })
  check(client_id, 'the server did not start')
  check(vim.lsp.buf_attach_client(buffer, client_id), 'could not attach the buffer')
  check(vim.wait(10000, function() return published >= 1 end, 20), 'no diagnostics arrived')

  -- The same places as --check names, LINE:COLUMN from 1 in bytes.
  local expected = {}
  for _, line in ipairs(vim.fn.systemlist({binary, '--check', path})) do
    local l, c, what = line:match(':(%d+):(%d+): (unmatched .)$')
    if l then table.insert(expected, string.format('%d:%d %s', l - 1, c - 1, what)) end
  end
  check(#expected == 2, 'duostack --check found ' .. #expected .. ' unmatched, not 2')
  local got = {}
  for _, d in ipairs(vim.diagnostic.get(buffer)) do
    table.insert(got, string.format('%d:%d %s', d.lnum, d.col, d.message))
  end
  table.sort(got)
  table.sort(expected)
  check(vim.deep_equal(got, expected),
        'diagnostics ' .. vim.inspect(got) .. ' are not --check\'s ' .. vim.inspect(expected))

  -- Hover on "[" names the command.
  local responses = vim.lsp.buf_request_sync(buffer, 'textDocument/hover', {
    textDocument = {uri = vim.uri_from_bufnr(buffer)},
    position = {line = 0, character = 2},
  }, 5000)
  check(responses and responses[client_id], 'no hover response')
  local hover = responses[client_id].result
  check(hover and hover.contents.value:find('while', 1, true),
        'hover on [ says ' .. vim.inspect(hover))

  -- Closing the loop and dropping the stray characters clears them all.
  published = 0
  vim.api.nvim_buf_set_lines(buffer, 0, 3, false, {'&i[:d]', '"é" {a}'})
  check(vim.wait(10000, function()
    return published >= 1 and #vim.diagnostic.get(buffer) == 0
  end, 20), 'diagnostics after the edit: ' .. vim.inspect(vim.diagnostic.get(buffer)))

  vim.lsp.stop_client(client_id)
  check(vim.wait(10000, function() return exit_code ~= nil end, 20), 'the server did not exit')
  check(exit_code == 0, 'the server exited with status ' .. tostring(exit_code))
end)
if not ok then fail(tostring(problem)) end
io.stdout:write('neovim client: diagnostics, hover, an edit and shutdown as expected\n')
vim.cmd('qall!')
