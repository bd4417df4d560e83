-- Neovim's built-in client against kvx-lsp: open the page, receive its
-- diagnostic, mend it in the unsaved buffer and see it cleared, follow the
-- call to its definition in the include. Then open an include beside it:
-- its diagnostics follow its buffer when the page is checked again and stay
-- when the page is closed. Back on the page: greet's uses and highlight,
-- the page's folds and links, a rename across the page and its include.
-- Then an include that calls another include's def, and a page being typed:
-- signature help, completion, semantic tokens and the site's symbols.
-- Exits 0 when all holds, else 1 with the reason
-- on standard error.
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

-- Every message the server sent before its answer to this has been handled.
local function settle(buf)
  local params = { textDocument = vim.lsp.util.make_text_document_params(buf) }
  if not vim.lsp.buf_request_sync(buf, 'textDocument/documentSymbol', params, 20000) then fail('no answer') end
end

vim.cmd('edit ' .. vim.fn.fnameescape(vim.fn.fnamemodify(page, ':h') .. '/part.html'))
local part = vim.api.nvim_get_current_buf()
vim.lsp.buf_attach_client(part, client)
local function partDiagnostics() return vim.diagnostic.get(part) end
if not vim.wait(20000, function() return #partDiagnostics() > 0 end, 50) then fail('no diagnostics for the include') end
vim.api.nvim_buf_set_lines(part, 0, -1, false, { 'part' })
if not vim.wait(20000, function() return #partDiagnostics() == 0 end, 50) then fail('the include stayed broken') end

-- The page checked again reads the include's file, still broken.
vim.api.nvim_buf_set_lines(buffer, 3, 4, false, { '<? 77777777777777777777>' })
if not vim.wait(20000, function() return #diagnostics() > 0 end, 50) then fail('the page was not checked again') end
settle(buffer)
if #partDiagnostics() ~= 0 then fail('the mended include got its file\'s diagnostics: ' .. vim.inspect(partDiagnostics())) end

-- Broken again in its buffer, the include keeps its diagnostic when the page closes.
vim.api.nvim_buf_set_lines(part, 0, -1, false, { 'part', '<? 88888888888888888888>' })
if not vim.wait(20000, function() return #partDiagnostics() > 0 end, 50) then fail('no diagnostics for the include') end
vim.lsp.buf_detach_client(buffer, client)
settle(part)
if #partDiagnostics() == 0 then fail('closing the page cleared the diagnostics of its open include') end

vim.lsp.buf_attach_client(buffer, client)
vim.cmd('buffer ' .. buffer)
vim.api.nvim_win_set_cursor(0, { 3, 2 })
vim.lsp.buf.references()
if not vim.wait(20000, function() return #vim.fn.getqflist() == 2 end, 50) then
  fail('references: ' .. vim.inspect(vim.fn.getqflist()))
end
vim.cmd('cclose')
vim.lsp.buf.document_highlight()
local references = vim.api.nvim_create_namespace('vim_lsp_references')
if not vim.wait(20000, function() return #vim.api.nvim_buf_get_extmarks(buffer, references, 0, -1, {}) == 1 end, 50) then
  fail('no highlight of greet')
end
local params = { textDocument = vim.lsp.util.make_text_document_params(buffer) }
local folds = vim.lsp.buf_request_sync(buffer, 'textDocument/foldingRange', params, 20000)[client].result
if #folds ~= 1 or folds[1].startLine ~= 4 or folds[1].endLine ~= 5 then fail('folds: ' .. vim.inspect(folds)) end
local links = vim.lsp.buf_request_sync(buffer, 'textDocument/documentLink', params, 20000)[client].result
if #links ~= 2 or not links[2].target:match('/part%.html$') then fail('links: ' .. vim.inspect(links)) end
vim.lsp.buf.rename('salute')
local lib = vim.fn.bufnr(vim.fn.fnamemodify(page, ':h') .. '/lib.kvx')
if not vim.wait(20000, function()
  return vim.api.nvim_buf_get_lines(buffer, 2, 3, false)[1] == '<salute who="you">'
    and vim.api.nvim_buf_get_lines(lib, 0, 1, false)[1] == '<def salute who>Hello <? who></def>'
end, 50) then
  fail('not renamed: ' .. vim.inspect(vim.api.nvim_buf_get_lines(buffer, 0, -1, false)))
end

-- An include calling another include's def is judged by the page that
-- includes both: only the call of a def nothing defines is an error.
local dir = vim.fn.fnamemodify(page, ':h')
vim.cmd('edit ' .. vim.fn.fnameescape(dir .. '/price.kvx'))
local price = vim.api.nvim_get_current_buf()
vim.lsp.buf_attach_client(price, client)
if not vim.wait(20000, function() return #vim.diagnostic.get(price) > 0 end, 50) then fail('no diagnostics for price.kvx') end
settle(price)
local messages = vim.tbl_map(function(d) return d.message end, vim.diagnostic.get(price))
if not vim.deep_equal(messages, { 'Undefined function: tax' }) then fail('price.kvx: ' .. vim.inspect(messages)) end

-- The page that includes them, being typed: signature help, completion,
-- semantic tokens, and the site's symbols.
vim.cmd('edit ' .. vim.fn.fnameescape(dir .. '/shop.kvx'))
local shop = vim.api.nvim_get_current_buf()
vim.lsp.buf_attach_client(shop, client)
vim.api.nvim_buf_set_lines(shop, 1, 2, false, { '<money n=2 >', '<? mon>' })
local function ask(method, params)
  local answers = vim.lsp.buf_request_sync(shop, method, params, 20000)
  if not answers or not answers[client] then fail('no answer to ' .. method) end
  return answers[client].result
end
local function at(line, character)
  return { textDocument = vim.lsp.util.make_text_document_params(shop), position = { line = line, character = character } }
end
local help = ask('textDocument/signatureHelp', at(1, 11))
if not help or help.signatures[1].label ~= '<def money n cur="EUR">' or help.activeParameter ~= 1 then
  fail('signature help: ' .. vim.inspect(help))
end
local labels = {}
for _, item in ipairs(ask('textDocument/completion', at(2, 6)).items) do labels[item.label] = true end
if not (labels.money and labels.MD5) or labels['if'] then fail('completion: ' .. vim.inspect(vim.tbl_keys(labels))) end
local data = ask('textDocument/semanticTokens/full', { textDocument = vim.lsp.util.make_text_document_params(shop) }).data
-- money at line 1, column 1: a function (type 0), then its attribute n, a parameter (type 1)
local found = false
for i = 1, #data - 9, 5 do
  if data[i] == 1 and data[i + 1] == 1 and data[i + 2] == 5 and data[i + 3] == 0 and data[i + 8] == 1 then found = true end
end
if not found then fail('semantic tokens: ' .. vim.inspect(data)) end
local symbols = ask('workspace/symbol', { query = 'mny' })
if #symbols ~= 1 or symbols[1].name ~= 'money' or not symbols[1].location.uri:match('/money%.kvx$') then
  fail('workspace symbols: ' .. vim.inspect(symbols))
end

vim.lsp.stop_client(client)
vim.cmd('qall!')
