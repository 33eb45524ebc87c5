// The program's version as the build wrote it into the page; in a browser it is the version shown,
// on the desktop the program answers for itself.
declare const __CORVANE_VERSION__: string;

export const pageVersion: string = __CORVANE_VERSION__;
