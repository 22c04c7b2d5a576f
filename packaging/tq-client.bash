# bash completion for tq-client: its commands and options, directories for
# ROOT and --state-dir, nothing for a clock, files for prune's paths and --daemon, and tq-daemon's
# own options after "start --".

_tq_client() {
    local commands="ping query reset prune changes fsmonitor shutdown start"
    local options="--json -0 --null --wait --since --state-dir --daemon --timeout -h --help -V --version"
    local daemon_options="-l --listen -h --help -V --version"
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()

    # Read the words before the cursor as tq-client does: options anywhere
    # until "--", the first other word is the command, the rest its
    # arguments. Bash splits "--timeout=5" at "=" into three words.
    local i word command="" arguments=0 after_dashes="" value_of=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $value_of ]]; then
            [[ $word == "=" ]] || value_of=""
            continue
        fi
        if [[ -z $after_dashes && $word == -- ]]; then
            after_dashes=1
        elif [[ -z $after_dashes && $word == -?* ]]; then
            case $word in --since | --state-dir | --daemon | --timeout) value_of=$word ;; esac
        elif [[ -z $command ]]; then
            command=$word
        else
            arguments=$((arguments + 1))
        fi
    done
    [[ $cur == "=" ]] && cur=""

    # Inside a completion function compopt makes readline quote the names and
    # end directories with "/"; anywhere else it fails, harmlessly.
    local as_files="compopt -o filenames"
    if [[ -n $value_of ]]; then
        case $value_of in
            --state-dir) $as_files 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
            --daemon) $as_files 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
        esac
        return 0
    fi
    if [[ $command == start && -n $after_dashes ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$daemon_options" -- "$cur")
        return 0
    fi
    if [[ -z $after_dashes && $cur == -* ]]; then
        local offered=$options
        [[ $command == start ]] && offered+=" --"
        mapfile -t COMPREPLY < <(compgen -W "$offered" -- "$cur")
        return 0
    fi
    case $command in
        "") mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur") ;;
        query | reset | changes)
            if ((arguments == 0)); then
                $as_files 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            fi
            ;;
        prune)
            $as_files 2>/dev/null
            if ((arguments == 0)); then
                mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            ;;
    esac
    return 0
}

complete -F _tq_client tq-client
