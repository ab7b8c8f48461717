#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Completes zupackage command lines in a real interactive bash with
# bash-completion loaded, under tmux: each row types the start of a line
# and a Tab, and the line as bash then shows it must be the row's.  Runs in
# the sandbox, with packages of its own.
#   completion_test.sh SOURCE_DIR ZUPACKAGE
# Exits 77 (skipped) without tmux or bash-completion.
set -euo pipefail
src=$(cd "$1" && pwd) zupackage=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
if ! command -v tmux >/dev/null || [ ! -r /usr/share/bash-completion/bash_completion ]; then
    echo "completion_test: skipped: needs tmux and bash-completion"
    exit 77
fi

if [ "${ZU_COMPLETION_INSIDE:-}" != 1 ]; then
    ZU_COMPLETION_INSIDE=1 exec "$src/scripts/sandbox.sh" bash "$0" "$@"
fi

work=$(mktemp -d)
socket=zupackage-completion-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

packages=/usr/local/packages
mkdir -p "$packages/camera" "$packages/cam2" "$packages/my app" "$packages/.hidden" \
    "$work/img/usr/local/packages/cam" "$work/bin"
printf 'TITLE=x\nPORT=1\n' >"$packages/camera/package.conf"
# An image's absolute link names the image's own directory, which it lacks,
# not the machine's.
ln -s /usr/local/packages/camera "$work/img/usr/local/packages/camera-link"
printf 'KEY WITH BLANK=1\n' >"$packages/my app/package.conf"
printf 'PORT_IMAGE=2\n' >"$work/img/usr/local/packages/cam/package.conf"
printf 'FILEKEY=3\n' >"$work/f.conf"
ln -s "$zupackage" "$work/bin/zupackage"

tmux -L "$socket" -f /dev/null new-session -d -x 200 -y 30 \
    env -i HOME="$work" HISTFILE=/dev/null PATH="$work/bin:/usr/bin:/bin" TERM=xterm bash --norc --noprofile -i
tmux -L "$socket" send-keys "source /usr/share/bash-completion/bash_completion; source '$src/tools/zupackage.bash'; PS1='\$ '; clear" Enter

# The line at the prompt, as the terminal shows it ("" before the first).
shown() {
    tmux -L "$socket" capture-pane -p | { grep '^\$ ' || true; } | tail -n 1 | sed 's/^\$ //'
}

# Ready once the prompt shows, on a machine as busy as it may be.
for _ in $(seq 600); do
    tmux -L "$socket" capture-pane -p | grep -qx '\$ *' && break
    sleep 0.1
done

failed=0
while IFS='|' read -r typed expect; do
    [ -n "$typed" ] || continue
    typed=${typed//@IMG@/$work/img} expect=${expect//@IMG@/$work/img}
    typed=${typed//@F@/$work/f.conf} expect=${expect//@F@/$work/f.conf}
    # A '#' typed after the Tab shows when the completion is done, whatever
    # it did to the line: readline takes keys in order.
    tmux -L "$socket" send-keys -l "$typed"
    tmux -L "$socket" send-keys Tab
    tmux -L "$socket" send-keys -l "#"
    got=""
    for _ in $(seq 300); do
        got=$(shown)
        [[ $got == *"#" ]] && break
        sleep 0.1
    done
    got=${got%"#"}
    got=${got%"${got##*[! ]}"}
    if [ "$got" = "$expect" ]; then
        echo "ok      $typed -> $got"
    else
        echo "FAILED  $typed -> $got (expected: $expect)"
        failed=1
    fi
    tmux -L "$socket" send-keys C-u
done <<'TABLE'
zupackage ge|zupackage get
zupackage he|zupackage help
zupackage help li|zupackage help list
zupackage get came|zupackage get camera
zupackage get my|zupackage get my\ app
zupackage get camera TI|zupackage get camera TITLE
zupackage get camera came|zupackage get camera came
zupackage get camera TITLE ca|zupackage get camera TITLE ca
zupackage get my\ app K|zupackage get my\ app KEY\ WITH\ BLANK
zupackage get 'my app' K|zupackage get 'my app' KEY\ WITH\ BLANK
zupackage get --root @IMG@ ca|zupackage get --root @IMG@ cam
zupackage get --root=@IMG@ cam P|zupackage get --root=@IMG@ cam PORT_IMAGE
zupackage get -r @IMG@ -- cam P|zupackage get -r @IMG@ -- cam PORT_IMAGE
zupackage get -r@IMG@ cam P|zupackage get -r@IMG@ cam PORT_IMAGE
zupackage list --root @IMG@ came|zupackage list --root @IMG@ came
zupackage get .hi|zupackage get .hidden
zupackage get camera --ro|zupackage get camera --ro
zupackage get --file @F@ F|zupackage get --file @F@ FILEKEY
zupackage list --ro|zupackage list --root=
zupackage get --root @IMG@/us|zupackage get --root @IMG@/usr/
zupackage get --root=@IMG@/us|zupackage get --root=@IMG@/usr/
zupackage check --root @IMG@ c|zupackage check --root @IMG@ cam
zupackage se|zupackage set
zupackage uns|zupackage unset
zupackage set came|zupackage set camera
zupackage unset camera TI|zupackage unset camera TITLE
zupackage set camera TITLE x|zupackage set camera TITLE x
zupackage set camera TITLE x PO|zupackage set camera TITLE x PORT
zupackage set camera TITLE PO|zupackage set camera TITLE PO
zupackage unset camera TITLE PO|zupackage unset camera TITLE PORT
zupackage set --file @F@ FI|zupackage set --file @F@ FILEKEY
zupackage ps --st|zupackage ps --stale
zupackage set --dr|zupackage set --dry-run
zupackage list --js|zupackage list --json
zupackage dif|zupackage diff
zupackage diff @IMG@/us|zupackage diff @IMG@/usr/
zupackage diff @F@ @IMG@/us|zupackage diff @F@ @IMG@/usr/
zupackage apps --ro|zupackage apps --root=
zupackage set --fi|zupackage set --file=
zupackage run --un|zupackage run --unset=
zupackage ru|zupackage run
zupackage run --em|zupackage run --empty
zupackage run --name came|zupackage run --name camera
zupackage run -n camera --unset TI|zupackage run -n camera --unset TITLE
zupackage run --name camera --set PO|zupackage run --name camera --set PORT=
zupackage run --set A=1 zupack|zupackage run --set A=1 zupackage
zupackage run --empty zupackage ge|zupackage run --empty zupackage get
zupackage run --empty -- zupackage get came|zupackage run --empty -- zupackage get camera
zupackage get --file - F|zupackage get --file - F
zupackage ps came|zupackage ps camera
zupackage apps came|zupackage apps camera
zupackage set --from @IMG@/us|zupackage set --from @IMG@/usr/
zupackage mer|zupackage merge
zupackage merge came|zupackage merge camera
zupackage merge camera @IMG@/us|zupackage merge camera @IMG@/usr/
zupackage merge --pr|zupackage merge --prefer=
TABLE

# Completion never reads standard input, not even a pipe that never closes
# (the terminal, at a prompt: what is typed next would be taken).
stuck=$work/stuck
mkfifo "$stuck"
sleep 600 >"$stuck" &
writer=$!
if timeout 20 bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1/tools/zupackage.bash"
    COMP_WORDS=(zupackage get --file - ""); COMP_CWORD=4
    COMP_LINE="zupackage get --file - "; COMP_POINT=${#COMP_LINE}
    PATH=$2:$PATH _zupackage zupackage "" -
    echo "offered: ${COMPREPLY[*]-}"' bash "$src" "$work/bin" <"$stuck"; then
    echo "ok      a key after --file -, standard input a pipe that never closes"
else
    echo "FAILED  a key after --file -, standard input a pipe that never closes (held)"
    failed=1
fi
kill "$writer" 2>/dev/null || true
exit $failed
