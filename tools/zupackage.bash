# SPDX-License-Identifier: MIT
# bash completion for zupackage(1): commands, options, application names
# (the package directories below /usr/local/packages, or below --root) and
# files.
_zupackage()
{
    local cur prev words cword
    _init_completion || return

    local command="" root="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --root | -r) root=${words[i + 1]} ;;
            --root=*) root=${words[i]#--root=} ;;
            -*) ;;
            *) [[ -z $command && ${words[i - 1]} != @(--file|-f|--root|-r) ]] && command=${words[i]} ;;
        esac
    done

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

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W 'get list check --help --version' -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        local options
        case $command in
            get) options='--file --root --help' ;;
            list) options='--file --root --null --help' ;;
            check) options='--quiet --help' ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $command in
        check) _filedir ;;
        get | list)
            local dir=${root%/}/usr/local/packages
            COMPREPLY=($(compgen -W "$(command ls -1 "$dir" 2>/dev/null)" -- "$cur"))
            ;;
    esac
} &&
    complete -F _zupackage zupackage
