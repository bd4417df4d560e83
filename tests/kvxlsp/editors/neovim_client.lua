-- Neovim's built-in client against kvx-lsp: open the page, receive its
-- diagnostic, mend it in the unsaved buffer and see it cleared, follow the
-- call to its definition in the include. Exits 0 when all holds, else 1
-- with the reason on standard error.
local server, home, page = unpack(_G.kvx_arguments)

local function fail(reason)
  io.stderr:write('neovim: ' .. reason .. '\n')
  vim.cmd('cquit 1')
end

vim.cmd('edit ' .. vim.fn.fnameescape(page))
local buffer = vim.api.nvim_get_current_buf()
local client = vim.lsp.start_client({ name = 'kvx-lsp', cmd = { server, '--home', home }, root_dir = vim.fn.fnamemodify(page, ':h') })
if not client then fail('the server did not start') end
vim.lsp.buf_attach_client(buffer, client)

local function diagnostics() return vim.diagnostic.get(buffer) end
if not vim.wait(20000, function() return #diagnostics() > 0 end, 50) then fail('no diagnostics arrived') end
local first = diagnostics()[1]
if first.message ~= 'Integer constant too large: 99999999999999999999' or first.lnum ~= 3 or first.col ~= 3 then
  fail('unexpected diagnostic: ' .. vim.inspect(first))
end

-- Mend the error without saving: the diagnostics go away.
vim.api.nvim_buf_set_lines(buffer, 3, 4, false, { '<? 99>' })
if not vim.wait(20000, function() return #diagnostics() == 0 end, 50) then
  fail('the diagnostics stayed: ' .. vim.inspect(diagnostics()))
end

-- On "greet" in <greet who="you">: go to its definition.
vim.api.nvim_win_set_cursor(0, { 3, 2 })
vim.lsp.buf.definition()
local target = vim.fn.fnamemodify(page, ':h') .. '/lib.kvx'
if not vim.wait(20000, function() return vim.api.nvim_buf_get_name(0) == target end, 50) then
  fail('definition not followed, now in ' .. vim.api.nvim_buf_get_name(0))
end
local cursor = vim.api.nvim_win_get_cursor(0)
if cursor[1] ~= 1 or cursor[2] ~= 5 then fail('definition at ' .. vim.inspect(cursor)) end

vim.lsp.stop_client(client)
vim.cmd('qall!')
