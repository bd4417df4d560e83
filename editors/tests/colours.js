// The colours VS Code gives a page under its Dark+ and Light+ themes, from
// the grammar as vscode-textmate runs it: a call of a def or environment is
// coloured as a function and never as an error, HTML's own tags keep theirs.
'use strict';
const fs = require('fs');
const path = require('path');
const textmate = require('vscode-textmate');
const oniguruma = require('vscode-oniguruma');

const editors = path.join(__dirname, '..');
const modules = path.join(editors, 'node_modules');
const grammarFiles = {
  'text.html.kvx': path.join(editors, 'kvx.tmLanguage.json'),
  'text.html.basic': path.join(modules, 'tm-grammars/grammars/html.json'),
  'source.js': path.join(modules, 'tm-grammars/grammars/javascript.json'),
  'source.css': path.join(modules, 'tm-grammars/grammars/css.json'),
  'source.sql': path.join(modules, 'tm-grammars/grammars/sql.json'),
};
const htmlGrammar = JSON.parse(fs.readFileSync(grammarFiles['text.html.basic'], 'utf8'));

// The colour of a function name, of an HTML tag name and of invalid code in each theme.
const themes = [
  {name: 'dark-plus', call: '#DCDCAA', tag: '#569CD6', invalid: '#F44747'},
  {name: 'light-plus', call: '#795E26', tag: '#800000', invalid: '#CD3131'},
];

// [page line, the name whose first occurrence is looked at, what it is]
const cases = [
  ['<greet who="Ann">', 'greet', 'call'],
  ['<greet who="Ann"/>', 'greet', 'call'],
  ['<p class="x"><greet who=(n + 1)></p>', 'greet', 'call'],
  ['<card title="t">body</card>', 'card', 'call'],
  ['<card title="t">body</card>', '/card', 'call'],
  ['<td><Money amount=price></td>', 'Money', 'call'],
  ['<a href="<linkto page=\'x\'>">go</a>', 'linkto', 'call'],
  ['<ul><li><row_2$ 1, 2></li></ul>', 'row_2$', 'call'],
  ['<b>bold</b>', 'b', 'tag'],
  ['<DIV><h1>x</h1></DIV>', 'h1', 'tag'],
  ['<svg><rect width="1"/><text>t</text></svg>', 'text', 'tag'],
  ['<my-widget></my-widget>', 'my-widget', 'tag'],
];

// The element names the HTML grammar knows outside SVG and MathML.
function htmlNames() {
  const names = new Set(['svg', 'math']);
  for (const p of htmlGrammar.repository['tags-valid'].patterns) {
    const m = /^\(\?i\)\(<\)\(+([A-Za-z0-9|]+)\)+/.exec(p.begin || p.match || '');
    if (m) for (const n of m[1].split('|')) names.add(n);
  }
  for (let i = 1; i <= 6; ++i) names.add('h' + i);
  return [...names];
}

// The foreground colour's index in a token's metadata (bits 15 to 23).
const foreground = (metadata) => (metadata & 0x00ff8000) >>> 15;

// The colour and scopes of the first occurrence of name in line (/name: in
// its closing tag), and the texts of the line that are scoped invalid.
function look(grammar, colours, line, name) {
  const closing = name.startsWith('/');
  const at = line.indexOf(closing ? name.slice(1) : name, closing ? line.indexOf('</') : 0);
  const {tokens} = grammar.tokenizeLine2(line, textmate.INITIAL);
  let colour = null;
  for (let i = 0; i < tokens.length && tokens[i] <= at; i += 2) colour = colours[foreground(tokens[i + 1])];
  const scoped = grammar.tokenizeLine(line, textmate.INITIAL).tokens;
  return {
    colour: colour.toUpperCase(),
    scopes: scoped.find((t) => t.startIndex <= at && at < t.endIndex).scopes,
    invalid: scoped.filter((t) => t.scopes.some((s) => s.startsWith('invalid'))).map((t) => line.slice(t.startIndex, t.endIndex)),
  };
}

function themeSettings(name) {
  const theme = JSON.parse(fs.readFileSync(path.join(modules, 'tm-themes/themes', name + '.json'), 'utf8'));
  const base = {settings: {foreground: theme.colors['editor.foreground'], background: theme.colors['editor.background']}};
  return {name, settings: [base, ...theme.tokenColors]};
}

async function main() {
  const wasm = fs.readFileSync(path.join(modules, 'vscode-oniguruma/release/onig.wasm')).buffer;
  await oniguruma.loadWASM(wasm);
  const registry = new textmate.Registry({
    onigLib: Promise.resolve({createOnigScanner: (s) => new oniguruma.OnigScanner(s),
                              createOnigString: (s) => new oniguruma.OnigString(s)}),
    loadGrammar: async (scope) => grammarFiles[scope] &&
      textmate.parseRawGrammar(fs.readFileSync(grammarFiles[scope], 'utf8'), grammarFiles[scope]),
  });
  const grammar = await registry.loadGrammar('text.html.kvx');
  const failures = [];
  // Each of them stays HTML's, in HTML's colour (some are deprecated, in the error colour).
  const allCases = cases.concat(htmlNames().map((n) => [`<${n} id="x">`, n, 'html']));
  for (const theme of themes) {
    registry.setTheme(themeSettings(theme.name));
    const colours = registry.getColorMap();
    for (const [line, name, kind] of allCases) {
      const {colour, scopes, invalid} = look(grammar, colours, line, name);
      const want = kind === 'html' ? colour : theme[kind];
      const isCall = scopes.includes('entity.name.function.call.kvx') && scopes.includes('meta.tag.call.kvx');
      const isTag = scopes.includes('entity.name.tag.html');
      if (colour !== want || isCall !== (kind === 'call') || isTag === (kind === 'call') || (isCall && invalid.length))
        failures.push(`${theme.name}: ${line}: ${name} is ${colour} (${scopes.join(' ')}), wanted a ${kind} ${want}` +
                      (invalid.length ? `; invalid: ${invalid.join(' ')}` : ''));
    }
  }
  if (failures.length) {
    for (const f of failures) console.error(f);
    process.exit(1);
  }
  console.log(`colours: ${allCases.length} cases as expected in ${themes.map((t) => t.name).join(' and ')}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
