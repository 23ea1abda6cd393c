-- Neovim's built-in LSP client against `lirn lsp`: diagnostics of a broken script, then a jump
-- to an agent's definition in an example. Prints "ok ..." lines; quits non-zero on failure.
local lirn = assert(os.getenv('LIRN_BIN'), 'LIRN_BIN is not set')
local broken = assert(os.getenv('LIRN_BROKEN'))
local example = assert(os.getenv('LIRN_EXAMPLE'))

local function fail(message)
  io.stderr:write('FAIL: ' .. message .. '\n')
  vim.cmd('cquit 1')
end

local function attach(path)
  vim.cmd('edit ' .. vim.fn.fnameescape(path))
  local client = vim.lsp.start_client({
    name = 'lirn',
    cmd = { lirn, 'lsp' },
    root_dir = vim.fn.fnamemodify(path, ':h'),
  })
  if not client then fail('the client did not start') end
  vim.lsp.buf_attach_client(0, client)
  return client
end

attach(broken)
local got = vim.wait(10000, function() return #vim.diagnostic.get(0) > 0 end, 20)
if not got then fail('no diagnostics for ' .. broken) end
local diagnostics = vim.diagnostic.get(0)
table.sort(diagnostics, function(a, b) return a.lnum < b.lnum end)
io.stdout:write(string.format('ok diagnostics: %d, first on line %d: %s\n', #diagnostics, diagnostics[1].lnum + 1,
  diagnostics[1].message))
if diagnostics[1].lnum ~= 1 then fail('the first diagnostic should be on line 2') end

attach(example)
-- The graph edge "Triage -> Fallback [on_fail]": put the cursor on Fallback.
local line = vim.fn.search('Triage -> Fallback')
if line == 0 then fail('the example has no Triage -> Fallback edge') end
local column = vim.fn.getline(line):find('Fallback') - 1
vim.api.nvim_win_set_cursor(0, { line, column })
local ready = vim.wait(10000, function()
  for _, c in pairs(vim.lsp.buf_get_clients(0)) do
    if c.initialized then return true end
  end
  return false
end, 20)
if not ready then fail('the client never initialised') end
vim.lsp.buf.definition()
local target = vim.fn.search('^agent Fallback', 'nw')
local jumped = vim.wait(10000, function() return vim.api.nvim_win_get_cursor(0)[1] == target end, 20)
local cursor = vim.api.nvim_win_get_cursor(0)
if not jumped then fail(string.format('the cursor stayed at %d:%d, expected line %d', cursor[1], cursor[2], target)) end
if cursor[2] ~= 6 then fail('the cursor should be on the agent name, column 6, not ' .. cursor[2]) end
io.stdout:write(string.format('ok definition: line %d, column %d\n', cursor[1], cursor[2]))

for _, client in pairs(vim.lsp.get_active_clients()) do client.stop() end
vim.wait(2000, function() return #vim.lsp.get_active_clients() == 0 end, 20)
vim.cmd('qall!')
