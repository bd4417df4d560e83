#!/bin/sh
# The VS Code extension packages into a .vsix holding its manifest, client,
# language configuration, the grammar of editors/ and the language client
# library; and the manifest check refuses a manifest naming a missing file.
set -eu
editors=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-vsix-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$editors/vscode/package.sh" "$work/kvx.vsix" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
python3 - "$work/kvx.vsix" "$editors/kvx.tmLanguage.json" <<'PY'
import json, sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
names = set(archive.namelist())
for name in ("extension/package.json", "extension/extension.js", "extension/language-configuration.json",
             "extension/syntaxes/kvx.tmLanguage.json", "extension/node_modules/vscode-languageclient/node.js"):
    if name not in names:
        sys.exit("vsix: %s is missing" % name)
if archive.read("extension/syntaxes/kvx.tmLanguage.json") != open(sys.argv[2], "rb").read():
    sys.exit("vsix: the packaged grammar is not editors/kvx.tmLanguage.json")
manifest = json.loads(archive.read("extension/package.json"))
if manifest["contributes"]["grammars"][0]["scopeName"] != "text.html.kvx":
    sys.exit("vsix: the grammar's scope is not text.html.kvx")
PY
# Folding markers open at a block tag or comment that does not close on its
# line and close at its closing tag.
node - "$editors/vscode/language-configuration.json" <<'JS'
const markers = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8')).folding.markers;
const start = new RegExp(markers.start), end = new RegExp(markers.end);
const cases = [
  ['  <if count > 10 && name == "x">', true, false], ['<defclass Shape>', true, false], ['<forin x in a>', true, false],
  ['/* a comment', true, false], ['   of two lines */', false, true], ['  </while>', false, true], ['</dbquery>', false, true],
  ['<if a>x</if>', false, false], ['/* one line */', false, true], ['<iffy>', false, false], ['<greet who=1>', false, false],
];
const wrong = cases.filter(([line, opens, closes]) => start.test(line) !== opens || end.test(line) !== closes);
if (wrong.length) { console.error('vsix: folding markers wrong for', wrong.map((c) => c[0])); process.exit(1); }
JS
# A manifest naming a grammar that is not there fails the check.
cp -R "$editors/vscode" "$work/broken"
python3 - "$work/broken/package.json" <<'PY'
import json, sys
manifest = json.load(open(sys.argv[1]))
manifest["contributes"]["grammars"][0]["path"] = "./syntaxes/none.json"
json.dump(manifest, open(sys.argv[1], "w"))
PY
if node "$editors/vscode/check_manifest.js" "$work/broken" 2>"$work/refusal"; then
  echo "vsix: the check passed a manifest whose grammar is missing" >&2
  exit 1
fi
grep -q "syntaxes/none.json does not exist" "$work/refusal"
echo "vsix: packaged and checked"
