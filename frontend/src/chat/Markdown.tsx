// Answers render as GitHub-flavoured Markdown. Raw HTML in an answer is never rendered (it shows
// as text), links open outside the window, and fenced code is highlighted with highlight.js, the
// same highlighter as the code view.
import hljs from "highlight.js/lib/common";
import type { ReactNode } from "react";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";

function codeText(children: ReactNode): string {
  if (typeof children === "string") return children;
  if (Array.isArray(children)) return children.map(codeText).join("");
  return "";
}

/** Highlighted HTML of a code block; highlight.js escapes the code itself. */
export function highlighted(code: string, lang: string | undefined): string {
  if (lang && hljs.getLanguage(lang)) return hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
  return hljs.highlightAuto(code).value;
}

export function MarkdownText({ text }: { text: string }) {
  return (
    <div className="markdown" data-testid="markdown">
      <Markdown
        remarkPlugins={[remarkGfm]}
        skipHtml
        components={{
          a: ({ href, children }) => (
            <a href={href} target="_blank" rel="noopener noreferrer">
              {children}
            </a>
          ),
          code: ({ className, children }) => {
            const match = /language-([\w+-]+)/.exec(className ?? "");
            const text = codeText(children);
            const block = !!match || text.includes("\n");
            if (!block) return <code>{children}</code>;
            return (
              <code
                className={"hljs" + (match ? " language-" + match[1] : "")}
                dangerouslySetInnerHTML={{ __html: highlighted(text.replace(/\n$/, ""), match?.[1]) }}
              />
            );
          },
        }}
      >
        {text}
      </Markdown>
    </div>
  );
}
