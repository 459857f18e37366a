"""VELK's local voice: one voice model kept loaded, one request per line on standard input.

Request: {"text": ..., "voice": ...}. Answer: "OK <n>" and n bytes of a WAV file, or "ERR <reason>".
Voices are downloaded once, only when their digests are pinned in voice-pins.txt beside the voices.
"""
import hashlib
import io
import json
import os
import re
import sys
import urllib.request
import wave

VOICES = sys.argv[1] if len(sys.argv) > 1 else os.path.expanduser("~/.local/share/velk/voice/voices")
PINS = os.path.join(os.path.dirname(VOICES.rstrip("/")), "voice-pins.txt")
CATALOGUE = "https://huggingface.co/rhasspy/piper-voices/resolve/v1.0.0"
out = sys.stdout.buffer
loaded = {"name": None, "voice": None}


class Refused(Exception):
    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind


def plain(value, limit):
    text = value if isinstance(value, str) else ("" if value is None else str(value))
    return " ".join(text.split())[:limit]


def pins():
    table = {}
    try:
        with open(PINS, encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    table[parts[0]] = (parts[1].lower(), parts[2].lower())
    except OSError:
        pass
    return table


def fetch(url, path, digest):
    part = path + ".part"
    sha = hashlib.sha256()
    with urllib.request.urlopen(url, timeout=120) as response, open(part, "wb") as f:
        while True:
            chunk = response.read(1 << 16)
            if not chunk:
                break
            sha.update(chunk)
            f.write(chunk)
    if sha.hexdigest() != digest:
        os.remove(part)
        raise Refused("download", "checksum does not match for " + os.path.basename(path))
    os.replace(part, path)


def ensure_files(name):
    model = os.path.join(VOICES, name + ".onnx")
    config = model + ".json"
    if os.path.isfile(model) and os.path.isfile(config):
        return model
    pinned = pins().get(name)
    if pinned is None:
        raise Refused("download", "voice " + name + " has no pinned digest in this build")
    locale, speaker, quality = name.split("-", 2)
    base = "/".join([CATALOGUE, locale.split("_")[0], locale, speaker, quality, name])
    os.makedirs(VOICES, exist_ok=True)
    fetch(base + ".onnx", model, pinned[0])
    fetch(base + ".onnx.json", config, pinned[1])
    return model


def voice_for(name):
    if loaded["name"] == name:
        return loaded["voice"]
    model = ensure_files(name)
    loaded["name"] = loaded["voice"] = None  # one model in memory at a time
    from piper import PiperVoice

    loaded["voice"] = PiperVoice.load(model)
    loaded["name"] = name
    return loaded["voice"]


def answer(line):
    try:
        request = json.loads(line.decode("utf-8", "replace"))
    except ValueError as e:
        raise Refused("request", str(e))
    if not isinstance(request, dict):
        raise Refused("request", "not an object")
    text = plain(request.get("text"), 2000)
    if not text:
        return b"ERR no text\n"
    name = plain(request.get("voice"), 200)
    if not name or not re.fullmatch(r"[A-Za-z0-9_-]+", name) or name.count("-") < 2:
        raise Refused("voice", "bad voice name")
    try:
        voice = voice_for(name)
        buffer = io.BytesIO()
        with wave.open(buffer, "wb") as wav_file:
            voice.synthesize_wav(text, wav_file)
    except Refused:
        raise
    except Exception as e:  # the engine's own failures
        raise Refused("synthesis", type(e).__name__ + ": " + str(e))
    data = buffer.getvalue()
    return b"OK %d\n" % len(data) + data


def main():
    out.write(b"READY\n")
    out.flush()
    for line in sys.stdin.buffer:
        if not line.strip():
            continue
        try:
            reply = answer(line)
        except Refused as e:
            reply = ("ERR " + plain(e.kind + ": " + str(e), 300) + "\n").encode("utf-8")
        except Exception as e:
            reply = ("ERR " + plain("failure: " + str(e), 300) + "\n").encode("utf-8")
        out.write(reply)
        out.flush()


if __name__ == "__main__":
    main()
