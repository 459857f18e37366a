#pragma once
// Real speech for tests: espeak-ng (a Debian package of the set-up) says a sentence into a WAV
// file, and a small reader splits multipart bodies into their parts. Test code only.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velk::testkit {

// The WAV bytes of `sentence` spoken by espeak-ng in `voice`, or why it could not run.
std::expected<std::string, std::string> spoken_wav(std::string_view sentence, std::string_view voice = "en");

// Whether bytes are a RIFF/WAVE file with a "data" chunk holding at least `min_samples` bytes.
bool looks_like_wav(std::string_view bytes, std::size_t min_data = 1000);

struct FormPart {
  std::string name;
  std::string filename;      // empty for a text part
  std::string content_type;  // empty when the part names none
  std::string body;
};
// The parts of a multipart/form-data body, in order; the boundary comes from the content type.
std::vector<FormPart> form_parts(std::string_view content_type, std::string_view body);

}  // namespace velk::testkit
