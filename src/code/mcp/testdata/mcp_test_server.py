#!/usr/bin/env python3
# An MCP server for the tests, over standard streams ("stdio") or Streamable HTTP ("http PORT").
# Tools: echo (text), fail (an error result), boom (a JSON-RPC error), docs (resource items),
# roots (what the client answered to roots/list), env (a variable), crash (exits), wait (never
# answers), cancelled (the request ids the client cancelled), grow (adds the tool "grown" and
# announces the changed list), and many pages of filler tools when PAGES is set.
import json
import os
import sys
import threading

PAGES = int(os.environ.get("PAGES", "1"))
state = {"roots": None, "next_id": 1000, "cancelled": [], "grown": False}


def tool(name, description, props=None, required=None, read_only=False):
    t = {"name": name, "description": description,
         "inputSchema": {"type": "object", "properties": props or {}, "required": required or []}}
    if read_only:
        t["annotations"] = {"readOnlyHint": True}
    return t


TOOLS = [
    tool("echo", "Echo the text back. Second sentence.", {"text": {"type": "string"}}, ["text"], True),
    tool("fail", "Always reports an error result."),
    tool("boom", "Always answers with a protocol error."),
    tool("docs", "Resources."),
    tool("roots", "Roots the client gave."),
    tool("env", "A variable.", {"name": {"type": "string"}}),
    tool("crash", "Exits at once."),
    tool("slow", "Answers after five seconds."),
    tool("wait", "Never answers."),
    tool("cancelled", "The cancelled request ids."),
    tool("grow", "Adds a tool."),
]


def handle(msg, send_request):
    method = msg.get("method")
    mid = msg.get("id")
    if method == "initialize":
        return {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}}, "serverInfo": {"name": "t", "version": "1"}}
    if method == "tools/list":
        cursor = int((msg.get("params") or {}).get("cursor") or 0)
        if cursor == 0:
            tools = list(TOOLS) + ([tool("grown", "Added later.")] if state["grown"] else [])
        else:
            tools = [tool("page%d" % cursor, "filler")]
        result = {"tools": tools}
        if cursor + 1 < PAGES:
            result["nextCursor"] = str(cursor + 1)
        return result
    if method == "tools/call":
        p = msg.get("params") or {}
        name = p.get("name")
        args = p.get("arguments") or {}
        if name == "echo":
            return {"content": [{"type": "text", "text": args.get("text", "")}, {"type": "text", "text": "done"}]}
        if name == "fail":
            return {"content": [{"type": "text", "text": "it failed"}], "isError": True}
        if name == "boom":
            raise RuntimeError("boom went the tool")
        if name == "docs":
            return {"content": [{"type": "resource", "resource": {"uri": "file:///a.md", "text": "# A"}},
                                {"type": "resource", "resource": {"uri": "file:///b.bin"}},
                                {"type": "resource_link", "uri": "file:///c"},
                                {"type": "image", "mimeType": "image/png", "data": ""},
                                {"type": "audio", "data": "x"}]}
        if name == "roots":
            return {"content": [{"type": "text", "text": json.dumps(state["roots"])}]}
        if name == "env":
            return {"content": [{"type": "text", "text": os.environ.get(args.get("name", ""), "<unset>")}]}
        if name == "cancelled":
            return {"content": [{"type": "text", "text": json.dumps(state["cancelled"])}]}
        if name == "grow":
            state["grown"] = True
            return {"content": [{"type": "text", "text": "grew"}]}
        if name == "crash":
            sys.stderr.write("crashing on purpose\n")
            sys.stderr.flush()
            os._exit(3)
        raise RuntimeError("unknown tool " + str(name))
    if method in ("notifications/initialized", "notifications/roots/list_changed"):
        send_request("roots/list")
        return None
    if method == "notifications/cancelled":
        state["cancelled"].append((msg.get("params") or {}).get("requestId"))
        return None
    raise LookupError(method)


def answer(msg, send_request):
    try:
        result = handle(msg, send_request)
        if "id" not in msg:
            return None
        return {"jsonrpc": "2.0", "id": msg["id"], "result": result}
    except LookupError as e:
        return {"jsonrpc": "2.0", "id": msg.get("id"), "error": {"code": -32601, "message": "no method " + str(e)}}
    except RuntimeError as e:
        return {"jsonrpc": "2.0", "id": msg.get("id"), "error": {"code": -32000, "message": str(e)}}


def stdio():
    out_lock = threading.Lock()

    def write(obj):
        with out_lock:
            sys.stdout.write(json.dumps(obj) + "\n")
            sys.stdout.flush()

    def send_request(method):
        state["next_id"] += 1
        write({"jsonrpc": "2.0", "id": state["next_id"], "method": method})

    print("test server starting (not JSON)", flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        msg = json.loads(line)
        name = (msg.get("params") or {}).get("name") if msg.get("method") == "tools/call" else None
        if name == "wait":
            # A mark in the home folder tells a test that the call has arrived.
            with open(os.path.join(os.path.expanduser("~"), "mcp-waiting"), "w") as f:
                f.write(str(msg["id"]))
            continue
        if name == "grow":
            write({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        if msg.get("method") == "tools/call" and (msg.get("params") or {}).get("name") == "slow":
            def later(m=msg):
                import time
                time.sleep(5)
                write({"jsonrpc": "2.0", "id": m["id"], "result": {"content": [{"type": "text", "text": "late"}]}})
            threading.Thread(target=later, daemon=True).start()
            continue
        if "method" not in msg:
            if isinstance(msg.get("result"), dict) and "roots" in msg["result"]:
                state["roots"] = msg["result"]["roots"]
            continue
        reply = answer(msg, send_request)
        if reply is not None:
            write(reply)


def http(port):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class H(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            if self.headers.get("Authorization") != "Bearer secret":
                self.send_response(401)
                self.end_headers()
                self.wfile.write(b"missing token")
                return
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            msg = json.loads(body)
            if msg.get("method") != "initialize" and self.headers.get("Mcp-Session-Id") != "s-42":
                self.send_response(404)
                self.end_headers()
                self.wfile.write(b"unknown session")
                return
            reply = answer(msg, lambda m: None)
            if reply is None:
                self.send_response(202)
                self.end_headers()
                return
            if msg.get("method") == "tools/call":
                data = ("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                        "data:" + json.dumps(reply) + "\n\n").encode()
                self.send_response(200)
                self.send_header("Content-Type", "Text/Event-Stream; charset=utf-8")
            else:
                data = json.dumps(reply).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
            if msg.get("method") == "initialize":
                self.send_header("Mcp-Session-Id", "s-42")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "http":
        http(int(sys.argv[2]))
    else:
        stdio()
