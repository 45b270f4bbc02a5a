# shellcheck shell=bash
# Sourced by the scripts that make a fresh Debian root (scripts/in-fresh-debian.sh,
# the package's container test): where this machine's apt finds Debian.

# The archive apt uses here for SUITE: the first source (one-line or deb822
# form) that offers it.
host_source() {
  local suite=$1 f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" { sub(/\[[^]]*\] */, ""); if ($3 == s) { print $2; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { if (ok && uri != "") { print uri; exit } ok = 0; uri = ""; next }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == s) ok = 1 }
      tolower($1) == "enabled:" && tolower($2) == "no" { ok = 0; uri = "" }
      END { if (ok && uri != "") print uri }' "$f"
  done
}
