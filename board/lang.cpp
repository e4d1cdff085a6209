#include "board/lang.h"

#include <iconv.h>

#include <map>
#include <string>

#include "board/plv.h"
#include "cgikit/error.h"

namespace {

// Converts with a descriptor opened once per process; results are cached so
// a label used in a loop costs one lookup.
const std::string& convert(const char* charset, std::string_view utf8) {
  // Kept for the whole process (never destroyed, so the descriptors and
  // results stay reachable until exit).
  static auto& cache = *new std::map<std::pair<std::string, std::string>, std::string>;
  // The charset is part of the key, so one text can be cached in both encodings.
  auto key = std::make_pair(std::string(charset), std::string(utf8));
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;

  static auto& descriptors = *new std::map<std::string, iconv_t>;
  // A charset seen for the first time gets a null descriptor here, which marks it as not yet
  // opened.
  iconv_t& cd = descriptors[charset];
  if (cd == nullptr) {
    cd = iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
      hError("Character set conversion to %s is not available.", charset);
  }
  // Two output bytes for each input byte plus 8: the 9 bytes of a three-syllable Korean word get
  // 26 and use 6.
  std::string out(utf8.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(key.second.data());
  size_t inLeft = key.second.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  // Puts the shared descriptor back in its initial state, so nothing carries over from an earlier
  // conversion.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1))
    hError("Label '%s' cannot be written in %s.", key.second.c_str(), charset);
  out.resize(out.size() - outLeft);
  // Map nodes do not move, so references handed out earlier survive later insertions.
  return cache.emplace(std::move(key), std::move(out)).first->second;
}

}  // namespace

Lang boardLang(const BoardConfig& config) {
  if (config.Language == "korean") return Lang::Korean;
  if (config.Language == "japanese") return Lang::Japanese;
  return Lang::English;
}

// The EUC-KR bytes of the Korean texts that the pages of every legacy board
// carry whatever its language: the default header's font names, the article
// page's marks, the compose form's notes and script comments. Taken from
// here, a page in English or Japanese opens no iconv module for EUC-KR,
// whose loading (two libraries) costs about 0.45 ms of a request's processor
// time. The tests hold every entry against iconv's own conversion.
constexpr KnownText kEucKrKnown[] = {
    {"굴림체", "\xB1\xBC\xB8\xB2\xC3\xBC"},
    {"돋움", "\xB5\xB8\xBF\xF2"},
    {"▣", "\xA2\xC3"},
    {"▣ 작성일 :", "\xA2\xC3 \xC0\xDB\xBC\xBA\xC0\xCF :"},
    {"<!-- 새창 띠우기, 스테이터스. -->\n",
     "<!-- \xBB\xF5\xC3\xA2 \xB6\xEC\xBF\xEC\xB1\xE2, "
     "\xBD\xBA\xC5\xD7\xC0\xCC\xC5\xCD\xBD\xBA. -->\n"},
    {"{\t\t// 스테이터스\n", "{\t\t// \xBD\xBA\xC5\xD7\xC0\xCC\xC5\xCD\xBD\xBA\n"},
    {"[답글이 붙으면 이메일로 자동발송]",
     "[\xB4\xE4\xB1\xDB\xC0\xCC \xBA\xD9\xC0\xB8\xB8\xE9 "
     "\xC0\xCC\xB8\xDE\xC0\xCF\xB7\xCE \xC0\xDA\xB5\xBF\xB9\xDF\xBC\xDB]"},
    {"[본인 글 수정/삭제때 꼭 필요!!]",
     "[\xBA\xBB\xC0\xCE \xB1\xDB \xBC\xF6\xC1\xA4/\xBB\xE8\xC1\xA6\xB6\xA7 "
     "\xB2\xC0 \xC7\xCA\xBF\xE4!!]"},
};

std::span<const KnownText> eucKrKnownTexts() { return kEucKrKnown; }

const std::string& eucKr(std::string_view utf8) {
  // Kept as strings for the callers' references, like the converted ones.
  static auto& known = *new std::map<std::string_view, std::string>;
  if (known.empty())
    for (const KnownText& text : kEucKrKnown) known.emplace(text.utf8, text.bytes);
  auto found = known.find(utf8);
  if (found != known.end()) return found->second;
  return convert("EUC-KR", utf8);
}

const std::string& sjis(std::string_view utf8) { return convert("SHIFT_JIS", utf8); }

namespace {

bool _utf8_pages = false;

// The UTF-8 text itself, kept so that callers can hold a reference.
const std::string& asIs(std::string_view utf8) {
  static auto& plain = *new std::map<std::string, std::string, std::less<>>;
  auto found = plain.find(utf8);
  if (found == plain.end()) found = plain.emplace(std::string(utf8), std::string(utf8)).first;
  return found->second;
}

}  // namespace

void setUtf8Pages(bool utf8) { _utf8_pages = utf8; }

bool utf8Pages() { return _utf8_pages; }

const std::string& label(Lang lang, std::string_view english,
                         std::string_view korean, std::string_view japanese) {
  switch (lang) {
    case Lang::Korean: return _utf8_pages ? asIs(korean) : eucKr(korean);
    case Lang::Japanese: return _utf8_pages ? asIs(japanese) : sjis(japanese);
    default: return asIs(english);
  }
}

const std::string& korean(std::string_view utf8) { return _utf8_pages ? asIs(utf8) : eucKr(utf8); }

const std::string& japanese(std::string_view utf8) { return _utf8_pages ? asIs(utf8) : sjis(utf8); }

const std::string& fixedNote(Lang lang, std::string_view english,
                             std::string_view korean, std::string_view japanese) {
  if (!_utf8_pages) return eucKr(korean);
  return label(lang, english, korean, japanese);
}
