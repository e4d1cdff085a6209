// Mode "atom": the board's newest articles as an Atom 1.0 document.
#include "board/plv_atom.h"

#include <iconv.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "cgikit/fastcgi.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/request.h"
#include "store/db.h"

namespace {

// Builds the whole feed in memory and then answers with either the document or a 304. plv_atom
// reads articles from the highest number down and closes the database before it writes anything.
// Stored text passes through feedUtf8, which decodes it from the character set chosen by
// feedSourceCharset and drops characters XML forbids; escaping comes last, when element or
// xmlEscape puts it into the document. The finished text is hashed into the ETag, so everything
// that varies has to be in place before that step.
std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Appends code point cp as UTF-8 when XML 1.0 allows it.
void appendXmlChar(std::string& out, unsigned cp) {
  // A single forbidden character, such as a control character or half of a surrogate pair, would
  // make the whole document unreadable to an XML parser, so it is dropped without a substitute.
  bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                 (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!allowed) return;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits. U+AC00 gives 0xE0|0xA, 0x80|0x30 and 0x80|0, which is EA
    // B0 80.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes UTF-32 (host order) into filtered UTF-8.
std::string fromUtf32(const std::vector<char>& bytes, std::size_t length) {
  std::string out;
  out.reserve(length / 2);
  for (std::size_t i = 0; i + 4 <= length; i += 4) {
    unsigned cp;
    // memcpy reads the four bytes without requiring the char buffer to be aligned for an unsigned.
    std::memcpy(&cp, bytes.data() + i, 4);
    appendXmlChar(out, cp);
  }
  return out;
}

// Expects a path that is not encoded yet: '%' is not in the list, so an existing "%20" would
// become "%2520". A space (0x20) becomes "%20", and '?' and '#' are encoded too, so they cannot
// end the path early.
std::string percentEncodedPath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that those from 0x80 up give table indexes from 0 to 15 and
  // not negative ones.
  for (unsigned char c : path) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        std::strchr("/-._~!$'()*+,;=:@", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A host name or address as a URL may hold it; anything else is dropped.
std::string cleanHost(const char* host) {
  std::string out;
  for (const char* p = host ? host : ""; *p; ++p) {
    char c = *p;
    // Colons and square brackets are kept for IPv6 addresses.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        c == '.' || c == '-' || c == ':' || c == '[' || c == ']')
      out += c;
  }
  return out.empty() ? "localhost" : out;
}

// One article, already in UTF-8 but not yet escaped. When the stored date is unusable, updated is
// empty and when stays 0; readers test updated, not when.
struct FeedEntry {
  int num = 0;
  std::string name, subject, text, updated;
  std::time_t when = 0;
};

// The element with text content, escaped.
void element(std::string& out, const char* indent, const char* name, const std::string& text,
             const char* attributes = "") {
  // Only text is escaped. name and attributes are copied as they stand, so they must be valid
  // markup already, and attributes brings its own leading space.
  out += indent;
  out += "<";
  out += name;
  out += attributes;
  out += '>';
  out += xmlEscape(text);
  out += "</";
  out += name;
  out += ">\n";
}

// Turns line ends into <br> and drops carriage returns, so "a\r\nb" yields one break. Other markup
// in the text is kept; element escapes the result afterwards, as Atom requires for type="html".
std::string htmlOf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "<br>\n";
    else if (c != '\r') out += c;
  }
  return out;
}

}  // namespace

// Turns a charset label into a name for iconv. Labels are compared in lower case, and the older
// national sets map to the Windows code pages that extend them, as browsers do: "EUC-KR" gives
// "CP949". A label not listed is returned unchanged, and feedUtf8 falls back if iconv does not
// know it.
std::string feedSourceCharset(const std::string& label, Lang lang) {
  std::string l = lowered(label);
  if (l.empty()) return lang == Lang::Korean ? "CP949" : lang == Lang::Japanese ? "CP932" : "WINDOWS-1252";
  static const char* const kKorean[] = {"euc-kr", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601", "korean",
                                        "csksc56011987", "iso-ir-149", "windows-949", "x-windows-949", "cp949", "uhc"};
  static const char* const kJapanese[] = {"shift_jis", "shift-jis", "x-sjis", "sjis", "ms_kanji", "csshiftjis",
                                          "windows-31j", "ms932", "cp932"};
  static const char* const kLatin[] = {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii",
                                       "ansi_x3.4-1968", "windows-1252", "cp1252", "iso_8859-1", "cp819"};
  for (const char* k : kKorean)
    if (l == k) return "CP949";
  for (const char* k : kJapanese)
    if (l == k) return "CP932";
  for (const char* k : kLatin)
    if (l == k) return "WINDOWS-1252";
  if (l == "utf-8" || l == "utf8") return "UTF-8";
  return label;
}

// Decodes to UTF-32 first, so that the XML filter can judge whole code points. Undecodable input
// does not fail the feed: each such byte becomes U+FFFD, so in UTF-8 "A\xFFB" comes out as A,
// U+FFFD, B.
std::string feedUtf8(std::string_view text, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-32LE", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-32LE", "WINDOWS-1252");
  if (cd == reinterpret_cast<iconv_t>(-1)) hError("Character set conversion from %s is not available.", charset.c_str());
  // Four output bytes for each input byte is enough when a byte yields at most one character. The
  // E2BIG branch covers the rest.
  std::vector<char> out(text.size() * 4 + 16);
  std::size_t used = 0;
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  static const char kReplacement[4] = {'\xFD', '\xFF', 0, 0};  // U+FFFD, little-endian
  while (inLeft > 0) {
    char* outPtr = out.data() + used;
    std::size_t outLeft = out.size() - used;
    std::size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    // Must be updated before the result is looked at: even a failing iconv call may have converted
    // part of the text, and that part has to be kept.
    used = out.size() - outLeft;
    if (r != static_cast<std::size_t>(-1)) break;
    // iconv has already moved in and inLeft past what it converted, so the next round continues
    // from there. outPtr is computed afresh because the resize may move the buffer.
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // A byte the character set cannot decode (or a sequence cut at the end).
    if (out.size() - used < 4) out.resize(out.size() * 2);
    std::memcpy(out.data() + used, kReplacement, 4);
    used += 4;
    // Skipping exactly one byte guarantees progress and lets decoding pick up again at the very
    // next byte.
    ++in;
    --inLeft;
    // Puts the converter back into its initial state, so the broken sequence does not influence
    // the text after it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  // UTF-32LE on a little-endian host; convert explicitly otherwise.
  std::vector<char> host(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(used));
  for (std::size_t i = 0; i + 4 <= used; i += 4) {
    // Assembles the value from its bytes, lowest first, which works for either host byte order: FD
    // FF 00 00 gives 0xFFFD.
    unsigned cp = static_cast<unsigned char>(host[i]) | static_cast<unsigned char>(host[i + 1]) << 8 |
                  static_cast<unsigned char>(host[i + 2]) << 16 | static_cast<unsigned>(static_cast<unsigned char>(host[i + 3])) << 24;
    std::memcpy(host.data() + i, &cp, 4);
  }
  return fromUtf32(host, used);
}

// Works for element text and for attributes in double quotes; apostrophes are left alone. Text
// must pass through once only, since "&amp;" would become "&amp;amp;".
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Reads date as 14 digits of local time, YYYYMMDDhhmmss, and returns it with the zone offset. On
// unusable input it returns an empty string and leaves *when untouched.
std::string rfc3339(const std::string& date, std::time_t* when) {
  if (date.size() != 14 || date.find_first_not_of("0123456789") != std::string::npos) return "";
  struct tm t {};
  t.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(date.substr(4, 2)) - 1;
  t.tm_mday = std::stoi(date.substr(6, 2));
  t.tm_hour = std::stoi(date.substr(8, 2));
  t.tm_min = std::stoi(date.substr(10, 2));
  t.tm_sec = std::stoi(date.substr(12, 2));
  // Lets mktime work out whether daylight saving time applied on that date, which the stored
  // digits do not tell.
  t.tm_isdst = -1;
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return "";
  std::time_t moment = mktime(&t);
  if (moment == static_cast<std::time_t>(-1)) return "";
  struct tm local {};
  // The text is rebuilt from moment, so that it and *when name the same instant and the offset is
  // the one valid at that time.
  localtime_r(&moment, &local);
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before dividing, otherwise both parts would print a minus. For -12600
  // seconds, 12600 / 3600 is 3 and 210 % 60 is 30, giving "-03:30".
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign,
                offset / 3600, (offset / 60) % 60);
  if (when) *when = moment;
  return buf;
}

std::string httpDate(std::time_t when) {
  struct tm t {};
  gmtime_r(&when, &t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
  return buf;
}

// Accepts just the form httpDate writes, with nothing after it, and returns -1 otherwise. timegm
// reads the fields as UTC; mktime would shift them by the local offset.
std::time_t parseHttpDate(const std::string& text) {
  struct tm t {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t);
  if (!end || *end != '\0') return -1;
  return timegm(&t);
}

// etag must include its quotes. A "W/" prefix is ignored, because If-None-Match uses weak
// comparison. With the header W/"ab", "cd" and the etag "cd", the first item is reduced to "ab"
// and fails, then the second matches.
bool etagListed(std::string_view header, std::string_view etag) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t comma = header.find(',', pos);
    std::string_view item = header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? header.size() : comma + 1;
    std::size_t b = item.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    item = item.substr(b, item.find_last_not_of(" \t") - b + 1);
    if (item == "*") return true;
    if (item.substr(0, 2) == "W/") item = item.substr(2);
    if (item == etag) return true;
  }
  return false;
}

std::string programUrl(const SiteConfig& site) {
  // A configured address takes precedence over the request. The result goes into the feed's ids,
  // which then stay the same whatever host name a reader used.
  if (!site.SiteUrl.empty()) {
    std::string base = site.SiteUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + percentEncodedPath(site.selfUrl);
  }
  const char* https = hEnv("HTTPS");
  bool secure = https && (lowered(https) == "on" || std::strcmp(https, "1") == 0);
  std::string url = secure ? "https://" : "http://";
  url += cleanHost(hEnv("SERVER_NAME"));
  const char* port = hEnv("SERVER_PORT");
  std::string portText = port ? port : "";
  // The port is added when it is a plain number and not the default of the scheme: 8443 under
  // https is kept, 443 is left out.
  if (!portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos &&
      portText != (secure ? "443" : "80"))
    url += ":" + portText;
  const char* script = hEnv("SCRIPT_NAME");
  std::string path = script && *script ? script : site.selfUrl;
  if (path.empty() || path.front() != '/') path.insert(0, 1, '/');
  url += percentEncodedPath(path);
  return url;
}

std::string feedLinkTag(const SiteConfig& site, const BoardRequest& req, const BoardConfig& conf) {
  // Tests the same setting as plv_atom, so pages do not point to a feed that would answer with an
  // error.
  if (conf.Feed != "true") return "";
  return "<link rel=\"alternate\" type=\"application/atom+xml\" title=\"Atom\" href=\"" +
         hAttr(site.selfUrl) + "?db=" + hAttr(req.db) + "&amp;mode=atom\">\n";
}

void plv_atom(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  // A board without a feed answers as if the mode did not exist.
  if (conf.Feed != "true") hError("'Unknown mode '%s'", req.mode.c_str());

  const std::string charset =
      feedSourceCharset(conf.CharSet.empty() ? site.DefaultCharSet : conf.CharSet, boardLang(conf));
  const std::string dbPath = boardDbPath(site, req.db);

  std::vector<FeedEntry> entries;
  DBOpen(dbPath, DB_READER);
  int last = DBiFetch("conf.LastNum");
  // The limit counts accepted entries, not numbers tried. If 50 is the last number and 49 and 48
  // are deleted, the second entry is 47.
  for (int n = last; n >= 1 && static_cast<int>(entries.size()) < kFeedEntries; --n) {
    std::optional<std::string> subject = DBFetch("%d.Subject", n);
    std::optional<std::string> name = DBFetch("%d.Name", n);
    if (!subject || !name) continue;  // deleted or broken
    FeedEntry entry;
    entry.num = n;
    entry.subject = feedUtf8(*subject, charset);
    entry.name = feedUtf8(*name, charset);
    entry.text = feedUtf8(DBFetch("%d.Text", n).value_or(""), charset);
    entry.updated = rfc3339(DBFetch("%d.Date", n).value_or(""), &entry.when);
    entries.push_back(std::move(entry));
  }
  DBClose();

  // The feed's own time: its newest entry, or the database file's for a
  // board without articles.
  std::time_t newest = 0;
  std::string feedUpdated;
  // Compares the dates instead of taking the first entry, which has the highest number but need
  // not have the latest date. Entries without a usable date are passed over.
  for (const FeedEntry& entry : entries)
    if (!entry.updated.empty() && entry.when > newest) {
      newest = entry.when;
      feedUpdated = entry.updated;
    }
  // Also reached when there are entries but none has a usable date. If stat fails, the time is 0,
  // the start of the epoch.
  if (feedUpdated.empty()) {
    struct stat st;
    newest = stat(dbPath.c_str(), &st) == 0 ? st.st_mtime : 0;
    char date[32];
    struct tm local {};
    localtime_r(&newest, &local);
    std::snprintf(date, sizeof date, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    feedUpdated = rfc3339(date, &newest);
  }

  const std::string program = programUrl(site);
  // Kept unescaped, like the URLs built from it below. Each is escaped once where it is written,
  // which turns its '&' into "&amp;".
  const std::string boardUrl = program + "?db=" + req.db;
  const std::string title = feedUtf8(conf.Title.empty() ? (site.DefaultTitle.empty() ? req.db : site.DefaultTitle) : conf.Title, charset);
  const bool html = conf.HtmlAccept == "true";

  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  doc += "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  element(doc, "  ", "id", boardUrl);
  element(doc, "  ", "title", title, " type=\"text\"");
  element(doc, "  ", "updated", feedUpdated);
  doc += "  <link rel=\"self\" type=\"application/atom+xml\" href=\"" + xmlEscape(boardUrl + "&mode=atom") + "\"/>\n";
  doc += "  <link rel=\"alternate\" type=\"text/html\" href=\"" + xmlEscape(boardUrl) + "\"/>\n";
  element(doc, "  ", "generator", "Palaver");
  for (const FeedEntry& entry : entries) {
    const std::string url = boardUrl + "&mode=read&num=" + std::to_string(entry.num);
    doc += "  <entry>\n";
    element(doc, "    ", "id", url);
    element(doc, "    ", "title", entry.subject, " type=\"text\"");
    doc += "    <author>\n";
    element(doc, "      ", "name", entry.name);
    doc += "    </author>\n";
    // Atom requires an updated element in each entry, so one without a usable date borrows the
    // feed's time.
    element(doc, "    ", "published", entry.updated.empty() ? feedUpdated : entry.updated);
    element(doc, "    ", "updated", entry.updated.empty() ? feedUpdated : entry.updated);
    doc += "    <link rel=\"alternate\" type=\"text/html\" href=\"" + xmlEscape(url) + "\"/>\n";
    if (html)
      element(doc, "    ", "content", htmlOf(entry.text), " type=\"html\"");
    else
      element(doc, "    ", "content", entry.text, " type=\"text\"");
    doc += "  </entry>\n";
  }
  doc += "</feed>\n";

  // The validator is a digest of the document itself, so a modified or
  // deleted article changes it as well as a new one.
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(doc.data()),
                     doc.size(), nullptr, 0);
  // Two hex digits for each of the 16 bytes plus the terminator make 33 characters.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  const std::string etag = std::string("\"") + hex + "\"";
  const std::string lastModified = httpDate(newest);

  bool notModified = false;
  // If-None-Match decides alone when it is sent, even if no tag matches. The date is the weaker
  // test, since an edited article can leave the newest date as it was.
  if (const char* match = hEnv("HTTP_IF_NONE_MATCH")) {
    notModified = etagListed(match, etag);
  } else if (const char* since = hEnv("HTTP_IF_MODIFIED_SINCE")) {
    std::time_t t = parseHttpDate(since);
    // An unreadable date gives -1 and so leads to the full document.
    notModified = t != static_cast<std::time_t>(-1) && newest <= t;
  }

  if (notModified) {
    std::printf("Status: 304 Not Modified\nETag: %s\nLast-Modified: %s\n\n", etag.c_str(), lastModified.c_str());
  } else {
    std::printf("Content-Type: application/atom+xml; charset=utf-8\nETag: %s\nLast-Modified: %s\n\n",
                etag.c_str(), lastModified.c_str());
    // The length is passed explicitly, so the body is written whole whatever bytes it holds.
    std::fwrite(doc.data(), 1, doc.size(), stdout);
  }
  std::fflush(stdout);
}
