#!/bin/sh
# Each program: --help gives the usage on standard output and 0; an unknown option gives it
# on standard error and 2. Usage: usage_test.sh QZCLI QZSERVER QZSIGN
set -u
qzcli=$1 qzserver=$2 qzsign=$3
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failed=0

# expect STATUS STREAM COMMAND...: COMMAND exits with STATUS, the usage only on STREAM
# (out or err), nothing on the other.
expect() {
  want=$1 stream=$2
  shift 2
  "$@" >"$t/out" 2>"$t/err" </dev/null
  got=$?
  if [ "$stream" = out ]; then usage=$t/out other=$t/err; else usage=$t/err other=$t/out; fi
  if [ "$got" -ne "$want" ] || ! grep -q '^usage:' "$usage" || [ -s "$other" ]; then
    echo "FAIL: $* gave $got (wanted $want, the usage on std$stream)"
    sed 's/^/  out: /' "$t/out"
    sed 's/^/  err: /' "$t/err"
    failed=1
  fi
}

for help in --help -h; do
  expect 0 out "$qzcli" "$help"
  expect 0 out "$qzserver" "$help"
  expect 0 out "$qzsign" "$help"
done
# Asked for among a command line's options: nothing is done (no login, no server started).
expect 0 out "$qzcli" --server 127.0.0.1:1 --div 110000 --user 张三 --help inbox
expect 0 out "$qzserver" work --data "$t/none" --help
expect 0 out "$qzserver" init --data "$t/none" --role work --help
[ -e "$t/none" ] && { echo "FAIL: --help made a data folder"; failed=1; }

expect 2 err "$qzcli" --bogus
expect 2 err "$qzcli" --server 127.0.0.1:1 --div 110000 --user 张三 --bogus inbox
expect 2 err "$qzserver" --bogus
expect 2 err "$qzserver" work --data "$t/none" --bogus
expect 2 err "$qzserver" sync --data "$t/none" --bogus
expect 2 err "$qzsign" --bogus
expect 2 err "$qzsign" -x sign key file
# Wrong usage as before.
expect 2 err "$qzcli"
expect 2 err "$qzserver"
expect 2 err "$qzsign"
expect 2 err "$qzsign" keygen only-one

# A value that reads "--help" stays a value: the password file named so cannot be read.
"$qzcli" --server 127.0.0.1:1 --div 110000 --user 张三 --password-file --help inbox \
  >"$t/out" 2>"$t/err" </dev/null
if [ $? -ne 1 ] || ! grep -q 'password file --help' "$t/err"; then
  echo "FAIL: --password-file --help was not taken as a file name"
  failed=1
fi
exit $failed
