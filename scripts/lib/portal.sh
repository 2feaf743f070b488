# The screen cast portal on the Wayland test session (wayland.sh): PipeWire with WirePlumber,
# xdg-desktop-portal-wlr set to pick the headless output without asking, and xdg-desktop-portal,
# all on the session's D-Bus bus and runtime directory. Call portal_start after wayland_start and
# portal_stop before wayland_stop; portal_start returns non-zero when the portal does not answer.

PORTAL_PIDS=()
PORTAL_DIR=""

_portal_log() { echo "portal: $*" >&2; }

_portal_has_node() { pw-cli info 0 >/dev/null 2>&1; }

portal_start() {
  PORTAL_PIDS=()
  PORTAL_DIR="$WAYLAND_DIR/portal"
  mkdir -p "$PORTAL_DIR"
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    _portal_log "no session bus"
    return 1
  fi
  cat >"$PORTAL_DIR/wlr.conf" <<'EOF2'
[screencast]
chooser_type=none
output_name=HEADLESS-1
EOF2
  pipewire >"$PORTAL_DIR/pipewire.log" 2>&1 &
  PORTAL_PIDS+=($!)
  if ! _desktop_wait 10 _portal_has_node; then
    _portal_log "PipeWire did not come up (see $PORTAL_DIR/pipewire.log)"
    return 1
  fi
  wireplumber >"$PORTAL_DIR/wireplumber.log" 2>&1 &
  PORTAL_PIDS+=($!)
  /usr/libexec/xdg-desktop-portal-wlr -c "$PORTAL_DIR/wlr.conf" >"$PORTAL_DIR/wlr.log" 2>&1 &
  PORTAL_PIDS+=($!)
  if ! _desktop_wait 10 _desktop_bus_has org.freedesktop.impl.portal.desktop.wlr; then
    _portal_log "xdg-desktop-portal-wlr did not register (see $PORTAL_DIR/wlr.log)"
    return 1
  fi
  /usr/libexec/xdg-desktop-portal -r >"$PORTAL_DIR/portal.log" 2>&1 &
  PORTAL_PIDS+=($!)
  if ! _desktop_wait 10 _desktop_bus_has org.freedesktop.portal.Desktop; then
    _portal_log "xdg-desktop-portal did not register (see $PORTAL_DIR/portal.log)"
    return 1
  fi
  # A private state folder: the tests' restore tokens are not the user's.
  export XDG_STATE_HOME="$PORTAL_DIR/state"
  _portal_log "up (logs in $PORTAL_DIR)"
}

portal_stop() {
  _desktop_stop_pids PORTAL_PIDS
  PORTAL_DIR=""
}
