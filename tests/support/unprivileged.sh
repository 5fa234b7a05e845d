#!/bin/sh
# Runs a test program as a normal user. Root ignores the exclusive flag of a
# tty and the modes of files, so tests whose outcome depends on rights are
# also run this way when the suite runs as root (as CI does).
if [ "$(id -u)" -eq 0 ]; then
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
fi
exec "$@"
