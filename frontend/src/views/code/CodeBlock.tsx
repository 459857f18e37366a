// Code and diffs with syntax highlighting.
import { useMemo } from "react";
import { highlight } from "./highlight";

export function CodeBlock({ code, language, testId }: { code: string; language: string; testId?: string }) {
  const html = useMemo(() => highlight(code, language), [code, language]);
  return (
    <pre className={`code-block hljs language-${language}`} data-testid={testId}>
      <code dangerouslySetInnerHTML={{ __html: html }} />
    </pre>
  );
}
