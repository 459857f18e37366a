"""A voice service of the tests that speaks the line protocol with real WAV audio from espeak-ng.

A text "raw:<answer>" makes it answer <answer> (with "\\n" read as a line break) instead, so the
tests can send every kind of bad answer; "sleep" makes it wait without answering.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

out = sys.stdout.buffer
out.write(b"READY\n")
out.flush()
for line in sys.stdin.buffer:
    request = json.loads(line)
    text, voice = request["text"], request["voice"]
    if text.startswith("raw:"):
        out.write(text[4:].replace("\\n", "\n").encode("utf-8"))
    elif text == "sleep":
        time.sleep(60)
    else:
        lang = "de" if voice.startswith("de_") else "en"
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "said.wav")
            subprocess.run(["espeak-ng", "-v", lang, "-w", path, text], check=True, capture_output=True)
            with open(path, "rb") as f:
                wav = f.read()
        out.write(b"OK %d\n" % len(wav) + wav)
    out.flush()
