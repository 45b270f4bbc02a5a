#!/bin/sh
# Compiles the file that keeps the lock rule and the one that breaks it with
# clang's thread-safety analysis: the first must pass, the second must fail
# on both of its faults. Usage: check.sh SOURCE_DIR
src=$1
cxx=$(command -v clang++-16) || { echo "SKIP: clang++-16 is not installed; the lock rules are checked by clang only"; exit 77; }
dir=$src/pkg/threads/lock_rules
flags="-std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I $src"
"$cxx" $flags "$dir/kept.cpp" || { echo "FAIL: the file that keeps the rule was rejected"; exit 1; }
if out=$("$cxx" $flags "$dir/broken.cpp" 2>&1); then
  echo "FAIL: the file that breaks the rule compiled"; exit 1
fi
echo "$out"
echo "$out" | grep -q "writing variable 'count_' requires holding mutex 'mu_'" || { echo "FAIL: unguarded write not reported"; exit 1; }
echo "$out" | grep -q "calling function 'Read' requires holding mutex" || { echo "FAIL: call without the lock not reported"; exit 1; }
echo "both faults rejected"
