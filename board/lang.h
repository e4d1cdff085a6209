// Page labels in the board's language. Labels are written in the sources as
// UTF-8 and emitted in the bytes the board's pages declare: Korean as EUC-KR,
// Japanese as Shift_JIS.
#pragma once

#include <string>
#include <string_view>

struct BoardConfig;

enum class Lang { English, Korean, Japanese };

// conf.Language "korean" or "japanese"; English for any other value.
Lang boardLang(const BoardConfig& config);
// UTF-8 text as EUC-KR bytes (ASCII passes unchanged).
const std::string& eucKr(std::string_view utf8);
// UTF-8 text as Shift_JIS bytes.
const std::string& sjis(std::string_view utf8);
// The label for the language: english as is, korean as EUC-KR bytes,
// japanese as Shift_JIS bytes. The result lives until the process ends.
const std::string& label(Lang lang, std::string_view english,
                         std::string_view korean, std::string_view japanese);
