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
  auto key = std::make_pair(std::string(charset), std::string(utf8));
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;

  static auto& descriptors = *new std::map<std::string, iconv_t>;
  iconv_t& cd = descriptors[charset];
  if (cd == nullptr) {
    cd = iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
      hError("Character set conversion to %s is not available.", charset);
  }
  std::string out(utf8.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(key.second.data());
  size_t inLeft = key.second.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1))
    hError("Label '%s' cannot be written in %s.", key.second.c_str(), charset);
  out.resize(out.size() - outLeft);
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

const std::string& label(Lang lang, std::string_view english,
                         std::string_view korean, std::string_view japanese) {
  switch (lang) {
    case Lang::Korean: return eucKr(korean);
    case Lang::Japanese: return sjis(japanese);
    default: {
      static auto& plain = *new std::map<std::string, std::string, std::less<>>;
      auto found = plain.find(english);
      if (found == plain.end()) found = plain.emplace(std::string(english), std::string(english)).first;
      return found->second;
    }
  }
}
