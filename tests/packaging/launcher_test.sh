#!/bin/sh
# The launcher on a made-up installation: the first start makes the per-user program folder
# and runs the client from it; a changed installation refreshes what it owns there and keeps
# conf.ini and the client's own files. Usage: launcher_test.sh LAUNCHER
set -u
launcher=$1
t=$(mktemp -d)
trap 'chmod -R u+w "$t" 2>/dev/null; rm -rf "$t"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

inst=$t/opt/qzclient
mkdir -p "$inst/bin" "$inst/program/resources/binary" "$t/home"
cp "$launcher" "$inst/bin/qzclient"
chmod 755 "$inst/bin/qzclient"
ln -s "$inst/bin/qzclient" "$t/qzclient-link"
# The client stand-in tells where it runs from and with what, and ends as the client does.
cat >"$inst/program/qzclient" <<'CLIENT'
#!/bin/sh
echo "program=$0"
echo "appdir=$QZ_APPDIR"
echo "args=$*"
exit 117
CLIENT
chmod 755 "$inst/program/qzclient"
echo "module 1" >"$inst/program/qzfilemanager.so"
echo "old module" >"$inst/program/qzold.so"
echo "key blob" >"$inst/program/resources/binary/292"
printf '[SyncServer]\nip=127.0.0.1\nport=13000\n' >"$inst/program/conf.ini"
# Nobody writes the installation.
chmod -R a-w "$inst"

start() { # ENV... : the launcher through its /usr/bin-style link, output in $t/out
  env -i PATH=/usr/bin:/bin HOME="$t/home" "$@" "$t/qzclient-link" 张三 "two words" >"$t/out" 2>"$t/err"
}

start XDG_DATA_HOME="$t/data"
code=$?
folder=$t/data/qzclient
[ $code -eq 117 ] || fail "the client's exit code $code did not come through"
grep -qx "program=$folder/qzclient" "$t/out" || fail "not run from the user's folder: $(cat "$t/out" "$t/err")"
grep -qx "appdir=$folder/" "$t/out" || fail "QZ_APPDIR is not the user's folder"
grep -qx "args=张三 two words" "$t/out" || fail "the arguments changed: $(grep args "$t/out")"
for f in qzclient qzfilemanager.so qzold.so resources/binary/292 conf.ini; do
  [ -f "$folder/$f" ] || fail "$f was not copied"
  [ -w "$folder/$f" ] || fail "$f cannot be replaced by the client"
done
[ "$(stat -c %a "$folder")" = 700 ] || fail "the folder is open to others: $(stat -c %a "$folder")"
[ -x "$folder/qzclient" ] || fail "the program lost its execute bit"

# The user's own changes, and a module the client downloaded.
echo "user=zhangsan" >>"$folder/conf.ini"
echo "downloaded" >"$folder/qzsample.so"
echo "edited by hand" >"$folder/qzfilemanager.so"
start XDG_DATA_HOME="$t/data"
grep -q "edited by hand" "$folder/qzfilemanager.so" ||
  fail "an unchanged installation was copied again"

# A new version: one module changed, one gone, one new, and a new default conf.ini.
chmod -R u+w "$inst"
echo "module 2" >"$inst/program/qzfilemanager.so"
rm "$inst/program/qzold.so"
echo "new module" >"$inst/program/qznew.so"
printf '[SyncServer]\nip=10.0.0.1\n' >"$inst/program/conf.ini"
chmod -R a-w "$inst"
start XDG_DATA_HOME="$t/data"
[ $? -eq 117 ] || fail "the refreshed client did not run"
grep -qx "module 2" "$folder/qzfilemanager.so" || fail "a changed file was not refreshed"
[ -e "$folder/qzold.so" ] && fail "a file the package dropped stayed"
[ -f "$folder/qznew.so" ] || fail "a new file was not copied"
grep -qx "downloaded" "$folder/qzsample.so" || fail "a downloaded module was lost"
grep -qx "user=zhangsan" "$folder/conf.ini" || fail "conf.ini was written over"
ls -a "$folder" | grep -q 'qznew$' && fail "a temporary copy was left behind"

# No XDG_DATA_HOME, or a relative one: ~/.local/share. QZ_APPDIR: that folder.
start
grep -qx "appdir=$t/home/.local/share/qzclient/" "$t/out" || fail "the default folder is wrong"
start XDG_DATA_HOME=relative/data
grep -qx "appdir=$t/home/.local/share/qzclient/" "$t/out" || fail "a relative XDG_DATA_HOME was used"
start QZ_APPDIR="$t/other/"
grep -qx "appdir=$t/other/" "$t/out" || fail "QZ_APPDIR was not used"
[ -f "$t/other/qznew.so" ] || fail "the QZ_APPDIR folder was not made"

# A folder that cannot be made: a clear error, the client not started.
: >"$t/blocked"
start XDG_DATA_HOME="$t/blocked"
code=$?
[ $code -eq 1 ] && grep -q 'qzclient:' "$t/err" && ! grep -q program= "$t/out" ||
  fail "an unusable folder gave $code: $(cat "$t/err")"
exit $failed
