#!/bin/sh
# The grammar's assertion files (tests/grammar/*.kvx, one per construct and
# context), run by vscode-tmgrammar-test with the HTML, JavaScript, CSS and
# SQL grammars of tm-grammars, as scripts/setup.sh installed them.
set -eu
editors=$(cd "$(dirname "$0")/.." && pwd)
tools=$editors/node_modules
if [ ! -x "$tools/.bin/vscode-tmgrammar-test" ]; then
  echo "grammar: $tools lacks vscode-tmgrammar-test: run scripts/setup.sh" >&2
  exit 1
fi
grammars=$tools/tm-grammars/grammars
cd "$editors"
"$tools/.bin/vscode-tmgrammar-test" -g kvx.tmLanguage.json -g "$grammars/html.json" -g "$grammars/javascript.json" \
  -g "$grammars/css.json" -g "$grammars/sql.json" 'tests/grammar/*.kvx'
