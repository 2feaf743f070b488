# Desktop session for the desktop tests: Xvfb, openbox, a D-Bus session bus, the accessibility bus,
# pulseaudio and dunst. Source this file, call desktop_start, and call desktop_stop whatever happened
# (a trap is the caller's business). Works under `set -euo pipefail` and as root.
#
# desktop_start exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and PULSE_SERVER, and
# returns non-zero only when the X server or the window manager could not be started: the other
# services are needed by later tests, so their failure is a warning.

DESKTOP_DIR=""
DESKTOP_PIDS=()

_desktop_log() { echo "desktop: $*" >&2; }

# _desktop_wait SECONDS COMMAND...: run COMMAND every 0.1 s until it succeeds or time runs out.
_desktop_wait() {
  local limit=$(( $1 * 10 )) i=0
  shift
  while [ "$i" -lt "$limit" ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
    i=$(( i + 1 ))
  done
  return 1
}

_desktop_alive() { kill -0 "$1" 2>/dev/null; }

_desktop_has_wm() {
  xprop -root -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

_desktop_bus_has() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

_desktop_start_x() {
  local fdfile="$DESKTOP_DIR/displayfd" n
  # -displayfd lets the server pick a free display and tells us once it accepts connections.
  Xvfb -displayfd 5 -screen 0 1920x1200x24 -nolisten tcp -noreset \
    5>"$fdfile" >"$DESKTOP_DIR/xvfb.log" 2>&1 &
  DESKTOP_PIDS+=($!)
  local pid=$!
  if ! _desktop_wait 15 grep -q '[0-9]' "$fdfile"; then
    _desktop_log "Xvfb did not come up (see $DESKTOP_DIR/xvfb.log)"
    return 1
  fi
  n=$(tr -dc '0-9' <"$fdfile")
  export DISPLAY=":$n"
  if ! _desktop_alive "$pid" || ! _desktop_wait 10 xdpyinfo; then
    _desktop_log "Xvfb on $DISPLAY does not answer"
    return 1
  fi
}

_desktop_start_wm() {
  openbox --sm-disable >"$DESKTOP_DIR/openbox.log" 2>&1 &
  DESKTOP_PIDS+=($!)
  if ! _desktop_wait 15 _desktop_has_wm; then
    _desktop_log "openbox did not take the screen (see $DESKTOP_DIR/openbox.log)"
    return 1
  fi
}

# _desktop_start_bus LOGDIR PIDS: a session bus, its pid appended to the array named PIDS. The Wayland
# session (wayland.sh) starts its own with the same steps.
_desktop_start_bus() {
  local -n _bus_pids=$2
  local out
  if ! out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>"$1/dbus.log"); then
    _desktop_log "warning: no D-Bus session bus"
    return 1
  fi
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
  _bus_pids+=($(sed -n 2p <<<"$out"))
  if ! _desktop_wait 5 _desktop_bus_has org.freedesktop.DBus; then
    _desktop_log "warning: the D-Bus session bus does not answer"
    return 1
  fi
}

# _desktop_start_a11y LOGDIR PIDS: the accessibility bus on the session bus.
_desktop_start_a11y() {
  local -n _a11y_pids=$2
  local launcher=/usr/libexec/at-spi-bus-launcher
  if [ ! -x "$launcher" ]; then
    _desktop_log "warning: $launcher missing, no accessibility bus"
    return 1
  fi
  "$launcher" --launch-immediately >"$1/at-spi.log" 2>&1 &
  _a11y_pids+=($!)
  if ! _desktop_wait 10 _desktop_bus_has org.a11y.Bus; then
    _desktop_log "warning: the accessibility bus launcher did not register"
    return 1
  fi
  # The registry is activated on the accessibility bus on first use; ask for it now so that the
  # first test does not pay for it.
  local a11y
  a11y=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress 2>/dev/null | tr -d ' ') || true
  if [ -z "$a11y" ] || ! _desktop_wait 10 dbus-send --bus="$a11y" --print-reply \
      --dest=org.a11y.atspi.Registry /org/a11y/atspi/accessible/root \
      org.freedesktop.DBus.Properties.Get string:org.a11y.atspi.Accessible string:Name; then
    _desktop_log "warning: the accessibility registry does not answer"
    return 1
  fi
}

_desktop_start_pulse() {
  # A private configuration: a null sink and source and the native protocol on our runtime
  # directory, so root's missing system setup and any other server on the machine do not matter.
  local conf="$DESKTOP_DIR/pulse.pa"
  cat >"$conf" <<'EOF'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=holvarn_sink
load-module module-null-source source_name=holvarn_source
set-default-sink holvarn_sink
set-default-source holvarn_source
EOF
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  pulseaudio -n -F "$conf" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --disallow-exit --log-target=stderr >"$DESKTOP_DIR/pulse.log" 2>&1 &
  DESKTOP_PIDS+=($!)
  if ! _desktop_wait 10 pactl info; then
    _desktop_log "warning: pulseaudio does not answer (see $DESKTOP_DIR/pulse.log)"
    return 1
  fi
}

_desktop_start_dunst() {
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    _desktop_log "warning: no session bus, so no dunst"
    return 1
  fi
  dunst >"$DESKTOP_DIR/dunst.log" 2>&1 &
  DESKTOP_PIDS+=($!)
  if ! _desktop_wait 10 _desktop_bus_has org.freedesktop.Notifications; then
    _desktop_log "warning: dunst did not take org.freedesktop.Notifications (see $DESKTOP_DIR/dunst.log)"
    return 1
  fi
}

desktop_start() {
  DESKTOP_DIR=$(mktemp -d /tmp/holvarn-desktop.XXXXXX)
  DESKTOP_PIDS=()
  mkdir -p -m 700 "$DESKTOP_DIR/runtime"
  export XDG_RUNTIME_DIR="$DESKTOP_DIR/runtime"
  # Tests must not talk to whatever session the caller had.
  unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS PULSE_SERVER WAYLAND_DISPLAY

  _desktop_start_x || return 1
  _desktop_start_wm || return 1
  _desktop_start_bus "$DESKTOP_DIR" DESKTOP_PIDS || true
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    _desktop_start_a11y "$DESKTOP_DIR" DESKTOP_PIDS || true
  fi
  _desktop_start_pulse || true
  _desktop_start_dunst || true
  export NO_AT_BRIDGE=0 GTK_A11Y=atspi
  _desktop_log "up on DISPLAY=$DISPLAY (logs in $DESKTOP_DIR)"
}

# _desktop_stop_pids PIDS: ends the processes of the array named PIDS and those they started.
_desktop_stop_pids() {
  local -n _stop_pids=$1
  local pid i child
  # Processes started by ours (the accessibility bus's own dbus-daemon and registry) go too.
  for pid in "${_stop_pids[@]}"; do
    for child in $(pgrep -P "$pid" 2>/dev/null || true); do _stop_pids+=("$child"); done
  done
  # Newest first, so that clients go before the servers they talk to.
  for (( i=${#_stop_pids[@]}-1; i>=0; i-- )); do
    pid=${_stop_pids[$i]}
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  for pid in "${_stop_pids[@]}"; do
    [ -n "$pid" ] || continue
    _desktop_wait 3 sh -c "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
  done
  _stop_pids=()
}

desktop_stop() {
  _desktop_stop_pids DESKTOP_PIDS
  if [ -n "$DESKTOP_DIR" ] && [ -d "$DESKTOP_DIR" ]; then
    rm -rf "$DESKTOP_DIR"
  fi
  DESKTOP_DIR=""
}
