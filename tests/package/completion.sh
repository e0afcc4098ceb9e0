#!/usr/bin/env bash
# Checks ostrelmgr's bash completion the way bash runs it: `complete -p`
# must name the function, which is then called with COMP_WORDS/COMP_CWORD set
# as bash sets them for a line, in a directory of known files.
#   tests/package/completion.sh FILE     the completion file to source
#   tests/package/completion.sh --loader the one the bash-completion package
#                                        finds for ostrelmgr (an installed one)
set -uo pipefail

if [[ ${1:-} == --loader ]]; then
  # what an interactive shell does on the first TAB after "ostrelmgr"
  . /usr/share/bash-completion/bash_completion || exit 1
  _completion_loader ostrelmgr
else
  [[ -r ${1:-} ]] || { echo "usage: $0 FILE | --loader" >&2; exit 2; }
  . "$1"
fi
registered=$(complete -p ostrelmgr 2>/dev/null)
if [[ $registered != *"-F _ostrelmgr "* ]]; then
  echo "completion: 'complete -p ostrelmgr' gives '$registered', not the -F _ostrelmgr function"
  echo "0 passed, 1 failed"
  exit 1
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir -p pics/2024 "two words"
: >alpha.bin
: >alpine.cfg
: >pics/a.jpg

pass=0 fail=0
# expect "WANTED REPLIES" WORD... : the line's words, the last being the one
# under the cursor; the replies are compared sorted, blank-separated.
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _ostrelmgr ostrelmgr "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/^ *//; s/ *$//')
  want=$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ' | sed 's/^ *//; s/ *$//')
  if [[ $got == "$want" ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    printf 'completion of [%s]:\n  want [%s]\n  got  [%s]\n' "$*" "$want" "$got"
  fi
}

# commands, and after the global option
expect "MputArchive" ostrelmgr Mpu
expect "MDownloadArchive MputArchive" ostrelmgr M
expect "help version GetArchiveList DeleteVault DescribeVault CreateVault DeleteArchive ActivateArchive DownloadArchive MDownloadArchive PutArchive MputArchive Sync ETag Backup GetSnapshotList RestoreSnapshot ForgetSnapshot CheckBackup BackupKey" ostrelmgr ""
expect "GetArchiveList GetSnapshotList" ostrelmgr Get
expect "--keep-daily" ostrelmgr ForgetSnapshot --keep-d
expect "--read-data --read-data-subset" ostrelmgr CheckBackup --read
expect "--new-password-file" ostrelmgr BackupKey --new
expect "--config" ostrelmgr --c
expect "MputArchive" ostrelmgr --config alpine.cfg Mpu
expect "MputArchive" ostrelmgr --log-file alpine.cfg --metrics-file m.prom --profile work Mpu
expect "--log-file --log-level" ostrelmgr --log-
expect "MputArchive" ostrelmgr --config = alpine.cfg Mpu
expect "MputArchive" ostrelmgr help Mpu
expect "" ostrelmgr help MputArchive ""
# each command's options, less those already given
expect "--vault --prefix --marker --limit --pattern --format --json" ostrelmgr GetArchiveList -
expect "--dir --dbinterval --dryrun" ostrelmgr MputArchive --vault v --d
expect "--file" ostrelmgr ETag ""
expect "--saveas --shard --speedlimit" ostrelmgr MDownloadArchive --s
expect "--saveas --showurl" ostrelmgr DownloadArchive --s
expect "--showurl" ostrelmgr DownloadArchive --saveas x --s
# the filter rules stay offered once given; a file after --exclude-from
expect "--exclude --exclude-from" ostrelmgr Sync --exclude '*.tmp' --exc
expect "alpha.bin alpine.cfg" ostrelmgr PutArchive --exclude-from al
expect "" ostrelmgr version --
expect "" ostrelmgr Nosuch --
# values: files, directories, nothing for other options
expect "alpha.bin alpine.cfg" ostrelmgr --config al
expect "alpha.bin alpine.cfg" ostrelmgr ETag --file al
expect "alpha.bin alpine.cfg" ostrelmgr ETag -file al
expect "alpha.bin alpine.cfg" ostrelmgr ETag --file = al
expect "alpha.bin alpine.cfg pics two words" ostrelmgr ETag --file =
expect "--file=alpha.bin --file=alpine.cfg" ostrelmgr ETag --file=al
expect "pics/2024 pics/a.jpg" ostrelmgr MDownloadArchive --saveas pics/
expect "pics" ostrelmgr Sync --dir p
expect "pics/2024" ostrelmgr Sync --dir pics/
expect "two words" ostrelmgr PutArchive --dir tw
expect "pics" ostrelmgr PutArchive --dir pics/2024 --trimpath p
expect "" ostrelmgr MputArchive --vault ""
expect "" ostrelmgr MputArchive --showurl ""
expect "" ostrelmgr MputArchive --vault v stray

echo "$pass passed, $fail failed"
((fail == 0))
