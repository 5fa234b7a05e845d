#!/bin/bash
# The shell completion of clockctl, as bash runs it on Tab: commands, a
# command's own words and options, and the values of the port's options.
# usage: completion_test.sh COMPLETION-FILE CLOCKCTL
set -u
file=$1 clockctl=$2
[ -r /usr/share/bash-completion/bash_completion ] || { echo "bash-completion is not installed"; exit 77; }
. /usr/share/bash-completion/bash_completion
. "$file"
failed=0
# complete LINE EXPECTED: the words offered for the last word of LINE.
complete_line() {
    local line=$1 expected=$2
    read -r -a COMP_WORDS <<< "$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_WORDS[0]=$clockctl
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$line" COMP_POINT=${#line}
    COMPREPLY=()
    _clockctl
    local got=""
    [ ${#COMPREPLY[@]} -gt 0 ] && got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    if [ "$got" != "$expected" ]; then
        echo "'$line': got '$got', expected '$expected'"
        failed=1
    fi
}
complete_line "clockctl cha" "channels "
complete_line "clockctl channels " "read write "
complete_line "clockctl --port STUB offset w" "write "
complete_line "clockctl sync --" "--every --ignore-pc-sync --json --max-offset --metrics-file --min-every --retry-after --samples "
complete_line "clockctl scan --t" "--timeout --to "
complete_line "clockctl --parity " "E M N O S "
complete_line "clockctl polarity " "direct inverse "
complete_line "clockctl --tr" "--traffic-log --transceiver "
complete_line "clockctl eeprom " ""
complete_line "clockctl --speed 11" "110 115200 "
# The ports of this machine are offered too; with none, STUB alone. The
# simulated converter's channels when its library is on the path.
expected_ports="$("$clockctl" ports 2>/dev/null | cut -d' ' -f1 | grep '^ST' ; echo STUB)"
complete_line "clockctl --port ST" "$(printf '%s\n' $expected_ports | sort -u | tr '\n' ' ')"
if [ -n "${SIM_USB_DIR:-}" ]; then
    LD_LIBRARY_PATH=$SIM_USB_DIR CLOCK_SIM_USB="serial=705,channels=2" complete_line "clockctl --port U_7" "U_705_1 U_705_2 "
fi
[ $failed = 0 ] && echo "ok"
exit $failed
