// Desktop automation for the holvarn shell. Every function runs on the calling JavaScript thread;
// wrong arguments give the function's neutral result instead of an exception (start excepted).

export interface PreventsActivationChange {
  before: boolean;
  after: boolean;
}

/**
 * Switches whether one of the shell's windows may be activated. handle holds the window's native
 * handle in its first 8 bytes (little-endian; on X11 the window id). null when nothing changed: a
 * wrong argument, a handle of 0 or fewer than 8 bytes, or no such window.
 */
export function setPreventsActivation(handle: Buffer, prevent: boolean): PreventsActivationChange | null;

/**
 * Starts the listen-only input monitor, or replaces its callback when it runs already (then true).
 * Returns whether the monitor can see button presses. The callback is called with no arguments for
 * each press of the configured gesture.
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
/** Ends the monitor; configure again after the next start. */
export function stop(): void;

/** Presses the paste shortcut (Control+V on Linux). */
export function paste(): true;
/** Types text into the application with keyboard focus; false when text is not a string. */
export function typeText(text: string): boolean;

export interface FrontApp {
  name?: string;
  bundleId?: string;
}
/** The frontmost application; an empty object when there is none. */
export function frontApp(): FrontApp;
/** Brings the application with that bundle identifier forward; false when none runs. */
export function activateApp(bundleId: string): boolean;
/** The front window's title of the first application so named that has one; "" otherwise. */
export function frontWindowTitle(appName: string): string;
/** The non-empty titles of all windows of the applications so named, at most 64. */
export function windowTitles(appNames: string[]): string[];

export interface MicCaptureApp {
  pid: number;
  bundle: string;
}
/** The processes capturing audio input; undefined when that cannot be asked. */
export function micCaptureApps(): MicCaptureApp[] | undefined;

/** The address a browser window shows; "" when none is found. */
export function browserUrl(appName: string, bundleId?: string, kind?: string): string;
/** Whether this process may automate the application (on Linux: its bundle identifier is a name owned on the session bus). */
export function canAutomate(bundleId: string): boolean;
/** What has keyboard focus. */
export function focusedField(): 'text' | 'nonText' | 'noFocus' | 'unknown';
/** The selected text of the focused element; null when it cannot be read. */
export function selectedText(): string | null;
/** Presses the copy shortcut (Control+C on Linux). */
export function copy(): true;
/** Whether Shift, Control, Alt (Option) or Super (Command) is held; Caps Lock and Num Lock do not count. */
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
/** A bounded breadth-first dump of a meeting window's accessibility tree; null when nothing was scanned. */
export function axMeetingScan(appNames: string[], options?: MeetingScanOptions): Promise<MeetingScan | null>;

export interface NotificationStatus {
  authorization: string;
  badge: string;
  alert: string;
}
/** Whether the shell may show notifications; "unknown" values when that cannot be told. */
export function notificationStatus(): NotificationStatus;
