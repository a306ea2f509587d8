#!/usr/bin/env bash
# The production topology end to end: scripts/topology up, load, failover, down, on a run
# directory of its own. Minutes long: runs only with NPS_LONG_TESTS=1 (exit 77, skipped,
# otherwise). Checks, from what the script prints:
#   - a steady load through HAProxy: only grants and acknowledged answers, no hang;
#   - (a) the rolling restart of the 3 instances: no failed request at the client;
#   - (b) the crash of the primary, and (c) the same through PgBouncer: no hang, every reply one
#     the service specifies, requests succeed again, and no grant or acknowledged answer
#     missing on the new primary;
#   - the default statement mode fails through PgBouncer and the chosen one does not.
set -uo pipefail
if [ "${NPS_LONG_TESTS:-}" != 1 ]; then
  echo "skipped: set NPS_LONG_TESTS=1 to run the topology test"
  exit 77
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
export NPS_TOPOLOGY_DIR
NPS_TOPOLOGY_DIR=$(mktemp -d /tmp/nps-topology-test.XXXXXX)
rmdir "$NPS_TOPOLOGY_DIR"
topology="$root/scripts/topology"
trap '"$topology" down' EXIT
out=$(mktemp)

fail() { echo "FAIL: $*"; exit 1; }
expect() {  # expect PATTERN WHAT
  grep -Eq -- "$1" "$out" || fail "$2 (no line matching: $1)"
}

"$topology" up || fail "up"

"$topology" load 20 | tee "$out" || fail "the steady load had failed requests or missing rows"
expect '^failed=0 outage_s=0$' "steady load: a request failed"
expect '^requests=[0-9]+ hangs=0 ' "steady load: a request hung"
expect 'missing=0 answers=[0-9]+ unfinished=0$' "steady load: a grant or answer is missing"

status=0
"$topology" failover | tee "$out" || status=$?
expect '^rolling: failed=0 outage_s=0; requests=[0-9]+ hangs=0; grants=[1-9][0-9]* missing=0 answers=[0-9]+ unfinished=0$' \
  "(a) rolling restart: a request failed, hung or lost its row"
expect '^rolling_pooled: failed=0 outage_s=0; requests=[0-9]+ hangs=0; grants=[1-9][0-9]* missing=0 ' \
  "(c) rolling restart onto PgBouncer: a request failed"
for phase in crash_direct crash_pooled; do
  expect "^$phase: failed=[0-9]+ outage_s=[0-9.]+; requests=[0-9]+ hangs=0; grants=[1-9][0-9]* missing=0 answers=[0-9]+ unfinished=0\$" \
    "$phase: a request hung, requests never succeeded again, or a grant is missing on the new primary"
  expect "^RESULT $phase: ok\$" "$phase: a reply outside the specified ones"
done
# The default mode's named statements break through transaction pooling; the chosen mode does not.
grep -A3 '^default_query_exec_mode=cache_statement' "$out" | grep -Eq 'erro=[1-9]|db=[1-9]' \
  || fail "cache_statement through PgBouncer showed no failure"
grep -A3 '^default_query_exec_mode=exec' "$out" | grep -Eq '^  pedido: granted=[0-9]+$' \
  || fail "exec through PgBouncer did not grant every request"
[ "$status" -eq 0 ] || fail "failover reported a failed check"
echo "topology test: passed"
