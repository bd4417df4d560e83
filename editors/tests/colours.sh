#!/bin/sh
# The colours of calls and HTML tags under VS Code's Dark+ and Light+
# themes, by vscode-textmate with the themes of tm-themes, as
# scripts/setup.sh installed them.
set -eu
editors=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$editors/node_modules/vscode-textmate" ]; then
  echo "colours: $editors/node_modules lacks vscode-textmate: run scripts/setup.sh" >&2
  exit 1
fi
exec node "$editors/tests/colours.js"
