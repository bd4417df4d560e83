#!/bin/sh
# package.sh OUT.vsix: packages the extension with the grammar of editors/
# after checking its manifest. Needs the npm packages of editors/ and
# editors/vscode installed (scripts/setup.sh runs npm ci in both).
set -eu
out=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d "${TMPDIR:-/tmp}/korvex-vsix-XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp -R "$here/." "$stage/"
mkdir -p "$stage/syntaxes"
cp "$here/../kvx.tmLanguage.json" "$stage/syntaxes/"
node "$here/check_manifest.js" "$stage"
cd "$stage"
"$here/../node_modules/.bin/vsce" package --skip-license --out "$out"
