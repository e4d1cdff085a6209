// Page labels in the board's language. Labels are written in the sources as
// UTF-8 and emitted in the bytes the board's pages declare: on legacy boards
// Korean as EUC-KR and Japanese as Shift_JIS, on UTF-8 boards as UTF-8.
#pragma once

#include <span>
#include <string>
#include <string_view>

struct BoardConfig;

enum class Lang { English, Korean, Japanese };

// conf.Language "korean" or "japanese"; English for any other value.
Lang boardLang(const BoardConfig& config);
// UTF-8 text as EUC-KR bytes (ASCII passes unchanged).
const std::string& eucKr(std::string_view utf8);
// A text and its bytes in a legacy charset.
struct KnownText {
  std::string_view utf8, bytes;
};
// The texts eucKr answers from a table of its own, without iconv.
std::span<const KnownText> eucKrKnownTexts();
// UTF-8 text as Shift_JIS bytes.
const std::string& sjis(std::string_view utf8);

// Whether the pages of this request are UTF-8. getConfig sets it from the
// board's character set before anything of the board is written; it is off
// (the legacy encodings) until then.
void setUtf8Pages(bool utf8);
bool utf8Pages();

// The label for the language: english as is; korean and japanese in the
// pages' bytes (EUC-KR and Shift_JIS, or UTF-8 on UTF-8 pages). The result
// lives until the process ends.
const std::string& label(Lang lang, std::string_view english,
                         std::string_view korean, std::string_view japanese);
// Korean text that every board writes whatever its language (font names,
// the mark before labels, comments): EUC-KR bytes, or UTF-8 on UTF-8 pages.
const std::string& korean(std::string_view utf8);
// Japanese text of a Japanese board: Shift_JIS bytes, or UTF-8.
const std::string& japanese(std::string_view utf8);
// A note that legacy boards show in Korean whatever their language (EUC-KR
// bytes); UTF-8 boards show it in their own language.
const std::string& fixedNote(Lang lang, std::string_view english,
                             std::string_view korean, std::string_view japanese);
