// check_manifest.js DIR: every file the extension's manifest names exists,
// every grammar parses and declares the scope the manifest gives it, the
// scopes of embedded languages are ones the grammar includes (HTML's
// scripts and styles with HTML), and the
// problem matchers' patterns compile. Exits 1 with the reasons otherwise.
const fs = require('fs');
const path = require('path');

const dir = path.resolve(process.argv[2] || __dirname);
const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
const problems = [];
const file = (relative, what) => {
  const full = path.join(dir, relative);
  if (!fs.existsSync(full)) problems.push(`${what}: ${relative} does not exist`);
  return full;
};
const includedScopes = (grammar) => {
  const scopes = new Set();
  JSON.stringify(grammar, (key, value) => {
    if (key === 'include' && !value.startsWith('#') && value !== '$self' && value !== '$base') scopes.add(value.split('#')[0]);
    if (key === 'contentName' || key === 'name') for (const s of String(value).split(' ')) scopes.add(s);
    return value;
  });
  return scopes;
};

file(manifest.main, 'main');
const contributes = manifest.contributes || {};
const languages = new Set((contributes.languages || []).map((l) => l.id));
for (const language of contributes.languages || []) {
  const configuration = file(language.configuration, `language ${language.id}`);
  if (fs.existsSync(configuration)) JSON.parse(fs.readFileSync(configuration, 'utf8'));
}
for (const entry of contributes.grammars || []) {
  if (!languages.has(entry.language)) problems.push(`grammar ${entry.scopeName}: no language ${entry.language}`);
  const grammarFile = file(entry.path, `grammar ${entry.scopeName}`);
  if (!fs.existsSync(grammarFile)) continue;
  const grammar = JSON.parse(fs.readFileSync(grammarFile, 'utf8'));
  if (grammar.scopeName !== entry.scopeName)
    problems.push(`grammar ${entry.path}: scopeName ${grammar.scopeName}, the manifest says ${entry.scopeName}`);
  const scopes = includedScopes(grammar);
  // HTML brings scripts and styles along.
  if (scopes.has('text.html.basic')) for (const s of ['source.js', 'source.css']) scopes.add(s);
  for (const scope of Object.keys(entry.embeddedLanguages || {}))
    if (!scopes.has(scope)) problems.push(`grammar ${entry.path}: embedded scope ${scope} is not in the grammar`);
}
for (const matcher of contributes.problemMatchers || []) {
  try {
    new RegExp(matcher.pattern.regexp);
  } catch (error) {
    problems.push(`problem matcher ${matcher.name}: ${error.message}`);
  }
}
for (const dependency of Object.keys(manifest.dependencies || {}))
  file(path.join('node_modules', dependency, 'package.json'), `dependency ${dependency}`);

if (problems.length) {
  for (const problem of problems) console.error(`check_manifest: ${problem}`);
  process.exit(1);
}
console.log(`check_manifest: ${manifest.name} ${manifest.version}: manifest files and scopes are in place`);
