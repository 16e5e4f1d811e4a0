#!/bin/sh
# A stand-in edge worker for client tests, started as
#   fake_worker.sh --data DIR
# It answers one request line at a time from the plan file DIR/plan: each
# request takes the next plan line, and the position is kept in DIR/plan.pos
# so the plan runs on across respawns. A plan line is sent as the reply as it
# stands, unless it is one of:
#   @start CMD   (only as the next line when a worker starts) run CMD first
#   @echo        send the request back as the result
#   @hang        read the request and never answer
#   @exit        read the request and end without answering
#   @last REPLY  send REPLY, then end
#   @eof CMD     (after end of input) run CMD before ending
# With the plan used up, the request itself comes back as the result.
# Every request line is appended to DIR/requests and every pid to DIR/pids.
dir="$2"
plan="$dir/plan"
pos_file="$dir/plan.pos"
echo $$ >> "$dir/pids"

peek() {
  pos=$(cat "$pos_file" 2>/dev/null || echo 0)
  [ -f "$plan" ] && sed -n "$((pos + 1))p" "$plan"
}
advance() {
  pos=$(cat "$pos_file" 2>/dev/null || echo 0)
  # Replaced whole, so a kill never leaves a half-written position.
  echo $((pos + 1)) > "$pos_file.$$" && mv "$pos_file.$$" "$pos_file"
}

step=$(peek)
case "$step" in
  "@start "*) advance; eval "${step#@start }" ;;
esac

while IFS= read -r line; do
  printf '%s\n' "$line" >> "$dir/requests"
  step=$(peek)
  case "$step" in
    "" | "@echo" | "@eof "*)
      [ "$step" = "@echo" ] && advance
      printf '{"ok": true, "result": %s}\n' "$line" ;;
    "@hang") advance; exec sleep 3600 ;;
    "@exit") advance; exit 0 ;;
    "@last "*) advance; printf '%s\n' "${step#@last }"; exit 0 ;;
    *) advance; printf '%s\n' "$step" ;;
  esac
done

step=$(peek)
case "$step" in
  "@eof "*) advance; eval "${step#@eof }" ;;
esac
