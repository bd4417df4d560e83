#!/bin/sh
# The Debian package on this machine itself, as a user takes it: the
# README's production section followed as written (its commands are taken
# from it): built, installed with apt, the example site enabled with
# korvex-site, served by nginx through korvexd@example (a guest-book entry
# lands in its database, a HUP keeps it serving, the status page answers),
# deployed with kvxcheck, installed again over itself, removed (the data
# stays) and purged: nothing of it is left but the user korvex, which the
# test removes. The unit is checked with systemd-analyze. The time from
# the build to the first page is printed. Where systemd does not run (a
# container), the unit's ExecStartPre and ExecStart lines are run as its
# user with its environment, and nginx runs from a configuration of the
# test's that includes the site file korvex-site wrote.
# Needs root and a machine without korvex installed; exits 77 (skipped)
# otherwise.
# Usage: package_test.sh SOURCE_DIR PACKAGE_DIR
set -eu
top=$1
out=$2
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
if dpkg -s korvex >/dev/null 2>&1 || getent passwd korvex >/dev/null || [ -e /etc/korvex ]; then
  echo "korvex is installed on this machine already; not touching it"
  exit 77
fi
command -v nginx >/dev/null || { echo "needs nginx"; exit 77; }

work=$(mktemp -d)
chmod 755 "$work"
korvexd=
nginx_pid=
stop() { # stop PID: at once, and wait until its workers are gone too
  kill -INT "$1" 2>/dev/null || return 0
  wait "$1" 2>/dev/null || true
  for _ in $(seq 50); do
    pgrep -u korvex >/dev/null || break
    sleep 0.1
  done
}
cleanup() {
  [ -n "$korvexd" ] && stop "$korvexd"
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  if dpkg -s korvex >/dev/null 2>&1; then
    korvex-site disable example >/dev/null 2>&1 || true
    dpkg --purge korvex >/dev/null 2>&1 || true
  fi
  getent passwd korvex >/dev/null && userdel korvex
  getent group korvex >/dev/null && groupdel korvex
  rm -rf "$work" /run/korvexd
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/korvexd.log" ] && sed 's/^/korvexd: /' "$work/korvexd.log" >&2
  [ -f "$work/error.log" ] && sed 's/^/nginx: /' "$work/error.log" >&2
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# readme PARAGRAPH: the command lines of the first code block after the
# paragraph starting with PARAGRAPH in the README's production section,
# comments removed, the package built into the test's directory.
readme() {
  awk -v start="$1" '
    /^#/ { inside = $0 == "## Serving a site in production"; found = 0; next }
    inside && index($0, start) == 1 { found = 1; next }
    found && /^    / { sub(/^    /, ""); sub(/   #.*/, ""); sub(/ +$/, ""); print; block = 1; next }
    found && block && !/^$/ { exit }' "$top/README.md" |
    sed -e "s|\./build-package|$out|g" -e "s|build-package|$out|g"
}
# run PARAGRAPH [SED]: runs those lines, each edited by SED, as root in the
# source directory.
run() {
  readme "$1" | sed -e "${2:-}" >"$work/commands"
  [ -s "$work/commands" ] || fail "no commands after $1 in the README"
  while IFS= read -r command; do
    echo "README: $command"
    (cd "$top" && DEBIAN_FRONTEND=noninteractive APT_CONFIG=$work/apt.conf sh -ec "$command") \
      >"$work/command.log" 2>&1 </dev/null || { cat "$work/command.log" >&2; fail "$command"; }
  done <"$work/commands"
}
now() { date +%s.%N; }
seconds() { echo "$1 $2" | awk '{ printf "%.1f", $2 - $1 }'; }
echo 'APT::Get::Assume-Yes "true";' >"$work/apt.conf"

# Built and installed by the first two lines of the README's install step.
port=$(free_port)
status_port=$(free_port)
begin=$(now)
run '**Install.**' '1!d'
built=$(now)
run '**Install.**' '2!d'
installed=$(now)
[ "$(getent passwd korvex | cut -d: -f7)" = /usr/sbin/nologin ] || fail "korvex has a login shell"
[ "$(stat -c %U:%G:%a /etc/korvex/odbc.ini)" = korvex:korvex:640 ] || fail "odbc.ini is $(stat -c %U:%G:%a /etc/korvex/odbc.ini)"
cmp -s "$top/deploy/korvex.ini" /etc/korvex/korvex.ini || fail "/etc/korvex/korvex.ini is not deploy/korvex.ini"
# The status page, as korvexd.conf shows it, on a port of the test's.
grep -q '^# status = 127.0.0.1:9001$' /etc/korvex/korvexd.conf || fail "korvexd.conf shows no status page"
sed -i "s|^# status = 127.0.0.1:9001\$|status = 127.0.0.1:$status_port|" /etc/korvex/korvexd.conf

# The unit as systemd reads it, an instance of the template.
unit=/lib/systemd/system/korvexd@.service
cp "$unit" "$work/korvexd@example.service"
systemd-analyze verify "$work/korvexd@example.service" /lib/systemd/system/korvex-sessions.timer \
  /lib/systemd/system/korvex-sessions.service || fail "systemd-analyze verify"
systemd-analyze security --offline=yes "$work/korvexd@example.service" | tail -1

# Enabled by the third: on a port of the test's, as nginx's stock site may
# answer port 80 on this machine.
enable=$(now)
run '**Install.**' "3!d;s|\$| $port|"

# The unit's lines with its environment: %i the instance, the docroot of
# its EnvironmentFile.
line() { sed -n "s/^$1=//p" "$unit" | head -1 | sed -e 's/%i/example/g' -e "s|\${KORVEX_DOCROOT}|$docroot|g"; }
docroot=/srv/korvex/example
[ -f /etc/korvex/site-example.env ] && docroot=$(sed -n 's/^KORVEX_DOCROOT=//p' /etc/korvex/site-example.env)
unit_user="setpriv --reuid=korvex --regid=www-data --init-groups env -i PATH=/usr/bin:/bin"
if [ -d /run/systemd/system ]; then
  systemctl is-active --quiet korvexd@example || fail "korvexd@example is not running"
else
  install -d -o korvex -g www-data -m 0750 /run/korvexd /run/korvexd/example
  # shellcheck disable=SC2046
  $unit_user $(line ExecStartPre) || fail "ExecStartPre: $(line ExecStartPre)"
  # shellcheck disable=SC2046
  $unit_user $(line ExecStart) >"$work/korvexd.log" 2>&1 &
  korvexd=$!
  for _ in $(seq 50); do
    [ -S /run/korvexd/example/korvexd.sock ] && break
    sleep 0.1
  done
  [ -S /run/korvexd/example/korvexd.sock ] || fail "korvexd did not listen"
  ln -s /etc/nginx/fastcgi.conf /etc/nginx/mime.types /etc/nginx/snippets "$work/"
  cat >"$work/nginx.conf" <<NGINX
user www-data;
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http {
    include mime.types;
    access_log off;
    include /etc/nginx/sites-enabled/korvex-example;
}
NGINX
  nginx -c "$work/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
fi
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

page() { curl -s -L --max-time 20 "$@"; }
page "http://127.0.0.1:$port/" | grep -q '<title>' || fail "the first page: $(page -i "http://127.0.0.1:$port/")"
first=$(now)
echo "to the first page: $(seconds "$begin" "$first") s (build $(seconds "$begin" "$built") s, install" \
  "$(seconds "$built" "$installed") s, enable $(seconds "$installed" "$enable") s," \
  "start and first page $(seconds "$enable" "$first") s)"
page "http://127.0.0.1:$status_port/status" | grep -q '"workers":\[{"pid"' ||
  fail "the status page: $(page -i "http://127.0.0.1:$status_port/status")"
# The first request of a page compiles it and redirects; a POST then
# would lose its body.
page "http://127.0.0.1:$port/guestbook.kvx" >/dev/null
answer=$(page --data-urlencode add=1 --data-urlencode name=Ann --data-urlencode message=packaged \
  "http://127.0.0.1:$port/guestbook.kvx")
echo "$answer" | grep -q 'Thank you, Ann' || fail "the guest book: $answer"
[ "$(sqlite3 /var/lib/korvex/example.db 'SELECT count(*) FROM guestbook WHERE name = "Ann"')" = 1 ] ||
  fail "the entry is not in /var/lib/korvex/example.db"
if [ -n "$korvexd" ]; then
  kill -HUP "$korvexd"
  sleep 0.5
fi
page "http://127.0.0.1:$port/guestbook.kvx" | grep -q packaged || fail "after HUP"
# The page sources stay read-only to the workers: compiled pages go to
# /var/lib/korvex/code.
[ -z "$(find /usr/share/korvex/example -name '*.kvc')" ] || fail "compiled pages beside the sources"
[ -n "$(find /var/lib/korvex/code -name '*.kvc')" ] || fail "no compiled pages in /var/lib/korvex/code"
# The README's deploy step on the example site; its reload is the HUP above.
run '**Your own site.**' "/^systemctl /d;s|/srv/korvex/NAME|/usr/share/korvex/example|"
[ -z "$(find /var/lib/korvex/code ! -user korvex)" ] || fail "the deploy left files the workers cannot rewrite"

# Installed again over itself: the site's data and the changed conffiles stay.
run '**Upgrade.**'
[ -f /var/lib/korvex/example.db ] || fail "the upgrade lost the database"
grep -q "^status = 127.0.0.1:$status_port\$" /etc/korvex/korvexd.conf || fail "the upgrade lost korvexd.conf"

[ -n "$korvexd" ] && stop "$korvexd"
korvexd=
# Removed: the programs and units go, the settings and the data stay.
run '**Remove.**' '3d'
for left in /usr/bin/korvexd /lib/systemd/system/korvexd@.service /etc/nginx/sites-enabled/korvex-example; do
  [ ! -e "$left" ] || fail "left after remove: $left"
done
[ -f /var/lib/korvex/example.db ] || fail "apt remove deleted the database"
[ -f /etc/korvex/odbc.ini ] || fail "apt remove deleted the settings"
run '**Remove.**' '3!d'
for left in /etc/korvex /var/lib/korvex /var/log/korvex /usr/bin/korvexd /lib/systemd/system/korvexd@.service \
  /etc/nginx/sites-enabled/korvex-example /etc/nginx/snippets/korvex.conf /usr/share/korvex; do
  [ ! -e "$left" ] || fail "left after purge: $left"
done
echo "package installed, served the example site, upgraded over itself and purged"
