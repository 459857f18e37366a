// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../App";
import { configureBridge } from "../api/bridge";
import { closeEvents, setEventSourceFactory, type EventSourceLike } from "../api/events";
import { choosePicture, PICTURE_MAX_MB } from "./Picture";

class Source implements EventSourceLike {
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror = null;
  onopen = null;
  close() {}
}

// A picture of one pixel.
const PIXEL = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const pixelFile = (name = "pixel.png") => new File([Uint8Array.from(atob(PIXEL), (c) => c.charCodeAt(0))], name, { type: "image/png" });

let starts: Record<string, unknown>[];

beforeEach(() => {
  localStorage.clear();
  starts = [];
  setEventSourceFactory(() => new Source());
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      const args = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
      const ok = (v: unknown) => new Response(JSON.stringify(v), { status: 200 });
      switch (name) {
        case "get_settings":
          return ok({ language: "en", ui_theme: "light" });
        case "list_chats":
          return ok([]);
        case "list_projects":
          return ok([{ id: "default", name: "Default", active: true, is_default: true }]);
        case "start_agent_task":
          starts.push(args);
          return ok(null);
        case "save_chat":
          return ok(null);
        default:
          return new Response(JSON.stringify({ error: `Command ${name} is not available yet` }), { status: 422 });
      }
    },
  });
});

afterEach(() => {
  cleanup();
  closeEvents();
});

async function drop(files: File[]) {
  const chat = await screen.findByTestId("chat-view");
  await act(async () => {
    fireEvent.dragOver(chat, { dataTransfer: { types: ["Files"], files, items: [] } });
    fireEvent.drop(chat, { dataTransfer: { types: ["Files"], files, items: [] } });
  });
}

async function send(text: string) {
  const box = (await screen.findByTestId("composer")) as HTMLTextAreaElement;
  fireEvent.change(box, { target: { value: text } });
  await act(async () => {
    fireEvent.keyDown(box, { key: "Enter" });
  });
}

describe("a picture for a chat message", () => {
  it("dropped on the chat waits as a thumbnail, can be taken off, and goes with the message", async () => {
    render(<App />);
    await drop([new File(["notes"], "notes.txt", { type: "text/plain" }), pixelFile()]);
    const thumb = await screen.findByTestId("composer-picture");
    expect(thumb.querySelector("img")?.getAttribute("src")).toBe(`data:image/png;base64,${PIXEL}`);

    // Taken off again, the message goes without it.
    fireEvent.click(screen.getByRole("button", { name: "Remove the picture" }));
    expect(screen.queryByTestId("composer-picture")).toBeNull();
    await send("Just words");
    await waitFor(() => expect(starts).toHaveLength(1));
    expect(starts[0].prompt).toBe("Just words");
    expect("image" in starts[0]).toBe(false);
  });

  it("goes with the message as its image and stays shown with the sent message", async () => {
    render(<App />);
    await drop([pixelFile()]);
    await screen.findByTestId("composer-picture");
    await send("What is in this picture?");
    await waitFor(() => expect(starts).toHaveLength(1));
    expect(starts[0]).toMatchObject({ prompt: "What is in this picture?", image: `data:image/png;base64,${PIXEL}` });
    // The composer is empty again; the sent message shows its picture.
    expect(screen.queryByTestId("composer-picture")).toBeNull();
    expect((await screen.findByTestId("turn-picture")).getAttribute("src")).toBe(`data:image/png;base64,${PIXEL}`);
  });

  it("pasted into the composer waits for the message; a pasted file that is no picture is refused", async () => {
    render(<App />);
    const box = (await screen.findByTestId("composer")) as HTMLTextAreaElement;
    await act(async () => {
      fireEvent.paste(box, { clipboardData: { types: ["Files"], files: [new File(["x"], "a.pdf", { type: "application/pdf" })], items: [] } });
    });
    expect((await screen.findByTestId("composer-picture-problem")).textContent).toBe(
      "“a.pdf” is not a picture. Only a picture (PNG, JPEG, WebP or GIF) can go with a message.",
    );
    expect(screen.queryByTestId("composer-picture")).toBeNull();
    await act(async () => {
      fireEvent.paste(box, { clipboardData: { types: ["Files"], files: [pixelFile("pasted.png")], items: [] } });
    });
    expect(await screen.findByTestId("composer-picture")).toBeTruthy();
    expect(screen.queryByTestId("composer-picture-problem")).toBeNull();
    await send("And this one?");
    await waitFor(() => expect(starts).toHaveLength(1));
    expect(starts[0].image).toBe(`data:image/png;base64,${PIXEL}`);
  });

  it("comes from the picture button beside the composer, with the same checks as a drop", async () => {
    render(<App />);
    // A button with a name, reached with the keyboard like the composer's other buttons.
    const button = await screen.findByRole("button", { name: "Attach a picture" });
    expect(button.tagName).toBe("BUTTON");
    expect(button.tabIndex).toBe(0);
    const chooser = screen.getByTestId("attach-picture-file") as HTMLInputElement;
    let opened = 0;
    chooser.addEventListener("click", () => opened++);
    fireEvent.click(button);
    expect(opened).toBe(1);
    const choose = (file: File) => act(async () => void fireEvent.change(chooser, { target: { files: [file] } }));
    await choose(new File(["x"], "report.pdf", { type: "application/pdf" }));
    expect((await screen.findByTestId("composer-picture-problem")).textContent).toBe(
      "“report.pdf” is not a picture. Only a picture (PNG, JPEG, WebP or GIF) can go with a message.",
    );
    expect(screen.queryByTestId("composer-picture")).toBeNull();
    await choose(pixelFile("chosen.png"));
    expect((await screen.findByTestId("composer-picture")).querySelector("img")?.getAttribute("src")).toBe(`data:image/png;base64,${PIXEL}`);
    expect(screen.queryByTestId("composer-picture-problem")).toBeNull();
    await send("Look at this");
    await waitFor(() => expect(starts).toHaveLength(1));
    expect(starts[0].image).toBe(`data:image/png;base64,${PIXEL}`);
  });

  it("larger than the limit is refused with the limit named", async () => {
    render(<App />);
    const big = pixelFile("big.png");
    Object.defineProperty(big, "size", { value: PICTURE_MAX_MB * 1024 * 1024 + 1 });
    expect(choosePicture([big])).toBe("tooLarge");
    await drop([big]);
    expect((await screen.findByTestId("composer-picture-problem")).textContent).toBe(`The picture is larger than ${PICTURE_MAX_MB} MB.`);
    expect(screen.queryByTestId("composer-picture")).toBeNull();
  });
});
