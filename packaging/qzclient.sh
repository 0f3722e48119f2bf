#!/bin/sh
# qzclient: starts the client from the user's own program folder.
#
# The client writes into its program folder (conf.ini, downloaded modules, its own updates),
# which nobody may write under the installation. So each user gets a folder of their own,
# $XDG_DATA_HOME/qzclient (or $QZ_APPDIR when set), made from the installed files on first
# start. When the installed files change (a new package version), the files the package
# owns there are refreshed; conf.ini and everything else the client put there stay.
set -eu

self=$(readlink -f "$0")
top=$(dirname "$(dirname "$self")")
template=$top/program

if [ -n "${QZ_APPDIR:-}" ]; then
  folder=${QZ_APPDIR%/}
else
  data=${XDG_DATA_HOME:-}
  # A relative XDG_DATA_HOME is invalid and ignored, as the XDG base directory rules say.
  case $data in /*) ;; *) data=${HOME:?qzclient: HOME is not set}/.local/share ;; esac
  folder=$data/qzclient
fi

fail() {
  echo "qzclient: $*" >&2
  exit 1
}

[ -x "$template/qzclient" ] || fail "the installed program is missing from $template"
umask 077
mkdir -p "$folder" || fail "cannot make $folder"

# What the installation holds now: each file with its size, time and mode.
installed_stamp() {
  (cd "$template" && find . \( -type f -o -type l \) -printf '%P %s %T@ %m\n' | LC_ALL=C sort |
    md5sum | cut -d' ' -f1)
}

refresh() {
  new_list=$folder/.package-files.new
  (cd "$template" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort) >"$new_list" ||
    return 1
  while IFS= read -r f; do
    # conf.ini is the user's from the first start on.
    if [ "$f" = conf.ini ]; then
      [ -e "$folder/conf.ini" ] || cp "$template/conf.ini" "$folder/conf.ini" || return 1
      continue
    fi
    mkdir -p "$folder/$(dirname "$f")" || return 1
    # Written beside the old file and renamed over it: a running copy keeps its file, and
    # an interrupted refresh leaves no half-written file under the real name.
    cp -P --preserve=mode,timestamps "$template/$f" "$folder/$f.qznew" || return 1
    mv -f "$folder/$f.qznew" "$folder/$f" || return 1
  done <"$new_list"
  # What an earlier version installed and this one no longer does goes.
  if [ -f "$folder/.package-files" ]; then
    LC_ALL=C comm -23 "$folder/.package-files" "$new_list" | while IFS= read -r f; do
      [ "$f" = conf.ini ] || rm -f "$folder/$f"
    done
  fi
  mv -f "$new_list" "$folder/.package-files" || return 1
  # Last: until it is written, the next start refreshes again.
  echo "$1" >"$folder/.package-stamp.new" || return 1
  mv -f "$folder/.package-stamp.new" "$folder/.package-stamp"
}

# Two starts at once refresh one after the other.
exec 9>"$folder/.refresh.lock"
flock 9 || fail "cannot lock $folder"
stamp=$(installed_stamp)
if [ "$(cat "$folder/.package-stamp" 2>/dev/null || true)" != "$stamp" ]; then
  refresh "$stamp" || fail "cannot copy the program files into $folder"
fi
exec 9>&-

QZ_APPDIR=$folder/
export QZ_APPDIR
exec "$folder/qzclient" "$@"
