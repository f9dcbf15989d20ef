#!/bin/sh
# Stand-in for a supervised program. Appends its command line to
# /tmp/.uci/<name>.argv and the launch time to <name>.times, then does what
# line N of /tmp/.uci/<name>.plan says, N being the number of this launch
# (the last line repeats):
#   exit N | segv | wait (until SIGTERM, noted in <name>.term) |
#   alive (re-create the -A file every 0.1 s) | stale (create it once, then wait)
dir=/tmp/.uci
name=$(basename "$0")
# Set before the launch is recorded: a test that saw the record may send
# SIGTERM at once.
trap 'echo TERM >> "$dir/$name.term"; exit 0' TERM
date +%s.%N >> "$dir/$name.times"
echo "$0 $*" >> "$dir/$name.argv"
launch=$(wc -l < "$dir/$name.argv")
action=$(sed -n "${launch}p" "$dir/$name.plan")
[ -n "$action" ] || action=$(tail -n 1 "$dir/$name.plan")

alive=""
while [ $# -gt 0 ]; do
  [ "$1" = "-A" ] && alive=$2
  shift
done

case $action in
  exit*) exit ${action#exit } ;;
  segv) ulimit -c 0; kill -SEGV $$ ;;
  alive) while :; do : > "$alive"; sleep 0.1; done ;;
  stale) : > "$alive"; while :; do sleep 0.1; done ;;
  *) while :; do sleep 0.1; done ;;
esac
