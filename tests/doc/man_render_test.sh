#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the manual pages with groff (through man) and with mandoc, and
# fails unless every example of the table below comes out as the bytes it
# means in both: quotes, dashes, backslashes and blanks as they are typed.
#   man_render_test.sh MAN_DIR
set -euo pipefail
dir=$1
command -v mandoc >/dev/null || { echo "man_render_test: skipped: needs mandoc"; exit 77; }
export LC_ALL=C.UTF-8 MANWIDTH=200
failed=0
while IFS='|' read -r page fragment; do
    [ -n "$page" ] || continue
    for renderer in groff mandoc; do
        if [ $renderer = groff ]; then
            text=$(man -l "$dir/$page" 2>/dev/null | col -bx)
        else
            text=$(mandoc -Tutf8 -O width=200 "$dir/$page" | col -bx)
        fi
        if grep -qF -- "$fragment" <<<"$text"; then
            echo "ok      $page ($renderer): $fragment"
        else
            echo "FAILED  $page ($renderer) does not show: $fragment"
            failed=1
        fi
    done
done <<'TABLE'
package.conf.5|TITLE="Front door camera"
package.conf.5|GREETING='Hello, world'
package.conf.5|URL=http://example.org/?a=1
package.conf.5|#PORT=80 sets the key #PORT.
package.conf.5|sets the key "PORT " (with a blank) to " 8080":
package.conf.5|NAME= "x"
package.conf.5|keeps the blank and the opening quote:  "x.
package.conf.5|keeps the closing quote and the blank: Front door" .
zu_package_get.3|#define ZUPACKAGE_CHECK_VERSION(major, minor, micro)
zu_package_get.3|#if ZUPACKAGE_CHECK_VERSION(1, 1, 0)
zu_package_get.3|GREETING='Hello, world'
zu_package_get.3|MIXED="one'
zu_package_get.3|INNER=it's "quoted"
zu_package_get.3| SPACED = yes
zu_package_get.3|$ /usr/local/packages/show-settings/show-settings TITLE PORT
zu_package_get.3|printf("%s=%s\n", argv[i], value);
zu_package_get.3|cc -o show-settings show-settings.c $(pkg-config --cflags --libs zupackage)
zupackage.1|title=$(zupackage get camera TITLE) || exit 1
zupackage.1|exec /usr/local/packages/camera/camera --title "$title" --port "$port"
zupackage.1|zupackage check --root rootfs
zupackage.1|while IFS= read -r -d '' kv; do
zupackage.1|printf '%s is %s\n' "${kv%%=*}" "${kv#*=}"
zupackage.1|zupackage set camera TITLE --help
zupackage.1|zupackage get -- -app KEY
zupackage.1|zupackage set camera HOST cam.example.org PORT 8443
zupackage.1|zupackage ps --stale | awk -F'\t' '$4 ~ /\.service$/ && $5 == "-" { print $4 }' |
zupackage.1|    sort -u | xargs -r systemctl restart
TABLE
exit $failed
