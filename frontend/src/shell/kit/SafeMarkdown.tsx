import { memo, useMemo, useRef, type MouseEvent } from "react";
import { Copy } from "lucide-react";
import { isInShell } from "../bridge/ipc";
import { systemCommands } from "../bridge/systemCommands";
import { continueMarkdown, type InlineToken, type MarkdownBlock, type MarkdownParse } from "./markdown";

function openLink(event: MouseEvent<HTMLAnchorElement>, href: string) {
  // Inside the shell a new window would show a remote page in an app window; hand it to the system instead.
  if (!isInShell()) return;
  event.preventDefault();
  systemCommands.openExternalUrl(href).catch(() => undefined);
}

function Inline({ tokens }: { tokens: InlineToken[] }) {
  return (
    <>
      {tokens.map((token, index) => {
        switch (token.kind) {
          case "code":
            return <code key={index}>{token.text}</code>;
          case "strong":
            return <strong key={index}>{token.text}</strong>;
          case "emphasis":
            return <em key={index}>{token.text}</em>;
          case "link":
            return token.href ? (
              <a key={index} href={token.href} target="_blank" rel="noreferrer noopener" onClick={(event) => openLink(event, token.href!)}>
                {token.text}
              </a>
            ) : (
              <span key={index}>{token.text}</span>
            );
          default:
            return <span key={index}>{token.text}</span>;
        }
      })}
    </>
  );
}

function copySource(source: string) {
  if (typeof navigator !== "undefined" && navigator.clipboard?.writeText) navigator.clipboard.writeText(source).catch(() => undefined);
}

// A block keeps its object while the text before it stays: a streamed answer draws its last block only.
const Block = memo(function Block({ block }: { block: MarkdownBlock }) {
  switch (block.kind) {
    case "heading": {
      const Tag = `h${block.level}` as "h1";
      return (
        <Tag>
          <Inline tokens={block.content} />
        </Tag>
      );
    }
    case "paragraph":
      return (
        <p>
          <Inline tokens={block.content} />
        </p>
      );
    case "list": {
      const Tag = block.ordered ? "ol" : "ul";
      return (
        <Tag>
          {block.items.map((item, index) => (
            <li key={index}>
              <Inline tokens={item} />
            </li>
          ))}
        </Tag>
      );
    }
    case "table":
      return (
        <div className="safe-markdown-table" role="region" aria-label="Scrollable message table" tabIndex={0}>
          <table>
            <thead>
              <tr>
                {block.header.map((cell, index) => (
                  <th key={index} scope="col">
                    <Inline tokens={cell} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, rowIndex) => (
                <tr key={rowIndex}>
                  {row.map((cell, index) => (
                    <td key={index}>
                      <Inline tokens={cell} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case "code":
      return (
        <figure className="safe-markdown-code">
          <figcaption>
            <span>{block.language || "code"}</span>
            <button type="button" aria-label="Copy code block" onClick={() => copySource(block.source)}>
              <Copy size={13} aria-hidden="true" /> Copy
            </button>
          </figcaption>
          <pre>
            <code>{block.source}</code>
          </pre>
        </figure>
      );
  }
});

export function SafeMarkdown({ content, className }: { content: string; className?: string }) {
  const parse = useRef<MarkdownParse | null>(null);
  const blocks = useMemo(() => {
    parse.current = continueMarkdown(parse.current, content ?? "");
    return parse.current.blocks;
  }, [content]);
  return (
    <div className={`safe-markdown${className ? ` ${className}` : ""}`}>
      {blocks.map((block) => (
        <Block key={block.id} block={block} />
      ))}
    </div>
  );
}
