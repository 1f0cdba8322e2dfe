export LC_ALL=C
while :; do
  printf 'H %s\n' "$(cat /proc/sys/kernel/hostname)"
  s=$PPID
  while [ "${s:-1}" -gt 1 ]; do
    case "$(cat /proc/$s/comm 2>/dev/null)" in sshd*|dropbear*) break ;; esac
    s=$(cut -d' ' -f4 /proc/$s/stat 2>/dev/null)
  done
  if [ "${s:-1}" -gt 1 ]; then
    for p in $(ps -o pid= --ppid "$s" 2>/dev/null); do
      [ "$p" = "$$" ] && continue
      case "$(readlink /proc/$p/fd/0 2>/dev/null)" in
      /dev/pts/*)
        fg=$(cut -d' ' -f8 /proc/$p/stat 2>/dev/null)
        w=/proc/$fg/cwd
        readlink "$w" >/dev/null 2>&1 || w=/proc/$p/cwd
        x=$(readlink "$w" 2>/dev/null | od -An -v -tx1 | tr -d ' \n')
        [ -n "$x" ] && printf 'C %s\n' "$x"
        break ;;
      esac
    done
  fi
  head -n1 /proc/stat
  grep -E '^(MemTotal|MemAvailable):' /proc/meminfo
  rx=0; tx=0; n=0
  for d in /sys/class/net/*; do
    [ -e "$d/device" ] || continue
    n=1
    rx=$((rx + $(cat "$d/statistics/rx_bytes" 2>/dev/null || echo 0)))
    tx=$((tx + $(cat "$d/statistics/tx_bytes" 2>/dev/null || echo 0)))
  done
  if [ "$n" = 0 ]; then
    for d in /sys/class/net/*; do
      [ "${d##*/}" = lo ] && continue
      [ -e "$d/statistics/rx_bytes" ] || continue
      rx=$((rx + $(cat "$d/statistics/rx_bytes" 2>/dev/null || echo 0)))
      tx=$((tx + $(cat "$d/statistics/tx_bytes" 2>/dev/null || echo 0)))
    done
  fi
  echo "N $rx $tx"
  echo "U $(cut -d' ' -f1 /proc/uptime)"
  echo "W $(who 2>/dev/null | wc -l)"
  if df -k --output=used,size,target >/dev/null 2>&1; then
    df -k --output=used,size,target -x tmpfs -x devtmpfs -x squashfs -x overlay -x efivarfs 2>/dev/null |
      sed 1d | while read -r u z m; do
        case "$m" in /snap*|/run*|/dev*|/sys*|/proc*|/mnt/wsl*|/usr/lib/wsl*|/init) continue ;; esac
        printf 'D %s %s %s\n' "$u" "$z" "$m"
      done
  else
    df -P -k 2>/dev/null | sed 1d | while read -r f z u a c m; do
      case "$m" in /snap*|/run*|/dev*|/sys*|/proc*|/mnt/wsl*|/usr/lib/wsl*|/init) continue ;; esac
      printf 'D %s %s %s\n' "$u" "$z" "$m"
    done
  fi
  echo "--"
  sleep 2
done
