#!/bin/sh
# Runs a command as the child of PID 1 of fresh mount and PID namespaces
# (started by unshare -m -p -f --mount-proc): /tmp is a private tmpfs and
# /tmp/.uci is the host directory given first, so that the supervisor's fixed
# paths and its killall never reach the host. The host's other /tmp entries
# are bound back in (with whatever is mounted below them), since a checkout,
# its build and the test directories may live there.
#   wd_nsrun.sh UCI_DIR LINGER command [args...]
# LINGER: seconds this PID 1 stays after the command ends.
set -e
uci=$1
linger=$2
shift 2
# VIREO_NS_KEEP (colon-separated absolute paths): only the /tmp entries that
# hold one of them are bound back, which saves a mount per unrelated entry
# of a busy /tmp. Unset: all of them.
wanted() {
  [ -n "${VIREO_NS_KEEP:-}" ] || return 0
  old_ifs=$IFS
  IFS=:
  for keep in $VIREO_NS_KEEP; do
    case $keep in
      "/tmp/$1" | "/tmp/$1"/*) IFS=$old_ifs; return 0 ;;
    esac
  done
  IFS=$old_ifs
  return 1
}

mount -t tmpfs none /mnt
mkdir /mnt/host-tmp
mount --rbind /tmp /mnt/host-tmp
mount -t tmpfs none /tmp
for entry in /mnt/host-tmp/* /mnt/host-tmp/.[!.]*; do
  [ -e "$entry" ] || continue
  name=${entry##*/}
  [ "$name" = ".uci" ] && continue
  wanted "$name" || continue
  if [ -d "$entry" ]; then mkdir "/tmp/$name"; else touch "/tmp/$name"; fi
  # An entry may vanish meanwhile (another build's temporary file): no noise.
  mount --rbind "$entry" "/tmp/$name" 2>/dev/null || true
done
mkdir /tmp/.uci
mount --bind "$uci" /tmp/.uci
set +e
"$@" &
child=$!
wait $child
status=$?
# Children that got SIGTERM from the supervisor's death finish their traps
# before this PID 1 ends and the kernel kills the rest.
sleep "$linger"
exit $status
