/*
 * Converts UTF-8 label text to the bytes the pages use and keeps each result for the life of the
 * process. Legacy encodings go through convert, which caches by charset and text; UTF-8 and
 * English text goes through asIs, which has its own map. The flag set by setUtf8Pages picks
 * between the two at each call, so it must be set before labels are fetched.
 */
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

const std::string& eucKr(std::string_view utf8) { return convert("EUC-KR", utf8); }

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
