# shellcheck shell=bash
# Helpers of the site demo (sourced by tools/demo/site.sh): the processes of
# the site, waiting for what they print, talking to the simulators and the
# database, and the narration.

# ---- processes ---------------------------------------------------------

PIDS=()    # every process the demo started, in order
NAMES=()

# started NAME PID: remembers a process for the shutdown.
started() { NAMES+=("$1"); PIDS+=("$2"); }

# stop_all: SIGTERM to every process started, newest first, then waits for
# each (SIGKILL after 5 s).
stop_all() {
  local i pid n
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[$i]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null || true
    for ((n = 0; n < 100; n++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; fi
    wait "$pid" 2>/dev/null || true
  done
}

# ---- watching output ---------------------------------------------------

declare -A MARK   # file -> its size when the current step began

mark() {
  local f
  for f in "$@"; do MARK[$f]=$(stat -c %s "$f" 2>/dev/null || echo 0); done
}

# since FILE: what FILE got since its mark.
since() { tail -c +$((${MARK[$1]:-0} + 1)) "$1" 2>/dev/null || true; }

now_ms() { date +%s%3N; }

TIMED_OUT=0  # waits that timed out: the demo then ends with status 1

# wait_for FILE PATTERN [COUNT] [SECONDS]: until COUNT lines written since
# the mark match the extended regular expression PATTERN.
wait_for() {
  local f=$1 pattern=$2 count=${3:-1} limit=${4:-15} end c
  end=$(($(now_ms) + limit * 1000))
  while :; do
    c=$(since "$f" | grep -a -c -E -- "$pattern" || true)
    [ "$c" -ge "$count" ] && return 0
    if [ "$(now_ms)" -ge "$end" ]; then
      note "(did not see \"$pattern\" x$count in $(basename "$f") within ${limit}s)"
      TIMED_OUT=$((TIMED_OUT + 1))
      return 1
    fi
    sleep 0.05
  done
}

# wait_until SECONDS COMMAND...: until COMMAND succeeds.
wait_until() {
  local limit=$1 end
  shift
  end=$(($(now_ms) + limit * 1000))
  until "$@"; do
    if [ "$(now_ms)" -ge "$end" ]; then
      note "(\"$*\" did not hold within ${limit}s)"
      TIMED_OUT=$((TIMED_OUT + 1))
      return 1
    fi
    sleep 0.05
  done
}

# ---- the simulators and the database -------------------------------------

# pbx COMMAND [LINE...]: one control command to the PBX simulator (the extra
# lines follow it, as "event" needs); prints its answer without "ok".
pbx() {
  local cmd=$1 line
  shift
  {
    printf '%s\n' "$cmd"
    if [ "$#" -gt 0 ]; then printf '%s\n' "$@" ''; fi
  } >&"$PBX_FD"
  while IFS= read -r -t 20 -u "$PBX_FD" line; do
    [ "$line" = ok ] && return 0
    case "$line" in error:*) echo "$line" >&2; return 1 ;; esac
    printf '%s\n' "$line"
  done
  echo "pbx: no answer to $cmd" >&2
  return 1
}

# event NAME:VALUE...: one AMI event from the PBX simulator to every session.
event() { pbx event "$@" >/dev/null; }

# stc LINE: one command typed on the STC simulator's console.
stc() { printf '%s\n' "$1" >&"$STC_FD"; }

sql() { bash "$SRC/scripts/mariadb-test-server.sh" sql "$WORK/db" "$1"; }

snapshot() { sql "SELECT exten, patype, special, status FROM t_extension ORDER BY exten" >"$1"; }

# ---- narration -------------------------------------------------------------

BOLD=$'\033[1m' DIM=$'\033[2m' OFF=$'\033[0m'
if [ ! -t 1 ]; then BOLD='' DIM='' OFF=''; fi
STEP=0

step() {
  STEP=$((STEP + 1))
  printf '\n%s== %d. %s %s%s\n' "$BOLD" "$STEP" "$1" \
    "$(printf '=%.0s' $(seq 1 $((66 - ${#1}))))" "$OFF"
  if [ -n "${2:-}" ]; then printf '%s\n' "$2" | fold -s -w 76 | sed "s/^/  $DIM/; s/\$/$OFF/"; fi
  return 0
}

# line WHO TEXT: one aligned line; WHO is left empty for continuations.
line() { printf '  %-16s %s\n' "$1" "$2"; }
note() { printf '  %s%s%s\n' "$DIM" "$*" "$OFF"; }

# Lines cut to `width` characters.
shorten() { awk -v w="$1" '{ if (length($0) > w) $0 = substr($0, 1, w - 3) "..."; print }'; }

# Up to `max` lines, then how many more there were.
cap() {
  awk -v max="${1:-8}" 'NR <= max { print } END { if (NR > max) printf "... %d more\n", NR - max }'
}

# stc_lines: what the STC simulator sent and received since the mark,
# heartbeats left out.
stc_lines() {
  since "$WORK/stc.out" | grep -a -E '^(sent|recv|warn)' | grep -a -v 'recv heartbeat' |
    while IFS= read -r l; do
      case "$l" in
        sent*) line "STC sends" "${l#sent }" ;;
        recv\ alarm-status*)
          # The frame carries the number's third and fourth digits.
          line "STC receives" "$(sed -E 's/^recv alarm-status digits=([0-9]+) status=([a-z]+) code=([0-9]+)/alarm status of ..\1: \2 (code \3)/' <<<"$l")"
          ;;
        *) line "STC" "$l" ;;
      esac
    done | split_bytes
}

# Puts the bytes= part of a frame line on a line of its own.
split_bytes() {
  awk '{
    i = index($0, " bytes=")
    if (i == 0) { print; next }
    print substr($0, 1, i - 1)
    printf "  %-16s %s\n", "", "frame " substr($0, i + 7)
  }'
}

# pbx_actions: the actions the PBX simulator received since the mark, one
# per line, without their ActionID.
pbx_actions() {
  since "$WORK/actions.log" | awk 'BEGIN { RS = ""; FS = "\n" }
    {
      name = ""; rest = ""
      for (i = 1; i <= NF; i++) {
        split($i, kv, ":"); key = kv[1]; value = substr($i, length(key) + 2)
        sub(/^ /, "", value)
        if (tolower(key) == "action") name = value
        else if (tolower(key) != "actionid") rest = rest " " key "=" value
      }
      printf "%s%s\n", name, rest
    }' | while IFS= read -r a; do line "PBX receives" "$a"; done
}

# logs FILE WHO: the log lines since the mark as "level message".
logs() {
  since "$1" | sed -n -E 's/^.*level=([a-z]+) msg=("(([^"\\]|\\.)*)"|([^ ]*)).*$/\1 \3\5/p' |
    sed -e 's/\\\(["\\]\)/\1/g' | shorten 110 | cap "${3:-6}" |
    while IFS= read -r l; do line "$2" "$l"; done
}

# console_lines: what bridgewatch's console peer got since the mark.
console_lines() {
  since "$WORK/console.out" | grep -a -E '^(recv line|sent|warn)' | sed 's/ bytes=[0-9A-F]*$//' |
    while IFS= read -r l; do line "console peer" "$l"; done
}

# table_changes OLD NEW: the rows that changed, grouped by the change.
table_changes() {
  awk -F'\t' '
    function show(v) { return v == "" ? "\"\"" : v }
    NR == FNR { old[$1] = $0; next }
    {
      split(old[$1], o, "\t"); change = ""
      if (o[2] != $2) change = change sprintf(", patype %s -> %s", show(o[2]), show($2))
      if (o[3] != $3) change = change sprintf(", special %s -> %s", o[3], $3)
      if (o[4] != $4) change = change sprintf(", status %s -> %s", show(o[4]), show($4))
      if (change == "") next
      change = substr(change, 3)
      if (!(change in rows)) order[++n] = change
      rows[change] = rows[change] (rows[change] == "" ? "" : " ") $1
    }
    END {
      for (i = 1; i <= n; i++) printf "%s: %s\n", rows[order[i]], order[i]
    }' "$1" "$2" | while IFS= read -r l; do line "t_extension" "$l"; done
}
