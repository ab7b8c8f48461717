# SPDX-License-Identifier: MIT
# bash completion for zupackage(1), from the command itself: its commands
# and their options as its help lists them, each operand by its shape in
# the command's usage line (APP, KEY, FILE, COMMAND); application names as
# "zupackage apps -z" lists them (below --root, resolved as the device
# would); the keys of the application named, as "zupackage list -z" reads
# them with the library's own rules; paths for --file and --root; and for
# run, a program and what it takes.  What it runs reads nothing from the
# terminal: a file of "-" (standard input) offers no keys.

# The commands, from the "Commands:" part of zupackage's help.
_zupackage_commands()
{
    LC_ALL=C command "$1" --help </dev/null 2>/dev/null |
        awk '/^Commands:/ { listing = 1; next } listing && /^$/ { exit } listing { print $1 }'
}

# The long options of COMMAND, from the "Options:" part of its help (not
# from its description, which names options too): each once, with "=" for
# one that takes a value.
_zupackage_options()
{
    LC_ALL=C command "$1" "$2" --help </dev/null 2>/dev/null | awk '
        /^Options:/ { listing = 1; next }
        listing && /^$/ { exit }
        listing {
            for (i = 1; i <= NF; i++) {
                if ($i !~ /^--/) continue
                sub(/,$/, "", $i)
                if (sub(/=.*/, "=", $i) == 0) sub(/[^-a-z0-9].*/, "", $i)
                print $i
                break
            }
        }' | sort -u
}

# The shape of operand AT (from 0) of COMMAND, from its usage line: for
# "APP KEY VALUE [KEY VALUE]...", APP, KEY, VALUE, then KEY, VALUE again
# and again; nothing past the last.
#   _zupackage_shape ZUPACKAGE COMMAND AT
_zupackage_shape()
{
    LC_ALL=C command "$1" "$2" --help </dev/null 2>/dev/null | awk -v at="$3" '
        NR == 2 {
            sub(/^.*\[OPTION[^]]*\]/, "")
            n = 0; r = 0; grouped = 0
            for (i = 1; i <= NF; i++) {
                w = $i
                many = sub(/\.\.\.$/, "", w)
                if (sub(/^\[/, "", w)) { grouped = 1; g = 0 }
                closed = sub(/\]$/, "", w)
                if (!grouped) {
                    # "FILE..." is one FILE, then more.
                    fixed[n++] = w
                    if (many) rep[r++] = w
                    continue
                }
                group[g++] = w
                if (!closed) continue
                # "[KEY VALUE]..." comes again and again; "[COMMAND]" once.
                for (j = 0; j < g; j++) {
                    if (many) rep[r++] = group[j]
                    else fixed[n++] = group[j]
                }
                grouped = 0
            }
            exit
        }
        END {
            if (at < n) print fixed[at]
            else if (r > 0) print rep[(at - n) % r]
        }'
}

# Adds each of the words given that starts as the current word does, quoted
# as one word of the shell's, to COMPREPLY.
_zupackage_reply()
{
    local typed word
    typed=$(dequote "$cur")
    for word; do
        [[ $word == "$typed"* ]] && COMPREPLY+=("$(printf '%q' "$word")")
    done
}

_zupackage()
{
    local cur prev words cword split
    _init_completion -s || return

    # What has been typed before the word being completed.  Options come
    # before the command's first operand, as the command takes them.
    local command="" root="" file="" name="" options=1 i word first=0
    local -a operands=()
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ -n $options && -n $command && $word == -?* ]]; then
            case $word in
                --) options="" ;;
                --root=*) root=${word#--root=} ;;
                --file=*) file=${word#--file=} ;;
                --name=*) name=${word#--name=} ;;
                --root | -r)
                    root=${words[i + 1]}
                    ((i += 1))
                    ;;
                --file | -f)
                    file=${words[i + 1]}
                    ((i += 1))
                    ;;
                --name | -n)
                    name=${words[i + 1]}
                    ((i += 1))
                    ;;
                --set | -s | --unset | -u) ((i += 1)) ;;
                -r*) root=${word#-r} ;;
                -f*) file=${word#-f} ;;
                -n*) name=${word#-n} ;;
            esac
            continue
        fi
        if [[ -z $command ]]; then
            [[ $word == -* ]] || command=$word
        else
            ((${#operands[@]} == 0)) && first=$i
            operands+=("$(dequote "$word")")
            options=""
        fi
    done
    name=$(dequote "$name")
    root=$(dequote "$root")
    file=$(dequote "$file")

    local zupackage=${words[0]}
    local -a how=() names=()
    local record
    if [[ -n $options && -n $command ]]; then
        case $prev in
            --file | -f | --from)
                _filedir
                return
                ;;
            --root | -r)
                _filedir -d
                return
                ;;
            --name | -n)
                while IFS= read -r -d '' record; do
                    names+=("$record")
                done < <(LC_ALL=C command "$zupackage" apps -z </dev/null 2>/dev/null)
                _zupackage_reply "${names[@]}"
                return
                ;;
            --set | -s | --unset | -u)
                # The keys of --name's application, as they are now.
                [[ -n $name ]] || return
                while IFS= read -r -d '' record; do
                    names+=("${record%%=*}")
                done < <(LC_ALL=C command "$zupackage" list -z -- "$name" </dev/null 2>/dev/null)
                if [[ $prev == --set || $prev == -s ]]; then
                    names=("${names[@]/%/=}")
                    compopt -o nospace
                fi
                _zupackage_reply "${names[@]}"
                return
                ;;
        esac
    fi

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$(_zupackage_commands "$zupackage")" -- "$cur"))
        fi
        return
    fi
    if [[ -n $options && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_zupackage_options "$zupackage" "$command")" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    # run's program, then what that program takes, as its own completion
    # has it.
    if [[ $command == run ]]; then
        if ((${#operands[@]} == 0)); then
            COMPREPLY=($(compgen -c -- "$cur"))
            [[ $cur == */* ]] && _filedir
        else
            _command_offset "$first"
        fi
        return
    fi

    # The shape of the word among the command's operands.  With --file,
    # there is no application to name.
    local at=${#operands[@]} shape
    [[ -n $file ]] && ((at += 1))
    shape=$(_zupackage_shape "$zupackage" "$command" "$at")
    # With --root, check takes the applications' names in place of files.
    [[ $shape == FILE && -n $root ]] && shape=APP

    case $shape in
        COMMAND)
            COMPREPLY=($(compgen -W "$(_zupackage_commands "$zupackage")" -- "$cur"))
            ;;
        FILE | OLD | NEW)
            _filedir
            ;;
        APP)
            [[ -n $root ]] && how=(--root "$root")
            while IFS= read -r -d '' record; do
                names+=("$record")
            done < <(LC_ALL=C command "$zupackage" apps -z "${how[@]}" </dev/null 2>/dev/null)
            _zupackage_reply "${names[@]}"
            ;;
        KEY)
            # The keys of the application named, or of --file; standard
            # input is the caller's, never read here.
            [[ $file == - ]] && return
            if [[ -n $file ]]; then
                how=(--file "$file")
            else
                [[ -n $root ]] && how=(--root "$root")
                how+=(-- "${operands[0]}")
            fi
            while IFS= read -r -d '' record; do
                names+=("${record%%=*}")
            done < <(LC_ALL=C command "$zupackage" list -z "${how[@]}" </dev/null 2>/dev/null)
            _zupackage_reply "${names[@]}"
            ;;
    esac
} &&
    complete -F _zupackage zupackage
