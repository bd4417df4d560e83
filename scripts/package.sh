#!/bin/sh
# Builds the Debian package korvex_VERSION_amd64.deb: korvexd, kvxcheck, kvxrun,
# kvx-lsp, the server library, the guide and the reference, /etc/korvex, the
# template unit korvexd@.service, the session clean-up timer, the nginx
# snippet, logrotate and korvex-site, from deploy/debian, with the production
# korvex.ini of deploy/. Then runs lintian on it.
# Usage: scripts/package.sh [OUT_DIR]   (default: build-package; the .deb lands there)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/build-package}" && cd "${1:-$top/build-package}" && pwd)
deploy=$top/deploy/debian
build=$out/build
root=$out/root
version=$(sed -n 's/^project(korvex VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEX_TESTS=OFF -DKORVEX_GUI=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --target korvexd kvxcheck kvxrun kvx-lsp korvexserver docs
rm -rf "$root"
DESTDIR=$root cmake --install "$build" >/dev/null
# Only what the package holds: the install rules of other targets put
# nothing else under usr/.
find "$root/usr/bin" "$root/usr/lib/korvex" -type f -exec strip --strip-unneeded --remove-section=.comment \
  --remove-section=.note {} +

put() { # put MODE SOURCE DESTINATION
  install -D -m "$1" "$2" "$root$3"
}
put 0644 "$top/deploy/korvex.ini" /etc/korvex/korvex.ini
put 0640 "$deploy/odbc.ini" /etc/korvex/odbc.ini
put 0644 "$deploy/korvexd.conf" /etc/korvex/korvexd.conf
put 0644 "$deploy/korvexd@.service" /lib/systemd/system/korvexd@.service
put 0644 "$deploy/korvex-sessions.service" /lib/systemd/system/korvex-sessions.service
put 0644 "$deploy/korvex-sessions.timer" /lib/systemd/system/korvex-sessions.timer
put 0644 "$deploy/logrotate" /etc/logrotate.d/korvex
put 0644 "$deploy/nginx-snippet.conf" /etc/nginx/snippets/korvex.conf
put 0644 "$deploy/nginx-site.conf.in" /usr/share/korvex/nginx-site.conf.in
put 0755 "$deploy/korvex-site" /usr/sbin/korvex-site
cp -R "$top/examples/site" "$root/usr/share/korvex/example"
cp "$deploy/example-korvex.ini" "$root/usr/share/korvex/example/korvex.ini"
find "$root/usr/share/korvex/example" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
put 0644 "$deploy/copyright" /usr/share/doc/korvex/copyright
# odbc.ini holds passwords: 0640 from the start, its group set by postinst.
mkdir -p "$root/usr/share/lintian/overrides"
echo "korvex: non-standard-file-perm 0640 != 0644 [etc/korvex/odbc.ini]" >"$root/usr/share/lintian/overrides/korvex"
chmod 0644 "$root/usr/share/lintian/overrides/korvex"
changelog=$root/usr/share/doc/korvex/changelog.gz
printf 'korvex (%s) unstable; urgency=medium\n\n  * Package of korvex %s.\n\n -- korvex developers <packages@korvex.example.org>  %s\n' \
  "$version" "$version" "$(date -R -d @"${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}")" |
  gzip -9n >"$changelog"
chmod 0644 "$changelog"

mkdir -p "$root/DEBIAN"
for script in postinst prerm postrm; do install -m 0755 "$deploy/$script" "$root/DEBIAN/$script"; done
printf '%s\n' /etc/korvex/korvex.ini /etc/korvex/odbc.ini /etc/korvex/korvexd.conf /etc/logrotate.d/korvex \
  /etc/nginx/snippets/korvex.conf >"$root/DEBIAN/conffiles"
# The libraries the programs link, as dpkg-shlibdeps finds them.
shlibs=$out/shlibs
rm -rf "$shlibs" && mkdir -p "$shlibs/debian"
printf 'Source: korvex\n\nPackage: korvex\nArchitecture: amd64\n' >"$shlibs/debian/control"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O "$root"/usr/bin/* "$root"/usr/lib/korvex/* 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: korvex
Version: $version
Architecture: amd64
Maintainer: korvex developers <packages@korvex.example.org>
Installed-Size: $size
Depends: $depends, passwd, unixodbc
Recommends: nginx-light | nginx, libsqliteodbc, odbc-postgresql
Section: httpd
Priority: optional
Homepage: https://korvex.invalid/
Description: web server for pages in the korvex page language
 korvexd runs korvex pages for nginx over FastCGI from a pool of worker
 processes, one systemd unit instance (korvexd@NAME) a site. The package
 holds korvexd, the page checker kvxcheck, the language server kvx-lsp,
 the server library, the configuration in /etc/korvex and korvex-site,
 which enables a site in nginx and starts its unit.
CONTROL
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
deb=$out/korvex_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb"
fi
