// Local files the page may show (icons and the like) come through the asset scheme, whose scope the
// native side checks.
export function convertFileSrc(path: string): string {
  return "corvane-asset://localhost" + encodeURI(path).replace(/[?#]/g, encodeURIComponent);
}
