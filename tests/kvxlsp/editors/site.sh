# Sourced by the editor tests: a site in a temporary directory, removed on
# exit. page.kvx calls a def of lib.kvx (line 3, column 2), has an error
# on line 4 and a comment on lines 5 and 6; part.html is included by name on
# line 2, and has an error on its line 2. price.kvx calls money, which
# money.kvx defines, and tax, which nothing defines; shop.kvx includes both.
site=$(mktemp -d "${TMPDIR:-/tmp}/korvex-editor-XXXXXX")
trap 'rm -rf "$site"' EXIT
mkdir "$site/home"
: >"$site/home/korvex.ini"
printf 'include=.\n' >"$site/korvex.ini"
printf '<def greet who>Hello <? who></def>\n' >"$site/lib.kvx"
printf 'part\n<? 88888888888888888888>\n' >"$site/part.html"
printf '<include "lib.kvx">\n<include "part.html">\n<greet who="you">\n<? 99999999999999999999>\n/* a comment\n   of two lines */\n' >"$site/page.kvx"
printf '<def money n cur="EUR">$<? n></def>\n' >"$site/money.kvx"
printf '<? money(1)>\n<? tax(2)>\n' >"$site/price.kvx"
printf '<include "money.kvx"><include "price.kvx">\n<money n=2>\n' >"$site/shop.kvx"
