// Desktop automation for the holvarn shell. Every function runs on the calling JavaScript thread;
// wrong arguments give the function's neutral result instead of an exception (start excepted).
// The backends are chosen when the plug-in loads: X11 (XTEST, RECORD, EWMH) in an X11 session,
// Wayland ones when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland". There keys go through
// the compositor's virtual-keyboard protocol (wlroots compositors: sway, ...), else through
// xdg-desktop-portal's RemoteDesktop when it is on the session bus (GNOME, KDE), else nowhere; the
// input monitor reads the kernel's input devices (/dev/input, or the folder QUILLET_INPUT_DIR
// names) that the user may read. Each function says where the Wayland session differs.

export interface PreventsActivationChange {
  before: boolean;
  after: boolean;
}

/**
 * Switches whether one of the shell's windows may be activated. handle holds the window's native
 * handle in its first 8 bytes (little-endian; on X11 the window id). null when nothing changed: a
 * wrong argument, a handle of 0 or fewer than 8 bytes, or no such window. In a Wayland session only
 * XWayland windows have the hint: null for a native Wayland window.
 */
export function setPreventsActivation(handle: Buffer, prevent: boolean): PreventsActivationChange | null;

/**
 * Starts the listen-only input monitor, or replaces its callback when it runs already (then true).
 * Returns whether the monitor can see button presses. The callback is called with no arguments for
 * each press of the configured gesture. The process has one monitor: while another worker thread
 * owns it (until that one stops it or ends), start returns false and starts nothing. In a Wayland
 * session, where the compositor shows no client other applications' input, start returns true and
 * the presses come from the input devices the user may read (members of the `input` group), devices
 * plugged in later included; without any, the callback is never called.
 * @throws TypeError "start(callback) requires a function"
 */
export function start(callback: () => void): boolean;

export interface GestureOptions {
  /** 2 for the middle button, 3 back, 4 forward, further buttons upwards; a non-number turns the gesture off. */
  cgButton?: number;
  /** Control (or Command) held. */
  wantMeta?: unknown;
  /** Option (Alt) held. */
  wantAlt?: unknown;
  wantShift?: unknown;
}

/** Sets the gesture; every modifier condition is exact. A non-object turns the gesture off. */
export function configure(options?: GestureOptions): void;
export function pause(): void;
export function resume(): void;
/**
 * Ends the monitor; configure again after the next start. configure, pause, resume and stop in a
 * worker thread that does not own the monitor change only that thread's own settings.
 */
export function stop(): void;

/**
 * Presses the paste shortcut (Control+V on Linux). In a Wayland session through the virtual-keyboard
 * protocol (wlroots compositors), else through the RemoteDesktop portal (GNOME, KDE: the first key
 * of the process asks the user once, which may block the call until the dialog is answered; the
 * portal's restore token, kept in $XDG_STATE_HOME/holvarn/remote-desktop-restore-token, spares
 * later runs the dialog). Without either, or once the user refused, nothing is pressed.
 */
export function paste(): true;
/**
 * Types text into the application with keyboard focus; false when text is not a string, when a
 * character found no keycode, or when the application did not read a batch of borrowed keys in
 * time (the rest is then not typed). In a Wayland session typed through the virtual-keyboard
 * protocol with a keymap made for the text (wlroots compositors), else as keysyms through the
 * RemoteDesktop portal (GNOME, KDE; asked for as paste says); false without either, when the user
 * refused the portal's keyboard, or when the portal ended the session.
 */
export function typeText(text: string): boolean;

export interface FrontApp {
  name?: string;
  bundleId?: string;
}
/**
 * The frontmost application; an empty object when there is none. In a Wayland session on wlroots
 * compositors: the application of the activated foreign-toplevel window, bundleId its app id, name
 * its process name (from sway's IPC; the app id where sway does not tell the process); elsewhere
 * (GNOME, KDE) the application on the accessibility bus whose window is active, named as it names
 * itself there, without a bundleId.
 */
export function frontApp(): FrontApp;
/**
 * Brings the application with that bundle identifier forward; false when none runs. In a Wayland
 * session on wlroots compositors: its newest window is activated through the foreign-toplevel list;
 * false elsewhere (GNOME, KDE), where no client may activate another's window.
 */
export function activateApp(bundleId: string): boolean;
/**
 * The front window's title of the first application so named that has one; "" otherwise. A name
 * matches an application's WM_CLASS instance or class, process or executable name as whole words
 * ("firefox" finds Firefox ESR), or its GTK application id whole. Applications that accessibility does
 * not describe (Tk) give the window manager's titles.
 */
export function frontWindowTitle(appName: string): string;
/**
 * The non-empty titles of all windows of the applications so named (as for frontWindowTitle), at most
 * 64. In a Wayland session the application needs a known process (sway's IPC) for its windows to be
 * read over AT-SPI.
 */
export function windowTitles(appNames: string[]): string[];

export interface MicCaptureApp {
  pid: number;
  bundle: string;
}
/**
 * The processes capturing audio input right now, or undefined when that cannot be asked. On Linux:
 * the clients of the PulseAudio (or PipeWire pulse) server with a recording stream that is not
 * corked, one entry per process id; pid from "application.process.id" (-1 when missing), bundle
 * from "application.id", else "application.process.binary" ("" when missing or 512 bytes or
 * longer). An empty array when nobody records; undefined when no server answers within 0.5 s.
 */
export function micCaptureApps(): MicCaptureApp[] | undefined;

/**
 * The address shown in the front window of a browser, found by bundleId when one of that bundle
 * runs, else by appName (display name, bundle identifier or executable, ignoring case). The first
 * web area's address (AT-SPI "document web": its "DocURL", else "URI" document attribute) within
 * 900 elements; without one, the first single-line text field holding 1 to 2047 bytes with a full
 * stop and no space. kind "chromium" first switches the desktop's accessibility on
 * (org.a11y.Status IsEnabled). "" when nothing is found, for a wrong argument and without an
 * accessibility registry.
 */
export function browserUrl(appName: string, bundleId?: string, kind?: string): string;
/** Whether this process may automate the application (on Linux: its bundle identifier is a name owned on the session bus). */
export function canAutomate(bundleId: string): boolean;
/**
 * What has keyboard focus in the frontmost application (the owner of _NET_ACTIVE_WINDOW; in a Wayland
 * session frontApp's application): "text"
 * for an editable element or one whose role takes text (entries, password entries, text views,
 * combo boxes), "nonText" for anything else, "noFocus" when its active window has no focused
 * element among its first 2000, "unknown" without a front application or its accessible element.
 */
export function focusedField(): 'text' | 'nonText' | 'noFocus' | 'unknown';
/**
 * The first selection of the focused element of the frontmost application, whole, with the text of
 * the links and other objects embedded in it (never U+FFFC); "" when its text has no selection; null when it has no text, nothing has focus, or there is no accessibility
 * registry.
 */
export function selectedText(): string | null;
/** Presses the copy shortcut (Control+C on Linux); in a Wayland session as paste does. */
export function copy(): true;
/**
 * Whether Shift, Control, Alt (Option) or Super (Command) is held; Caps Lock and Num Lock do not
 * count. In a Wayland session, which shows no client the keyboards' state, read from the input
 * devices the user may read (while the monitor runs, the keys it has seen; else the devices' key
 * state); false without any.
 */
export function heldModifiers(): boolean;

export interface MeetingScanOptions {
  titleHint?: string;
  chromium?: boolean;
  maxNodes?: number;
  maxDepth?: number;
  budgetMs?: number;
}
export interface Frame {
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface MeetingScanNode {
  role: string;
  depth: number;
  parent: number;
  subrole?: string;
  title?: string;
  value?: string;
  desc?: string;
  ident?: string;
  frame?: Frame;
}
export interface MeetingScan {
  pid: number;
  appName: string;
  windowTitle: string;
  windowFrame?: Frame;
  nodes: MeetingScanNode[];
  nodeCount: number;
  truncated: boolean;
  ms: number;
}
/**
 * A bounded breadth-first dump of a meeting window's accessibility tree, made on a worker thread;
 * resolves with null when nothing was scanned (a wrong argument, no accessibility registry, no
 * matching application or window) and at once while another scan runs. The window is the largest
 * of the first matching application that has one, or with titleHint the first whose title holds
 * it (ASCII letters compared without case). Defaults and floors: maxNodes 1500 (at least 1),
 * maxDepth 20 (at least 1), budgetMs 400 (at least 50, counted from the start of the scan); an
 * option of another type takes its default. Roles follow the AT-SPI mapping of the README; texts
 * are cut at a UTF-8 character boundary to 80 (role, subrole), 200 (title, desc), 120 (ident) and
 * 300 (value) bytes; frames are relative to the window's top-left corner.
 */
export function axMeetingScan(appNames: string[], options?: MeetingScanOptions): Promise<MeetingScan | null>;

export interface NotificationStatus {
  authorization: string;
  badge: string;
  alert: string;
}
/**
 * Whether the shell may show notifications. On Linux: "authorized", "not-supported", "enabled"
 * when a notification server owning org.freedesktop.Notifications answers on the session bus;
 * "not-determined", "not-supported", "not-supported" when nobody owns the name; all "unknown"
 * without a session bus or when no answer comes within 400 ms.
 */
export function notificationStatus(): NotificationStatus;
