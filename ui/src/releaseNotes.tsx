// Release notes in the update dialog. The Markdown reader is most of the script's size and only this
// dialog needs it, so it is fetched the first time notes are shown instead of before the first frame.
import { useEffect, useState } from "preact/hooks";

type MarkdownModule = typeof import("./markdown");
let loaded: MarkdownModule | null = null;
let loading: Promise<MarkdownModule> | null = null;

export function loadMarkdown(): Promise<MarkdownModule> {
  loading ??= import("./markdown").then((m) => (loaded = m));
  return loading;
}

export function ReleaseNotes({ text }: { text: string }) {
  const [reader, setReader] = useState<MarkdownModule | null>(loaded);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (reader) return;
    let live = true;
    loadMarkdown().then(
      (m) => live && setReader(m),
      () => {
        loading = null;
        if (live) setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  if (reader) return <reader.Markdown class="changelog" text={text} />;
  // Without the reader the notes still show, as the text they are.
  if (failed) return <p class="changelog changelog-plain">{text}</p>;
  return <div class="changelog" aria-busy="true" />;
}
