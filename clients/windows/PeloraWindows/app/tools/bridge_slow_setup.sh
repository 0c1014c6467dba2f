#!/bin/sh
# The bridge picture while the start-up SSH set-up is still under way: a
# command-line program that answers `ssh setup` only once the bridge's blocks
# would be mounted (the SSH configuration they read is written then), or
# after 3 seconds. Its end rebuilds the Settings page; the picture still
# shows the bridge, whenever the set-up ends.
set -eu
dump=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
# The desktop program finds the command-line program beside itself.
ln "$dump" "$dir/ui_dump" 2>/dev/null || cp "$dump" "$dir/ui_dump"
cat >"$dir/pelora" <<'PROGRAM'
#!/bin/sh
case "$*" in
  *"auth import"*) cat >/dev/null ;;
  *"ssh setup"*)
    i=0
    while [ ! -f "$LOCALAPPDATA/.pelora/ssh_config" ] && [ "$i" -lt 300 ]; do
      sleep 0.01
      i=$((i + 1))
    done
    echo "Wrote 4 hosts" ;;
esac
exit 0
PROGRAM
chmod +x "$dir/pelora"
out=$("$dir/ui_dump" --page bridge --shown-only)
rm -rf "$dir"
case "$out" in
  *"SSH access and application tunnels"*) echo "the bridge's blocks are drawn" ;;
  *) echo "the picture asked for as the bridge shows another page" >&2; exit 1 ;;
esac
