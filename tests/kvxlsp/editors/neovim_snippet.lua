-- The README's Neovim set-up (loaded before): two pages of one site opened
-- one after the other share one client. Exits 0 when they do, else 1 with
-- the reason on standard error.
local page, other = unpack(_G.kvx_pages)

local function fail(reason)
  io.stderr:write('neovim: ' .. reason .. '\n')
  vim.cmd('cquit 1')
end

local function clientsOf(buf)
  local ids = {}
  for id in pairs(vim.lsp.buf_get_clients(buf)) do table.insert(ids, id) end
  return ids
end

vim.cmd('edit ' .. vim.fn.fnameescape(page))
local first = vim.api.nvim_get_current_buf()
vim.cmd('edit ' .. vim.fn.fnameescape(other))
local second = vim.api.nvim_get_current_buf()
if first == second then fail('one buffer for two pages') end
-- A client attaches once it is initialised.
vim.wait(20000, function() return #clientsOf(first) > 0 and #clientsOf(second) > 0 end, 50)
local a, b = clientsOf(first), clientsOf(second)
if #a ~= 1 or #b ~= 1 or a[1] ~= b[1] then
  fail('the pages have the clients ' .. vim.inspect(a) .. ' and ' .. vim.inspect(b))
end
if #vim.lsp.get_active_clients() ~= 1 then fail(#vim.lsp.get_active_clients() .. ' clients run') end
vim.lsp.stop_client(a[1])
vim.cmd('qall!')
