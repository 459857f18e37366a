"""A stand-in for the speech engine's module in tests: the same two calls, with espeak-ng's voice."""
import os
import subprocess
import tempfile
import wave


class PiperVoice:
    def __init__(self, model):
        self.model = model

    @staticmethod
    def load(model_path):
        with open(model_path, "rb"):
            pass
        return PiperVoice(model_path)

    def synthesize_wav(self, text, wav_file):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "said.wav")
            subprocess.run(["espeak-ng", "-w", path, text], check=True, capture_output=True)
            with wave.open(path, "rb") as spoken:
                wav_file.setnchannels(spoken.getnchannels())
                wav_file.setsampwidth(spoken.getsampwidth())
                wav_file.setframerate(spoken.getframerate())
                wav_file.writeframes(spoken.readframes(spoken.getnframes()))
