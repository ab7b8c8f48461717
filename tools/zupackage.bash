# SPDX-License-Identifier: MIT
# bash completion for zupackage(1): its commands and their options, as the
# command's own help lists them; application names (the package directories
# below /usr/local/packages, or below --root); the keys of the application
# named, read with "zupackage list -z" and so with the library's own rules;
# and paths for --file and --root.

# The commands, from the "Commands:" part of zupackage's help.
_zupackage_commands()
{
    LC_ALL=C command "$1" --help 2>/dev/null |
        awk '/^Commands:/ { listing = 1; next } listing && /^$/ { exit } listing { print $1 }'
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

    # What has been typed before the word being completed.
    local command="" root="" file="" dashes="" i word
    local -a operands=()
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ -z $dashes ]]; then
            case $word in
                --)
                    dashes=1
                    continue
                    ;;
                --root=*)
                    root=${word#--root=}
                    continue
                    ;;
                --file=*)
                    file=${word#--file=}
                    continue
                    ;;
                --root | -r | --file | -f)
                    [[ $word == @(--root|-r) ]] && root=${words[i + 1]} || file=${words[i + 1]}
                    ((i += 1))
                    continue
                    ;;
                -*) continue ;;
            esac
        fi
        if [[ -z $command ]]; then command=$word; else operands+=("$(dequote "$word")"); fi
    done
    root=$(dequote "$root")
    file=$(dequote "$file")

    case $prev in
        --file | -f)
            _filedir
            return
            ;;
        --root | -r)
            _filedir -d
            return
            ;;
    esac

    local zupackage=${words[0]}
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$(_zupackage_commands "$zupackage")" -- "$cur"))
        fi
        return
    fi
    if [[ $cur == -* && -z $dashes ]]; then
        COMPREPLY=($(compgen -W "$(_parse_help "$zupackage" "$command --help")" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    # The position of the word among the command's operands.
    local at=${#operands[@]} n_apps=1
    [[ -n $file ]] && n_apps=0
    local -a names=()
    case $command in
        help)
            ((at == 0)) && COMPREPLY=($(compgen -W "$(_zupackage_commands "$zupackage")" -- "$cur"))
            return
            ;;
        check)
            [[ -z $root ]] && { _filedir; return; }
            ;;
        get | list | set | unset)
            if ((at == n_apps)) && [[ $command != list ]]; then
                # The keys of the application named, or of --file.
                local -a how=(--file "$file")
                if [[ -z $file ]]; then
                    how=()
                    [[ -n $root ]] && how+=(--root "$root")
                    how+=(-- "${operands[0]}")
                fi
                local record
                while IFS= read -r -d '' record; do
                    names+=("${record%%=*}")
                done < <(LC_ALL=C command "$zupackage" list -z "${how[@]}" 2>/dev/null)
                _zupackage_reply "${names[@]}"
                return
            fi
            ((at < n_apps)) || return
            ;;
        *)
            return
            ;;
    esac

    # Application names: the package directories, in the image with --root.
    local dir=${root%/}/usr/local/packages path
    for path in "$dir"/*/; do
        [[ -d $path ]] || continue
        path=${path%/}
        names+=("${path##*/}")
    done
    _zupackage_reply "${names[@]}"
} &&
    complete -F _zupackage zupackage
