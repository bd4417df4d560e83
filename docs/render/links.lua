-- Pandoc filter for the korvex documentation: links between the Markdown
-- sources become links between the served pages, and the first level-one
-- heading names the page.
--
-- The sections come from the metadata field korvex-sections, as CMake writes
-- it: "source:served:first,..." (docs/guide is served as /tutor/ and its
-- index.md as index.kvx). A source folder's index.md is served under the
-- section's first name; every other NAME.md as NAME.kvx.

local sections = {}

local function served(target)
  local path, anchor = target:match("^([^#]*)(#?.*)$")
  if path:match("^%a+:") or not path:match("%.md$") then return nil end
  local folder, name = path:match("^%.%./([^/]+)/([^/]+)%.md$")
  if not folder then name = path:match("^([^/]+)%.md$") end
  if not name then return nil end
  local section = sections[folder or ""]
  if not section then return nil end
  if name == "index" then name = section.first else name = name .. ".kvx" end
  if folder then return "../" .. section.served .. "/" .. name .. anchor end
  return name .. anchor
end

function Meta(meta)
  local own = pandoc.utils.stringify(meta["korvex-source"] or "")
  for entry in pandoc.utils.stringify(meta["korvex-sections"] or ""):gmatch("[^,]+") do
    local source, serve, first = entry:match("^([^:]+):([^:]+):([^:]+)$")
    sections[source] = {served = serve, first = first}
    if source == own then sections[""] = sections[source] end
  end
end

function Link(link)
  local target = served(link.target)
  if target then link.target = target end
  return link
end

function Pandoc(doc)
  if not doc.meta.pagetitle then
    for _, block in ipairs(doc.blocks) do
      if block.t == "Header" and block.level == 1 then
        doc.meta.pagetitle = pandoc.utils.stringify(block.content)
        break
      end
    end
  end
  return doc
end

return {{Meta = Meta}, {Link = Link, Pandoc = Pandoc}}
