#!/usr/bin/env bash
# The package as a user meets it: unpacked into a throwaway root that is mounted read-only
# on /opt in a mount namespace of its own, and started as an unprivileged user who cannot
# write there. The installed qzserver runs a demo work server; the installed launcher makes
# the user's program folder, the client logs in with the demo password handed through a
# pipe, shows its main window (on Xvfb), and quits on SIGTERM with the exit code 117.
#
#   check.sh DEB OUT_DIR      (as root; the screenshot goes to OUT_DIR)
set -euo pipefail
deb=$(readlink -f "$1")
out=$(mkdir -p "$2" && readlink -f "$2")
[ "$(id -u)" -eq 0 ] || { echo "check.sh: run as root (it mounts and adds a user)" >&2; exit 2; }

if [ "${QZ_CHECK_INSIDE:-}" != 1 ]; then
  t=$(mktemp -d /tmp/qzpkgcheck-XXXXXX)
  chmod 755 "$t"
  user=qzpkgcheck
  made_user=0
  cleanup() {
    [ "$made_user" -eq 1 ] && userdel "$user" 2>/dev/null
    rm -rf "$t"
  }
  trap cleanup EXIT
  dpkg -x "$deb" "$t/root"
  echo "unpacked $(basename "$deb"): $(find "$t/root" -type f | wc -l) files"
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd --no-create-home --home-dir "$t/home" --shell /bin/sh "$user"
    made_user=1
  fi
  mkdir -p "$t/home"
  chown "$user:" "$t/home"
  chmod 700 "$t/home"
  QZ_CHECK_INSIDE=1 QZ_CHECK_TMP=$t QZ_CHECK_USER=$user \
    unshare --mount --propagation private -- "$0" "$deb" "$out"
  exit $?
fi

# Inside the namespace from here on.
t=$QZ_CHECK_TMP
user=$QZ_CHECK_USER
home=$t/home
uid=$(id -u "$user")
gid=$(id -g "$user")
mount --bind "$t/root/opt" /opt
mount -o remount,bind,ro /opt
pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Run as the user, with nothing of root's environment. An array, not a function: started in
# the background its pid is the program's own (each step execs the next).
as_user() { "${user_env[@]}" ${DISPLAY:+DISPLAY=$DISPLAY} "$@"; }
user_env=(setpriv --reuid="$uid" --regid="$gid" --clear-groups -- env -i HOME="$home"
  PATH=/usr/bin:/bin LANG=C.UTF-8)

ls -l /opt/qzclient/bin | sed 's/^/  /'
as_user sh -c ': >/opt/qzclient/probe' 2>/dev/null && fail "the user can write /opt/qzclient"
as_user test -w /opt/qzclient/program && fail "the user can write the installed program folder"
echo "ok: $user ($uid) cannot write /opt/qzclient"

# A demo work server from the installed qzserver, with the installed modules published.
as_user /opt/qzclient/bin/qzserver init --data "$home/work" --role work --demo >/dev/null
"${user_env[@]}" /opt/qzclient/bin/qzserver work --data "$home/work" --port 0 >"$home/work.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  grep -q '^listening' "$home/work.log" && break
  kill -0 "${pids[-1]}" 2>/dev/null || fail "the work server did not start: $(cat "$home/work.log")"
  sleep 0.1
done
port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$home/work.log")
[ -n "$port" ] || fail "no listening line"
echo "ok: the installed work server listens on 127.0.0.1:$port"
account=$(awk -F'\t' '$3=="zhangsan"' "$home/work/demo-accounts.txt")
division=$(cut -f2 <<<"$account")
password=$(cut -f4 <<<"$account")
published=$(as_user QZ_PASSWORD="$password" /opt/qzclient/bin/qzcli --server "127.0.0.1:$port" \
  --div "$division" --user zhangsan query "select count(*) from vw_funcs")
echo "ok: zhangsan logs in with qzcli; the server publishes $published modules"
[ "$published" -gt 0 ] || fail "the installed qzserver published no modules"

# A newer resource module on the server, as an administrator publishes one: the client
# finds its copy out of date when the main window asks for its pictures, and downloads,
# checks and runs the server's into the user's folder.
admin=$(awk -F'\t' '$3=="admin"' "$home/work/demo-accounts.txt")
as_user QZ_PASSWORD="$(cut -f4 <<<"$admin")" /opt/qzclient/bin/qzcli --server "127.0.0.1:$port" \
  --div "$(cut -f2 <<<"$admin")" --user admin \
  exec "update vw_funcs set ver = ver + 1 where filename = 'qzresources.so'"
echo "ok: the administrator published a newer qzresources.so"

# A display of our own.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$t/display" 2>"$t/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$t/display" ] && break; sleep 0.1; done
[ -s "$t/display" ] || fail "Xvfb did not start: $(cat "$t/xvfb.log")"
export DISPLAY=:$(cat "$t/display")

# The login goes through a pipe, as the client's own update hand-over passes it: written
# whole before the client starts, and never on a command line.
mkfifo -m 600 "$t/login"
printf '%s\0%s\0' zhangsan "$(printf %s "$password" | md5sum | cut -d' ' -f1)" >"$t/login" &
writer=$!
exec 3<"$t/login"
wait "$writer"
"${user_env[@]}" DISPLAY="$DISPLAY" QZ_LOGIN_FD=3 \
  /opt/qzclient/bin/qzclient _AutoLogin 127.0.0.1 "$port" "$division" - - >"$t/client.log" 2>&1 &
client=$!
pids+=("$client")
exec 3<&-
window=
for _ in $(seq 600); do
  window=$(DISPLAY=$DISPLAY xdotool search --name '张三' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  kill -0 "$client" 2>/dev/null || fail "the client ended: $(cat "$t/client.log")"
  sleep 0.1
done
[ -n "$window" ] || fail "no main window of 张三 within a minute: $(cat "$t/client.log")"
echo "ok: the installed client logged in: window \"$(xdotool getwindowname "$window")\""
sleep 1  # let it paint before the picture
import -display "$DISPLAY" -window root "$out/installed-client.png"
echo "screenshot: $out/installed-client.png"

folder=$home/.local/share/qzclient
for f in qzclient qzresources.so conf.ini .package-stamp; do
  [ -e "$folder/$f" ] || fail "the per-user folder lacks $f"
done
[ "$(stat -c %U "$folder")" = "$user" ] || fail "the folder is not the user's"
# Copied from the package, a file keeps the package's time; a download is new.
[ "$(stat -c %Y "$folder/qzresources.so")" != "$(stat -c %Y /opt/qzclient/program/qzresources.so)" ] ||
  fail "the newer resource module was not downloaded into $folder"
cmp -s "$folder/qzfilemanager.so" /opt/qzclient/program/qzfilemanager.so ||
  fail "a module was not copied from the package"
echo "ok: qzresources.so was downloaded into the user's folder and runs (the window's icons)"
grep -q '^port=' "$folder/conf.ini" || fail "conf.ini was not written by the client"
echo "ok: the per-user folder $folder holds $(find "$folder" -type f | wc -l) files:"
(cd "$folder" && ls -A | sed 's/^/  /')

kill -TERM "$client"
set +e
wait "$client"
code=$?
set -e
[ "$code" -eq 117 ] || fail "the client quit with $code, not 117: $(cat "$t/client.log")"
echo "ok: the client quit with exit code $code"
echo "package check passed"
