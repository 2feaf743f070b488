// The ES-module entry: node cannot see the names of a plug-in's exports through index.js, so they
// are listed here.
import { createRequire } from 'node:module';

const quillet = createRequire(import.meta.url)('./index.js');

export default quillet;
export const {
  setPreventsActivation, start, configure, pause, resume, stop, paste, typeText, frontApp,
  activateApp, frontWindowTitle, windowTitles, micCaptureApps, browserUrl, canAutomate, focusedField,
  selectedText, copy, heldModifiers, axMeetingScan, notificationStatus,
} = quillet;
