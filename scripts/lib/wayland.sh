# Wayland session for the tests labelled wayland: a headless sway (no XWayland), a D-Bus session bus
# and the accessibility bus. Source this file, call wayland_start, and call wayland_stop whatever
# happened (a trap is the caller's business). Works under `set -euo pipefail` and as root.
#
# sway refuses to run as root, so as root it runs as the unprivileged user holvarn-wayland (made here
# when missing); otherwise as the caller. Everything else (the buses, the tests and their GTK windows)
# runs as the caller: the build tree, ctest and the sanitizer runtimes are the caller's, and neither
# Wayland nor sway's IPC checks who connects, so root reaches the compositor through the sockets in
# sway's runtime directory (mode 0700, owned by the test user), which root may enter.
#
# wayland_start exports XDG_RUNTIME_DIR, WAYLAND_DISPLAY, SWAYSOCK, XDG_SESSION_TYPE=wayland,
# XDG_CURRENT_DESKTOP=sway, GDK_BACKEND=wayland and DBUS_SESSION_BUS_ADDRESS, and unsets DISPLAY. It
# returns non-zero only when sway could not be started; the buses are warnings, as in desktop.sh.

# shellcheck source=desktop.sh
declare -F _desktop_wait >/dev/null || . "$(dirname "${BASH_SOURCE[0]}")/desktop.sh"

WAYLAND_USER=holvarn-wayland
WAYLAND_DIR=""
WAYLAND_PIDS=()

_wayland_log() { echo "wayland: $*" >&2; }

# The user sway runs as, made once per machine when we are root.
_wayland_user() {
  if [ "$(id -u)" -ne 0 ]; then
    id -un
    return 0
  fi
  if ! id -u "$WAYLAND_USER" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      "$WAYLAND_USER" >&2 || return 1
  fi
  echo "$WAYLAND_USER"
}

_wayland_swaysock() { compgen -G "$XDG_RUNTIME_DIR/sway-ipc.*.sock" | head -n 1; }
_wayland_has_swaysock() { [ -n "$(_wayland_swaysock)" ]; }

_wayland_start_sway() {
  local user=$1 pid sock
  cat >"$WAYLAND_DIR/sway.conf" <<'EOF'
xwayland disable
output HEADLESS-1 mode 1920x1200 position 0 0
# Windows keep the size their client asks for, as under a stacking window manager, and their content
# is their whole area.
for_window [app_id=".*"] floating enable
default_border none
default_floating_border none
focus_follows_mouse no
EOF
  mkdir -p "$WAYLAND_DIR/home"
  chown "$user:" "$WAYLAND_DIR/home" "$XDG_RUNTIME_DIR"
  local run=()
  [ "$(id -u)" -ne 0 ] || run=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
  # A clean environment: sway must not find the caller's X or Wayland session.
  (cd / && exec "${run[@]}" env -i PATH=/usr/bin:/bin HOME="$WAYLAND_DIR/home" \
    XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" WLR_BACKENDS=headless WLR_RENDERER=pixman \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 \
    sway -c "$WAYLAND_DIR/sway.conf") >"$WAYLAND_DIR/sway.log" 2>&1 &
  pid=$!
  WAYLAND_PIDS+=("$pid")
  if ! _desktop_wait 15 _wayland_has_swaysock; then
    _wayland_log "sway did not come up (see $WAYLAND_DIR/sway.log)"
    return 1
  fi
  sock=$(_wayland_swaysock)
  export SWAYSOCK=$sock
  export WAYLAND_DISPLAY
  WAYLAND_DISPLAY=$(cd "$XDG_RUNTIME_DIR" && compgen -G 'wayland-[0-9]*' | grep -v '\.lock$' | head -n 1)
  if [ -z "$WAYLAND_DISPLAY" ] || ! _desktop_alive "$pid" || ! _desktop_wait 10 swaymsg -t get_version; then
    _wayland_log "sway does not answer on $SWAYSOCK (see $WAYLAND_DIR/sway.log)"
    return 1
  fi
}

wayland_start() {
  local user
  WAYLAND_DIR=$(mktemp -d /tmp/holvarn-wayland.XXXXXX)
  WAYLAND_PIDS=()
  # sway reads its configuration from here as the test user.
  chmod 755 "$WAYLAND_DIR"
  mkdir -p -m 700 "$WAYLAND_DIR/runtime"
  export XDG_RUNTIME_DIR="$WAYLAND_DIR/runtime"
  unset DISPLAY WAYLAND_DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
  user=$(_wayland_user) || { _wayland_log "cannot make the user $WAYLAND_USER"; return 1; }

  _wayland_start_sway "$user" || return 1
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway GDK_BACKEND=wayland
  _desktop_start_bus "$WAYLAND_DIR" WAYLAND_PIDS || true
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    _desktop_start_a11y "$WAYLAND_DIR" WAYLAND_PIDS || true
  fi
  export NO_AT_BRIDGE=0 GTK_A11Y=atspi
  _wayland_log "up on WAYLAND_DISPLAY=$WAYLAND_DISPLAY, sway as $user (logs in $WAYLAND_DIR)"
}

wayland_stop() {
  _desktop_stop_pids WAYLAND_PIDS
  if [ -n "$WAYLAND_DIR" ] && [ -d "$WAYLAND_DIR" ]; then
    rm -rf "$WAYLAND_DIR"
  fi
  WAYLAND_DIR=""
}
