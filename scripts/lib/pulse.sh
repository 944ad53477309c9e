# Starts a private PulseAudio server under the given folder and exports
# PULSE_SERVER for it; KORVANE_PULSE_PID holds its process id.
start_private_pulse() {
  local dir=$1
  mkdir -p "$dir/runtime" "$dir/state"
  chmod 700 "$dir/runtime"
  local socket="$dir/runtime/native"
  XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/state" PULSE_STATE_PATH="$dir/state" \
    pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
      --system=no -n --log-target=stderr --log-level=error \
      -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
      -L "module-null-sink sink_name=korvane_test_default sink_properties=device.description=Test-Default" \
      >"$dir/pulse.log" 2>&1 &
  KORVANE_PULSE_PID=$!
  export PULSE_SERVER="unix:$socket"
  for _ in $(seq 1 100); do [ -S "$socket" ] && break; sleep 0.1; done
  if [ ! -S "$socket" ]; then
    echo "test: PulseAudio did not start:" >&2; cat "$dir/pulse.log" >&2 || true
  else
    echo "test: PulseAudio at $PULSE_SERVER"
  fi
}
