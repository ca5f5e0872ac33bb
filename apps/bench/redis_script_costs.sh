#!/bin/bash
# What one Redis spends running the store's inviter script, beside the Redis
# operations it is made of, on an otherwise idle redis-server of its own
# (Redis's own count: INFO commandstats, µs per EVALSHA). Every call makes a
# new registration, as nearly every one does under load. Run as root from the
# repository root, with the cores to use:
#   taskset -c 9-12 bash apps/bench/redis_script_costs.sh [SOURCE...]
# SOURCE: redis_store.cc files whose inviter scripts to measure side by side
# (default apps/rendezvous/redis_store.cc; `git show REV:apps/rendezvous/
# redis_store.cc > FILE` gives another build's). Redis runs on the first core
# of the affinity set, redis-benchmark (3 connections, 32 pipelined) on the
# others; everything stays on loopback in a network namespace of its own.
set -eu
if [ "${VEQ_FIGURES_IN_NAMESPACE:-}" != 1 ]; then
  exec unshare -n env VEQ_FIGURES_IN_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up
[ $# -gt 0 ] || set -- apps/rendezvous/redis_store.cc
calls=${VEQ_SCRIPT_CALLS:-300000}
cores=$(taskset -pc $$ | sed 's/.*: //')
first=$(echo "$cores" | cut -d, -f1 | cut -d- -f1)
scratch=$(mktemp -d)
port=7788
trap 'redis-cli -p $port shutdown nosave >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
taskset -c "$first" redis-server --port $port --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$scratch" > "$scratch/redis.log" &
for _ in $(seq 100); do
  redis-cli -p $port ping > /dev/null 2>&1 && break
  sleep 0.05
done

# One row: the script in file $2 called with KEYS[1] and ARGV from the rest
# ("__rand_int__" a new number each call).
row() {
  local name=$1 file=$2
  shift 2
  redis-cli -p $port flushall > /dev/null
  local sha
  sha=$(redis-cli -p $port script load "$(cat "$file")")
  redis-cli -p $port config resetstat > /dev/null
  redis-benchmark -p $port -c 3 -P 32 -n "$calls" -r 100000000 -q evalsha "$sha" 1 "$@" \
    > /dev/null
  printf '%-44s %s us per call\n' "$name" "$(redis-cli -p $port info commandstats |
    sed -n 's/^cmdstat_evalsha:.*usec_per_call=\([0-9.]*\).*/\1/p')"
}

printf 'return 1\n' > "$scratch/nothing.lua"
printf "redis.call('GET', KEYS[1])\nredis.call('SET', KEYS[1], ARGV[1])\nreturn 1\n" \
  > "$scratch/getset.lua"
printf "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])\nreturn 1\n" > "$scratch/setpx.lua"
printf "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])\n%s\nreturn 1\n" \
  "redis.call('SET', ARGV[3] .. ARGV[1], ARGV[1], 'PX', ARGV[2])" > "$scratch/twokeys.lua"
row "a script that returns 1" "$scratch/nothing.lua" "k:__rand_int__"
row "GET and SET of one new key" "$scratch/getset.lua" "k:__rand_int__" __rand_int__
row "SET PX of one new key" "$scratch/setpx.lua" "k:__rand_int__" __rand_int__ 30000
row "SET PX of two new keys" "$scratch/twokeys.lua" "k:__rand_int__" __rand_int__ 30000 "r:"

# The inviter's fields as the load generator's registrations carry them.
channel=22222222-2222-2222-2222-222222222222
seed=11111111-1111-1111-1111-111111111111
address=3323068673
value=$(printf '0\n%s\n%s\n%s\n3030\n%s\n\n\n\n\n\n\n\n' "$channel" "$seed" "$address" "$address")
key="veq:k:{1}:$address:$channel-__rand_int__"
for source in "$@"; do
  script="$scratch/inviter.lua"
  python3 -c 'import re, sys
text = open(sys.argv[1]).read()
print(re.search(r"kInviterScript\[\] = R\"\((.*?)\)\";", text, re.S).group(1))' \
    "$source" > "$script"
  # The script's arguments: the value made in Lua (eight arguments) or by the
  # server (five).
  if grep -q "ARGV\[8\]" "$script"; then
    row "inviter script of $source" "$script" "$key" __rand_int__ 30000 "$channel" "$seed" \
      "$address" 3030 "$address" "veq:r:{1}:"
  else
    row "inviter script of $source" "$script" "$key" __rand_int__ 30000 "$value" 3030 \
      "veq:r:{1}:"
  fi
done
