// Answers render as GitHub-flavoured Markdown. Raw HTML in an answer is never rendered (it shows
// as text), links open outside the window, and fenced code is highlighted with highlight.js, the
// same highlighter as the code view.
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import python from "highlight.js/lib/languages/python";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import type { ReactNode } from "react";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";

// The languages agents answer with most; other fences are shown plain (escaped).
for (const [name, lang] of Object.entries({ bash, cpp, css, diff, javascript, json, python, sql, typescript, xml, yaml })) {
  hljs.registerLanguage(name, lang);
}
hljs.registerAliases(["sh", "shell", "zsh"], { languageName: "bash" });
hljs.registerAliases(["js", "jsx"], { languageName: "javascript" });
hljs.registerAliases(["ts", "tsx"], { languageName: "typescript" });
hljs.registerAliases(["html", "svg"], { languageName: "xml" });
hljs.registerAliases(["py"], { languageName: "python" });
hljs.registerAliases(["yml"], { languageName: "yaml" });

function codeText(children: ReactNode): string {
  if (typeof children === "string") return children;
  if (Array.isArray(children)) return children.map(codeText).join("");
  return "";
}

/** Highlighted HTML of a code block; highlight.js escapes the code itself. */
export function highlighted(code: string, lang: string | undefined): string {
  if (lang && hljs.getLanguage(lang)) return hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
  return hljs.highlightAuto(code).value;  // escapes what it cannot colour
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
