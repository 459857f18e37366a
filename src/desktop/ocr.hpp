#pragma once
// Text recognition on the screen: tesseract's word table read into words with desktop boxes, a
// visible text found among them (for clicks and pointing), and the words laid out as short lines
// for the model.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/state.hpp"

namespace velk::desktop {

struct OcrWord {
  std::string text;
  std::string norm;  // match key without spaces, never empty
  std::int32_t left = 0, top = 0, width = 0, height = 0;
};

struct OcrMatch {
  std::string text;
  std::int32_t x = 0, y = 0;
  std::uint32_t ties = 0;  // other places that match equally well
};

// The field as a decimal 32-bit number (0 when it is not one), the scaled form divided by `scale`.
std::int32_t parse_int_at(const std::vector<std::string_view>& fields, std::size_t index);
std::int32_t parse_scaled_int_at(const std::vector<std::string_view>& fields, std::size_t index, std::uint32_t scale);
// Words of level 5 with a confidence of at least 30, boxes divided by the scale.
std::vector<OcrWord> parse_ocr_tsv(std::string_view tsv, std::uint32_t scale);
// The best place of the text (edit distance a quarter of its length above 4 characters).
std::optional<OcrMatch> ocr_find_text(const std::vector<OcrWord>& words, std::string_view wanted);
// "text "<phrase>" x,y" lines, at most `max_lines`.
std::vector<std::string> ocr_text_lines(const std::vector<OcrWord>& words, std::size_t max_lines);

// The recognition script at P percent ("NO_OCR" without tesseract).
std::string ocr_script(std::uint32_t percent);
// "Text recognition is being installed …" in the user's language.
std::string ocr_installing_text();

// Finds a visible text on the screen (scale 2, then 1); it does not click.
std::expected<OcrMatch, std::string> click_text(const DesktopState& desktop, std::string_view text);

}  // namespace velk::desktop
