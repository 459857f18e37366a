#pragma once
// The window's speech commands: dictation (transcribe_audio), the provider it shows
// (speech_provider), the hosted plan's voice (speak_server), the local voice in the sandbox
// (speak_local) and the microphone report (mic_privacy).
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_speech_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
