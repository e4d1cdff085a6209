// The page style of the request and the helpers where modern pages differ.
#include "cgikit/page_style.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

#include "cgikit/escape.h"

namespace {

// Set once per request by the program's entry (reset with nullopt).
std::optional<ModernFrame> _modern;
// sharpImage's answers of this request, by path (cleared with the frame).
std::map<std::string, std::string, std::less<>> _sharp;

// Stands in for the frame on classic pages, so that modernFrame() can return a reference that
// stays valid.
const ModernFrame kNoFrame;

// Writes by length and not as a format, so a "%" in the text stays an ordinary character.
void put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The visible words of a label: tags and entities dropped, blanks joined.
std::string plainWords(std::string_view html) {
  std::string out;
  // `blank` is a pending space, written only when another visible character follows. Runs
  // therefore shrink to one space and blanks at the end vanish: " <b>Your  name</b>&nbsp;" gives
  // "Your name".
  bool inTag = false, blank = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    // Everything up to the next ">" is dropped; a tag that is never closed drops the rest of the
    // label.
    if (inTag) {
      if (c == '>') inTag = false;
      continue;
    }
    if (c == '<') {
      inTag = true;
      continue;
    }
    if (c == '&') {
      std::size_t end = html.find(';', i);
      // Only a ";" at most 8 characters after the "&" makes an entity; otherwise the "&" is kept
      // as visible text.
      if (end != std::string_view::npos && end - i <= 8) {
        std::string_view entity = html.substr(i, end - i + 1);
        i = end;
        // The replaced character falls through to the blank handling below, so &nbsp; joins a run
        // of spaces like any other blank.
        if (entity == "&nbsp;") c = ' ';
        else if (entity == "&copy;") { out += "(C)"; blank = false; continue; }
        else continue;
      }
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Names must be in lower case, because parseColor lowers its input before comparing. `rgb` packs
// red in bits 16-23, green in 8-15 and blue in 0-7.
struct NamedColor {
  const char* name;
  int rgb;
};
// The colour names boards use most; others are treated as unknown.
constexpr NamedColor kColors[] = {
    {"black", 0x000000}, {"white", 0xffffff}, {"red", 0xff0000}, {"green", 0x008000},
    {"blue", 0x0000ff}, {"yellow", 0xffff00}, {"gray", 0x808080}, {"grey", 0x808080},
    {"silver", 0xc0c0c0}, {"maroon", 0x800000}, {"purple", 0x800080}, {"fuchsia", 0xff00ff},
    {"lime", 0x00ff00}, {"olive", 0x808000}, {"navy", 0x000080}, {"teal", 0x008080},
    {"aqua", 0x00ffff}, {"cyan", 0x00ffff}, {"magenta", 0xff00ff}, {"orange", 0xffa500},
    {"pink", 0xffc0cb}, {"brown", 0xa52a2a}, {"darkblue", 0x00008b}, {"darkred", 0x8b0000},
    {"darkgreen", 0x006400}, {"darkgray", 0xa9a9a9}, {"darkgrey", 0xa9a9a9},
    {"lightgray", 0xd3d3d3}, {"lightgrey", 0xd3d3d3}, {"lightblue", 0xadd8e6},
    {"lightgreen", 0x90ee90}, {"lightyellow", 0xffffe0}, {"ivory", 0xfffff0},
    {"beige", 0xf5f5dc}, {"gold", 0xffd700}, {"khaki", 0xf0e68c}, {"skyblue", 0x87ceeb},
    {"steelblue", 0x4682b4}, {"royalblue", 0x4169e1}, {"orchid", 0xda70d6},
    {"violet", 0xee82ee}, {"indigo", 0x4b0082}, {"coral", 0xff7f50}, {"tomato", 0xff6347},
    {"salmon", 0xfa8072}, {"crimson", 0xdc143c}, {"tan", 0xd2b48c}, {"wheat", 0xf5deb3},
    {"whitesmoke", 0xf5f5f5}, {"gainsboro", 0xdcdcdc}, {"lavender", 0xe6e6fa},
    {"aliceblue", 0xf0f8ff}, {"honeydew", 0xf0fff0}, {"mintcream", 0xf5fffa},
    {"snow", 0xfffafa}, {"linen", 0xfaf0e6}, {"seashell", 0xfff5ee}, {"dimgray", 0x696969},
    {"dimgrey", 0x696969}, {"slategray", 0x708090}, {"darkslategray", 0x2f4f4f},
    {"midnightblue", 0x191970}, {"forestgreen", 0x228b22}, {"seagreen", 0x2e8b57},
    {"chocolate", 0xd2691e}, {"firebrick", 0xb22222}, {"darkorange", 0xff8c00},
};

// Returns -1 for anything but a hex digit, which parseColor takes as "not a colour".
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns an sRGB channel of 0 to 255 into linear light from 0 to 1, as WCAG's contrast formula
// needs. The straight part of the curve covers values up to 10 (10/255 is about 0.039), the power
// part the rest.
double channel(int v) {
  double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white 1.
double luminance(const Rgb& c) {
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

}  // namespace

void setModernPages(const std::optional<ModernFrame>& frame) {
  _modern = frame;
  // Remembered answers depend on the old frame's realBase and on the files present then, so they
  // must not outlive it. References obtained from modernFrame() should not be kept across this
  // call either.
  _sharp.clear();
}

bool modernPages() { return _modern.has_value(); }

const ModernFrame& modernFrame() { return _modern ? *_modern : kNoFrame; }

void modernHead(const std::string& headExtra, bool noindex) {
  if (!_modern) return;
  const ModernFrame& f = *_modern;
  std::printf("<!DOCTYPE html>\n<html lang=\"%s\">\n<head>\n", hAttr(f.lang).c_str());
  if (!f.charset.empty()) std::printf("<meta charset=\"%s\">\n", hAttr(f.charset).c_str());
  std::fputs("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n", stdout);
  std::printf("<title>%s</title>\n", hText(f.title).c_str());
  if (!f.description.empty())
    std::printf("<meta name=\"description\" content=\"%s\">\n", hAttr(f.description).c_str());
  if (f.noindex || noindex) std::fputs("<meta name=\"robots\" content=\"noindex\">\n", stdout);
  const std::string base = hAttr(f.htmlBase);
  std::printf("<link rel=\"icon\" href=\"%s/icon/favicon.svg\" type=\"image/svg+xml\">\n", base.c_str());
  std::printf("<link rel=\"stylesheet\" href=\"%s/message/palaver.css\">\n", base.c_str());
  // rootStyle goes out unescaped, as does headExtra below: both must be ready for their place in
  // the page.
  if (!f.rootStyle.empty()) std::printf("<style>:root{%s}</style>\n", f.rootStyle.c_str());
  put(headExtra);
  std::fputs("</head>\n<body class=\"plv\">\n", stdout);
}

void modernTail() {
  if (_modern) std::fputs("</body>\n</html>\n", stdout);
}

// The trailing blank separates it from the attribute that follows; newWindowButton puts "style="
// directly after it.
const char* blurOnFocus() { return _modern ? "" : "onfocus='this.blur()' "; }

// Tags are removed before escaping; the other way round they would be escaped and read out as
// text. The leading blank lets the result follow a tag name or another attribute directly.
std::string fieldLabel(std::string_view labelHtml) {
  if (!_modern) return "";
  return " aria-label='" + hAttr(plainWords(labelHtml)) + "'";
}

std::string fieldId(std::string_view id) {
  if (!_modern) return "";
  return " id='" + hAttr(id) + "'";
}

std::string labelFor(std::string_view id) {
  if (!_modern) return "";
  return "<label for='" + hAttr(id) + "'>";
}

const char* labelEnd() { return _modern ? "</label>" : ""; }

std::string styleClass(std::string_view name) {
  if (!_modern) return "";
  return " class='" + hAttr(name) + "'";
}

// The scope attribute is part of this string, so the end tag needs its own helper: an end tag
// takes no attributes.
const char* headerCell() { return _modern ? "th scope=col" : "td"; }

const char* headerCellEnd() { return _modern ? "th" : "td"; }

std::string imageAlt(std::string_view words) {
  if (!_modern) return "";
  return " alt='" + hAttr(words) + "'";
}

std::string statusOnHover(std::string_view text) {
  if (_modern) return "";
  return "onMouseOver=\"window.status=('" + hJsAttr(text) + "'); return true;\"";
}

std::string sharpImage(std::string_view path) {
  constexpr std::string_view kGif = ".gif";
  // The size test comes first: it keeps the subtraction from wrapping below zero on short paths
  // and leaves a bare ".gif" as it is. The ending is matched in lower case only.
  if (!_modern || path.size() <= kGif.size() || path.substr(path.size() - kGif.size()) != kGif)
    return std::string(path);
  if (auto known = _sharp.find(path); known != _sharp.end()) return known->second;
  std::string svg(path.substr(0, path.size() - kGif.size()));
  svg += ".svg";
  struct stat st;
  const std::string file = _modern->realBase + "/" + svg;
  // Only a regular file counts, so a directory named like the drawing leaves the GIF in place.
  std::string shown = stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? svg : std::string(path);
  // Misses are remembered too, so a path repeated on every row of a list costs one stat() per
  // request.
  _sharp.emplace(std::string(path), shown);
  return shown;
}

void tableCaption(std::string_view text) {
  if (_modern) std::printf("<caption>%s</caption>\n", hText(text).c_str());
}

const char* currentPage() { return _modern ? " aria-current='page'" : ""; }

std::string homeLink() {
  const ModernFrame& f = modernFrame();
  return f.homeUrl.empty() ? f.htmlBase + "/" : f.homeUrl;
}

std::string settingLink(std::string_view url) {
  if (!_modern) return std::string(url);
  // As a browser reads the scheme: leading spaces and control characters
  // skipped, tabs and line breaks anywhere dropped, any case.
  std::string scheme;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Applies only until the first character is kept; a later space stays, so "java script:" does
    // not match.
    if (scheme.empty() && static_cast<unsigned char>(c) <= ' ') continue;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // 11 is the length of "javascript:", so the comparison below tests a prefix. For example, a
    // tab followed by "JavaScript:x" is collected as "javascript:" and stops there.
    if (scheme.size() == 11) break;
  }
  // The cleaned copy serves only for the comparison; other URLs are returned exactly as given.
  return scheme == "javascript:" ? homeLink() : std::string(url);
}

std::string newWindowButton(std::string_view label, std::string_view classicOnclick,
                            std::string_view url, std::string_view classicStyle) {
  if (_modern)
    return "<a class='plv-button' href='" + hAttr(url) +
           "' target='_blank' rel='noopener noreferrer'>" + hText(label) + "</a>";
  return "<form><input type='button' value='" + std::string(label) + "' onclick=\"" +
         std::string(classicOnclick) + "\" " + blurOnFocus() + "style='" +
         std::string(classicStyle) + "'></form>";
}

// Does not look at the page style: callers must ask modernPages() first, or a classic page
// changes.
std::string linkButton(std::string_view label, std::string_view url) {
  return "<a class='plv-button' href='" + hAttr(url) + "'>" + hText(label) + "</a>";
}

const char* closesPopup() { return _modern ? "" : " onclick='term()'"; }

std::optional<Rgb> parseColor(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (text.front() == '#') {
    text.remove_prefix(1);
    int d[6];
    // Must precede the loop, since `d` has room for six digits only.
    if (text.size() != 3 && text.size() != 6) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i)
      if ((d[i] = hexDigit(text[i])) < 0) return std::nullopt;
    // Times 17 doubles a digit: in "#f80", f gives 255 and 8 gives 136 (0x88).
    if (text.size() == 3) return Rgb{d[0] * 17, d[1] * 17, d[2] * 17};
    return Rgb{d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]};
  }
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const NamedColor& named : kColors)
    if (lower == named.name)
      return Rgb{(named.rgb >> 16) & 0xff, (named.rgb >> 8) & 0xff, named.rgb & 0xff};
  return std::nullopt;
}

std::string cssColor(const Rgb& rgb) {
  // Seven characters and the NUL; the masks below keep each channel at two digits, so it fits.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", rgb.r & 0xff, rgb.g & 0xff, rgb.b & 0xff);
  return buf;
}

double contrastRatio(const Rgb& a, const Rgb& b) {
  double la = luminance(a), lb = luminance(b);
  // The lighter colour goes on top, so the order of the arguments does not matter. Black and white
  // give 1.05 / 0.05 = 21.
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

Rgb readableOn(std::string_view text, std::string_view background) {
  const Rgb bg = parseColor(background).value_or(Rgb{255, 255, 255});
  const std::optional<Rgb> fg = parseColor(text);
  if (fg && contrastRatio(*fg, bg) >= 4.5) return *fg;
  const Rgb black{0, 0, 0}, white{255, 255, 255};
  // The two ratios multiply to 21, so the larger is at least about 4.58 and the fallback also
  // reaches 4.5.
  return contrastRatio(black, bg) >= contrastRatio(white, bg) ? black : white;
}

std::string cssLength(std::string_view text, std::string_view fallback) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Five digits at most; "123456" gives the fallback, which is returned unchecked.
  if (digits == 0 || digits > 5) return std::string(fallback);
  if (digits == text.size()) return std::string(text) + "px";
  if (digits + 1 == text.size() && text.back() == '%') return std::string(text);
  return std::string(fallback);
}
