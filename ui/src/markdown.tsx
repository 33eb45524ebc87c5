// Release notes: Markdown tokens drawn as Preact nodes. Raw HTML is dropped and links open in the
// system's browser, so nothing from the notes runs in the page.
import type { ComponentChildren } from "preact";
import { Lexer, type Token, type Tokens } from "marked";
import { openExternal } from "./bridge/operations";

const linkable = /^(https?:\/\/|mailto:)/i;

function inline(tokens: Token[] | undefined): ComponentChildren {
  return (tokens ?? []).map((t, i) => node(t, i));
}

function node(t: Token, key: number): ComponentChildren {
  switch (t.type) {
    case "heading": {
      const h = t as Tokens.Heading;
      const level = Math.min(6, Math.max(3, h.depth + 2));
      const Tag = `h${level}` as "h3";
      return <Tag key={key}>{inline(h.tokens)}</Tag>;
    }
    case "paragraph":
      return <p key={key}>{inline((t as Tokens.Paragraph).tokens)}</p>;
    case "list": {
      const l = t as Tokens.List;
      const items = l.items.map((item, i) => <li key={i}>{inline(item.tokens)}</li>);
      return l.ordered ? <ol key={key}>{items}</ol> : <ul key={key}>{items}</ul>;
    }
    case "blockquote":
      return <blockquote key={key}>{inline((t as Tokens.Blockquote).tokens)}</blockquote>;
    case "code":
      return (
        <pre key={key}>
          <code>{(t as Tokens.Code).text}</code>
        </pre>
      );
    case "hr":
      return <hr key={key} />;
    case "strong":
      return <strong key={key}>{inline((t as Tokens.Strong).tokens)}</strong>;
    case "em":
      return <em key={key}>{inline((t as Tokens.Em).tokens)}</em>;
    case "del":
      return <del key={key}>{inline((t as Tokens.Del).tokens)}</del>;
    case "codespan":
      return <code key={key}>{(t as Tokens.Codespan).text}</code>;
    case "br":
      return <br key={key} />;
    case "link": {
      const l = t as Tokens.Link;
      // Only web and mail addresses are followed; any other link is shown as its text.
      const href = l.href.trim();
      if (!linkable.test(href)) return <span key={key}>{inline(l.tokens)}</span>;
      return (
        <a
          key={key}
          href={href}
          rel="external"
          onClick={(e) => {
            e.preventDefault();
            void openExternal(href);
          }}
        >
          {inline(l.tokens)}
        </a>
      );
    }
    case "text": {
      const x = t as Tokens.Text;
      return x.tokens ? inline(x.tokens) : decode(x.text);
    }
    case "escape":
      return (t as Tokens.Escape).text;
    case "space":
    case "html":
    default:
      return null;
  }
}

// marked leaves entities in text; the page shows their characters.
function decode(text: string): string {
  const named: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', "#39": "'" };
  return text.replace(/&(amp|lt|gt|quot|#39);/g, (_, n: string) => named[n] ?? "");
}

export function Markdown(props: { text: string; class?: string }) {
  const tokens = new Lexer({ gfm: true }).lex(props.text);
  return <div class={props.class}>{tokens.map((t, i) => node(t, i))}</div>;
}
