#!/usr/bin/env bash
# The built library exports exactly the 31 functions of exports.txt, the
# public header declares exactly those, and its soname carries major
# version 1.
# Usage: exports_test.sh LIBRARY HEADER EXPORTS_LIST
source "$(dirname "$0")/common.sh"
lib=$1 header=$2 list=$3

expected=$(sort "$list")
[ "$(wc -l <<<"$expected")" -eq 31 ] || fail "the list of exports does not hold 31 names"

# Every defined dynamic symbol but the version-script markers.
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sed 's/@.*//' | sort -u)
if [ "$exported" != "$expected" ]; then
  echo "exported but not expected:"; comm -23 <(echo "$exported") <(echo "$expected")
  echo "expected but not exported:"; comm -13 <(echo "$exported") <(echo "$expected")
  fail "the library's exports differ from the 31 functions"
fi

declared=$(grep -Eo 'QUIBEX_EXPORT [^(]*[ *](Quibex[A-Za-z0-9]+)\(' "$header" |
           grep -Eo 'Quibex[A-Za-z0-9]+\($' | tr -d '(' | sort)
[ "$declared" = "$expected" ] || fail "the header declares other functions than the 31 exported"

soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libQuibex_R5.so.1" ] || fail "soname is '$soname', not libQuibex_R5.so.1"
echo "31 exports, soname $soname"
