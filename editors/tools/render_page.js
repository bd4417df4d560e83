// render_page.js PAGE MESSAGES OUT.html: the page highlighted by the kvx
// grammar (with the HTML, JavaScript, CSS and SQL grammars of tm-grammars)
// in dark editor colours, line numbers, and the messages of MESSAGES (the
// file:line:column: severity: text lines kvxcheck prints) underlined with
// their text beside, as an editor shows diagnostics. For the README's picture.
const fs = require('fs');
const path = require('path');

const editors = path.resolve(__dirname, '..');
const modules = path.join(editors, 'node_modules');
const textmate = require(path.join(modules, 'vscode-textmate'));
const oniguruma = require(path.join(modules, 'vscode-oniguruma'));
const grammars = path.join(modules, 'tm-grammars', 'grammars');
const files = {
  'text.html.kvx': path.join(editors, 'kvx.tmLanguage.json'),
  'text.html.basic': path.join(grammars, 'html.json'),
  'source.js': path.join(grammars, 'javascript.json'),
  'source.css': path.join(grammars, 'css.json'),
  'source.sql': path.join(grammars, 'sql.json'),
};

// The first rule whose scope prefix a token carries (innermost scope first) gives its colour.
const colours = [
  ['comment', '#6a9955'], ['string', '#ce9178'], ['constant.numeric', '#b5cea8'], ['constant.language', '#569cd6'],
  ['keyword.control.kvx', '#c586c0'], ['entity.name.function', '#dcdcaa'], ['punctuation.section.embedded', '#c586c0'],
  ['keyword.other', '#569cd6'], ['keyword.operator', '#d4d4d4'], ['storage', '#569cd6'], ['entity.name.tag', '#569cd6'],
  ['entity.other.attribute-name', '#9cdcfe'], ['support.type.property-name', '#9cdcfe'], ['variable', '#9cdcfe'],
  ['punctuation.definition.tag', '#808080'],
];
const colourOf = (scopes) => {
  for (let i = scopes.length - 1; i >= 0; --i)
    for (const [prefix, colour] of colours) if (scopes[i].startsWith(prefix)) return colour;
  return '#d4d4d4';
};
const escape = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

async function main() {
  const [page, messagesFile, out] = process.argv.slice(2);
  const wasm = fs.readFileSync(path.join(modules, 'vscode-oniguruma', 'release', 'onig.wasm')).buffer;
  await oniguruma.loadWASM(wasm);
  const registry = new textmate.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (sources) => new oniguruma.OnigScanner(sources),
      createOnigString: (text) => new oniguruma.OnigString(text),
    }),
    loadGrammar: async (scope) => (files[scope] ? textmate.parseRawGrammar(fs.readFileSync(files[scope], 'utf8'), files[scope]) : null),
  });
  const grammar = await registry.loadGrammar('text.html.kvx');
  const messages = {};
  for (const line of fs.readFileSync(messagesFile, 'utf8').split('\n')) {
    const m = /^.+?:(\d+):(\d+): (error|warning): (.*)$/.exec(line);
    if (m) (messages[m[1]] = messages[m[1]] || []).push({ column: Number(m[2]), severity: m[3], text: m[4] });
  }
  let state = textmate.INITIAL;
  const rows = fs.readFileSync(page, 'utf8').replace(/\n$/, '').split('\n').map((line, i) => {
    const { tokens, ruleStack } = grammar.tokenizeLine(line, state);
    state = ruleStack;
    // A message marks the word at its column, at least one character.
    const marks = (messages[i + 1] || []).map((m) => {
      const word = /^[\w$]*/.exec(line.slice(m.column - 1))[0];
      return { ...m, end: m.column - 1 + Math.max(word.length, 1) };
    });
    const html = tokens.map((t) => {
      const text = line.slice(t.startIndex, t.endIndex);
      const marked = marks.some((m) => t.startIndex < m.end && t.endIndex > m.column - 1);
      const style = `color:${colourOf(t.scopes)}` + (marked ? ';text-decoration:underline wavy #f14c4c' : '');
      return `<span style="${style}">${escape(text)}</span>`;
    }).join('');
    const notes = marks.map((m) => `<span class="note ${m.severity}">${escape(m.text)}</span>`).join('');
    return `<div class="line"><span class="number">${i + 1}</span>${html}${notes}</div>`;
  });
  fs.writeFileSync(out, `<!doctype html><meta charset="utf-8"><style>
body { margin: 0; background: #1e1e1e; font: 15px/1.5 "DejaVu Sans Mono", monospace; }
.title { background: #252526; color: #cccccc; padding: 6px 14px; font-family: "DejaVu Sans", sans-serif; font-size: 13px; }
.code { padding: 8px 0; white-space: pre; }
.number { display: inline-block; width: 3em; color: #858585; text-align: right; margin-right: 1.5em; }
.note { margin-left: 2em; padding: 0 6px; font-family: "DejaVu Sans", sans-serif; font-size: 13px; }
.error { color: #f14c4c; background: #3a1d1d; } .warning { color: #cca700; background: #352a05; }
</style><div class="title">${escape(path.basename(page))} (kvx)</div><div class="code">${rows.join('')}</div>`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
