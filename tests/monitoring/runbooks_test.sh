#!/bin/bash
# Every alert waits (for:) and links a section of the page the package
# installs (alerts.html) that exists.
# usage: runbooks_test.sh RULES ALERTS_HTML
set -u
rules=$1 page=$2
status=0
alerts=$(grep -c '^ *- alert:' "$rules")
[ "$alerts" -gt 0 ] || { echo "no alerts in $rules"; exit 1; }
fors=$(grep -c '^ *for: ' "$rules")
[ "$fors" = "$alerts" ] || { echo "$alerts alerts but $fors with for:"; status=1; }
urls=$(grep -c 'runbook_url: "file:///usr/share/doc/clock-setup/alerts.html#' "$rules")
[ "$urls" = "$alerts" ] || { echo "$alerts alerts but $urls with a runbook_url into alerts.html"; status=1; }
for name in $(sed -n 's/^ *- alert: *//p' "$rules"); do
    anchor=$(tr 'A-Z' 'a-z' <<<"$name")
    grep -q "runbook_url: \"file:///usr/share/doc/clock-setup/alerts.html#$anchor\"" "$rules" ||
        { echo "$name does not link #$anchor"; status=1; }
    grep -q "id=\"$anchor\"" "$page" || { echo "alerts.html has no section #$anchor for $name"; status=1; }
done
[ $status = 0 ] && echo "ok: $alerts alerts, each with for: and its section in alerts.html"
exit $status
