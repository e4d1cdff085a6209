// Spam defences (form token and trap, flood and link limits, ban list),
// the Atom feed and its list-page link, through the real programs.
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// The field as the compose form sent it.
std::string formValue(const std::string& page, const std::string& name) {
  // The pattern needs the value attribute straight after the name, both in single quotes. The
  // result is the raw attribute text with HTML entities left as they are, and a missing field
  // gives the same "" as an empty one.
  std::smatch m;
  std::regex re("name='" + name + "' value='([^']*)'");
  return std::regex_search(page, m, re) ? m[1].str() : "";
}

// A token as the board program signs it, for ages a test cannot wait for.
std::string signToken(const Site& site, long long issued, const std::string& board) {
  // sodium_init returns 1 when the library is already set up, so repeated calls are fine and only
  // a negative result means failure. An empty token stands for failure here and below.
  if (sodium_init() < 0) return "";
  std::string secret = siteSecret(site);
  // The derivation reads exactly crypto_kdf_KEYBYTES bytes from the pointer, so a shorter string
  // would be read past its end. The secret must already exist, which is why a test fetches a
  // guarded form before it signs anything.
  if (secret.size() != crypto_kdf_KEYBYTES) return "";
  unsigned char key[32];
  // Subkey number 1 and the eight-byte context must be the ones the board program uses. Any other
  // pair gives a different key, and each token signed here would then count as forged.
  crypto_kdf_derive_from_key(key, sizeof key, 1, "pToken__",
                             reinterpret_cast<const unsigned char*>(secret.data()));
  // Time and board are signed together and also travel in clear, as in 1700000000-spam-, so
  // changing either one no longer fits the MAC.
  std::string message = std::to_string(issued) + "-" + board;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(), key);
  // Two hex digits for each of the 32 MAC bytes and one place for the terminating NUL that
  // sodium_bin2hex writes, 65 in all.
  char hex[sizeof mac * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return message + "-" + hex;
}

// The defaults make a post that a board without limits accepts. A test changes only the members it
// is about, so a refusal can be put down to that change.
struct Post {
  std::string db = "spam";
  std::string mode = "writesave";
  int num = 0;
  std::string password;
  std::string name = "Kim", email = "", subject = "Hello", text = "body";
  // Without a value the field is left out of the request, while an empty string sends the field
  // with nothing in it. The token test needs both cases.
  std::optional<std::string> token, trap;
  std::string fileName, fileContent;
  std::string addr = "192.0.2.10";
};

// Builds the multipart body of the compose form and sends it with the post's address as
// REMOTE_ADDR, the address that the flood limit, the ban list and the log lines go by.
CgiResult send(const Site& site, const Post& p) {
  Multipart m;
  m.field("db", p.db);
  m.field("mode", p.mode);
  m.field("num", std::to_string(p.num));
  m.field("page", "1");
  m.field("ftype", "6");
  m.field("fval", "");
  if (!p.password.empty()) m.field("password", p.password);
  if (p.token) m.field("pToken", *p.token);
  if (p.trap) m.field("pHomepage", *p.trap);
  m.field("pName", p.name);
  m.field("pEmail", p.email);
  m.field("pSubject", p.subject);
  m.field("pPassword", "");
  // A file part with an empty file name is what a browser sends for a file input left alone. The
  // second attachment below takes the same shape unless the post names a file.
  m.file("pAttachText", "", "", "text/plain");
  m.field("pText", p.text);
  m.file("pAttachFile", p.fileName, p.fileContent);
  return postMultipart(site, "", m, "Palaver.cgi", {{"REMOTE_ADDR", p.addr}});
}

// Every test gets its own site with one board, removed afterwards. The helpers read the database
// and the log anew on each call, because each request changes them from outside the test.
class SpamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = makeSite();
    makeBoard(site, "spam", {{"UploadEnable", "true"}, {"MailToAdmin", "false"}, {"MailToSender", "false"},
                             {"Language", "english"}});
  }
  void TearDown() override { removeSite(site); }
  std::map<std::string, std::string> db() { return readDb(dbPath(site, "spam")); }
  // Prefixes the names with "conf." and writes just those records. Settings from an earlier call
  // stay in force: ListPageNamesTheFeed turns the feed on once and still has it after a second
  // call that does not mention it.
  void setConf(const std::map<std::string, std::string>& conf) {
    std::map<std::string, std::string> records;
    for (auto& [k, v] : conf) records["conf." + k] = v;
    writeDb(dbPath(site, "spam"), records);
  }
  // A board that has stored no post may lack the record, which counts as 0. Tests compare this
  // number to show that a refused post left no article behind.
  int lastNum() {
    auto records = db();
    return records.count("conf.LastNum") ? std::stoi(records["conf.LastNum"]) : 0;
  }
  // The log grows through a test, so a search can also hit a line from an earlier request. Where
  // that matters, count the lines as well.
  std::string errorLog() { return readFile(site.dir + "/logs/error_log.spam"); }
  // A token from a served compose form.
  std::string servedToken() {
    // Works only while SpamGuard is on, since the form has no such field otherwise and the result
    // is then "".
    CgiResult form = get(site, "db=spam&mode=write");
    return formValue(form.body(), "pToken");
  }
  Site site;
};

// One wording for every token and trap refusal. The page does not tell the reasons apart, so tests
// look for the reason in the error log.
const std::string kNotAccepted =
    "Your article was not accepted. Please open the writing form again, and send it again after a few seconds.";

// Matches the whole bold element, tags included, so a page that adds anything to the message, such
// as the reason, does not pass.
bool refused(const CgiResult& r, const std::string& message) {
  return r.status == 1 && contains(r.body(), "<font size=2><b>" + message + "</b></font>");
}

// ---- token and trap ----

TEST_F(SpamTest, FormCarriesTokenAndTrapOnlyWithSpamGuard) {
  // Fetched before any setting is written, so this also shows that the guard is off by default.
  CgiResult plain = get(site, "db=spam&mode=write");
  EXPECT_FALSE(contains(plain.body(), "pToken"));
  EXPECT_FALSE(contains(plain.body(), "pHomepage"));

  setConf({{"SpamGuard", "true"}});
  CgiResult form = get(site, "db=spam&mode=write");
  ASSERT_EQ(form.status, 0) << form.out;
  std::string token = formValue(form.body(), "pToken");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9]+-spam-[0-9a-f]{64}"))) << token;
  EXPECT_TRUE(contains(form.body(),
                       "<label for='pHomepage'>Leave this field empty</label> <input type='text' id='pHomepage' "
                       "name='pHomepage' value='' size=20 autocomplete='off' tabindex='-1'></div>"));
  // The secret lives beside Palaver.conf, private, never under the published
  // tree; on PostgreSQL it is the store's, one for every host, and no host
  // keeps a file of it.
  if (onPostgresStore(site)) {
    // Thirty-two bytes is crypto_kdf_KEYBYTES, the length signToken insists on.
    EXPECT_EQ(siteSecret(site).size(), 32u);
    EXPECT_FALSE(fs::exists(site.dir + "/Palaver.secret"));
  } else {
    struct stat st;
    ASSERT_EQ(stat((site.dir + "/Palaver.secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The reply form carries one too.
  addArticle(site, "spam", 1, 0);
  // The reply form needs an article to answer, hence the one added just above.
  EXPECT_TRUE(contains(get(site, "db=spam&mode=reply&num=1").body(), "name='pToken'"));
}

// Each row has one reason to be refused as the program reports it, and all must give the same page
// but their own log text. The closing post then passes with the token the rows were derived from.
TEST_F(SpamTest, BadTokensAndTrapAreRefusedAlikeAndLogged) {
  // A wide margin, so a slow run (sanitizers) cannot age the young token
  // past it.
  setConf({{"SpamGuard", "true"}, {"MinPostSeconds", "600"}});
  servedToken();  // creates the site secret
  const long long now = time(nullptr);
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::optional<std::string> trap;
    const char* logged;
  };
  // 700 seconds is past the 600 second minimum and well within a day, so this token is valid by
  // age, board and signature.
  const std::string good = signToken(site, now - 700, "spam");
  std::string forged = good;
  // Swaps the last digit for another hex digit. The token keeps its shape, so only comparing the
  // MAC can find the change.
  forged.back() = forged.back() == '0' ? '1' : '0';
  // The rows also pin the order of the checks. "Moved time" is 100 seconds old, under the minimum
  // of 600, yet it is logged as forged, so the signature comes before the age. "Other board" is
  // properly signed and so gets as far as the board check. "Expired" is five seconds over 24
  // hours, and a time in the future counts as forged even with a valid signature.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, "no form token"},
      {"empty", std::string(), std::nullopt, "no form token"},
      {"forged", forged, std::nullopt, "forged form token"},
      {"garbage", std::string("1-spam-zz"), std::nullopt, "forged form token"},
      {"moved time", std::to_string(now - 100) + good.substr(good.find('-')), std::nullopt, "forged form token"},
      {"other board", signToken(site, now - 700, "other"), std::nullopt, "form token of another board"},
      {"expired", signToken(site, now - 24 * 3600 - 5, "spam"), std::nullopt, "expired form token"},
      {"too young", signToken(site, now - 10, "spam"), std::nullopt, "form sent too soon"},
      {"from the future", signToken(site, now + 3600, "spam"), std::nullopt, "forged form token"},
      {"trap", good, std::string("http://spam.example/"), "trap field filled"},
  };
  for (const Case& c : cases) {
    Post p;
    p.token = c.token;
    p.trap = c.trap;
    // The attachment is there to show that a refused post leaves no file in the board's data
    // directory either.
    p.fileName = "a.bin";
    p.fileContent = "data";
    CgiResult r = send(site, p);
    EXPECT_TRUE(refused(r, kNotAccepted)) << c.what << "\n" << r.out;
    EXPECT_TRUE(contains(errorLog(), "'Post refused: " + std::string(c.logged))) << c.what;
  }
  EXPECT_EQ(lastNum(), 0);
  EXPECT_FALSE(fs::exists(site.dir + "/data/spam/a.bin"));
  // One log line per refusal, each naming the client.
  std::string log = errorLog();
  // Two rows share the text "no form token", and the search in the loop could find the older line
  // for the second. The count proves that each row wrote its own.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(std::size(cases)));
  EXPECT_TRUE(contains(log, "(client 192.0.2.10)' from"));

  // The same token went out with the trap row and was refused there. It still works now, so a
  // refusal does not use a token up.
  Post p;
  p.token = good;
  p.trap = "";
  CgiResult ok = send(site, p);
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(lastNum(), 1);
}

TEST_F(SpamTest, ServedTokenPassesOnceOldEnough) {
  setConf({{"SpamGuard", "true"}, {"MinPostSeconds", "0"}});
  Post p;
  p.token = servedToken();
  p.trap = "";
  EXPECT_EQ(send(site, p).status, 0);
  EXPECT_EQ(lastNum(), 1);
}

TEST_F(SpamTest, ModifySaveNeedsTheTokenToo) {
  addArticle(site, "spam", 1, 0, {{"Text", "old"}});
  setConf({{"SpamGuard", "true"}, {"MinPostSeconds", "0"}});
  Post p;
  p.mode = "modifysave";
  p.num = 1;
  p.password = "admin";
  p.text = "new";
  // The password is right and only the token is missing, so the refusal comes from the guard and
  // not from the login.
  EXPECT_TRUE(refused(send(site, p), kNotAccepted));
  EXPECT_EQ(db()["1.Text"], "old");
  // The modify form, opened with the password, hands out the token that its own save has to carry.
  CgiResult form = get(site, "db=spam&mode=modify&num=1&password=admin");
  p.token = formValue(form.body(), "pToken");
  ASSERT_FALSE(p.token->empty()) << form.out;
  EXPECT_EQ(send(site, p).status, 0);
  EXPECT_EQ(db()["1.Text"], "new");
}

TEST_F(SpamTest, RefusalSpeaksTheBoardsLanguage) {
  setConf({{"SpamGuard", "true"}, {"Language", "korean"}, {"CharSet", "euc-kr"}});
  // A default post carries no token, which is enough to be refused while the guard is on.
  CgiResult r = send(site, Post{});
  EXPECT_EQ(r.status, 1);
  // The newline is added so that the match holds even if this header is the last one. Ending the
  // pattern with a newline keeps a longer charset name from passing.
  EXPECT_TRUE(contains(r.headers() + "\n", "Content-type: text/html; charset=euc-kr\n")) << r.headers();
  // "글이 접수되지 않았습니다." in EUC-KR.
  EXPECT_TRUE(contains(r.body(), "\xB1\xDB\xC0\xCC \xC1\xA2\xBC\xF6\xB5\xC7\xC1\xF6 "));
}

// ---- flood and link limits ----

TEST_F(SpamTest, FloodLimitPerAddress) {
  setConf({{"PostInterval", "60"}});
  Post p;
  // Taken before the first post, so the measured time is never shorter than the time since the
  // program recorded that post.
  const auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(send(site, p).status, 0);
  p.fileName = "second.bin";
  p.fileContent = "xyz";
  CgiResult again = send(site, p);
  // Sixty seconds less the time since the first post (whole seconds; a
  // sanitizer build on a busy machine takes seconds over two posts).
  const long long took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first).count();
  EXPECT_EQ(again.status, 1);
  // The match object points into the string it searched, so the body is kept in a variable that
  // outlives it.
  const std::string body = again.body();
  std::smatch wait;
  ASSERT_TRUE(std::regex_search(body, wait, std::regex("Please wait ([0-9]+) more seconds"))) << again.out;
  EXPECT_LE(std::stoll(wait[1]), 60);
  // Both clocks drop fractions of a second, and 58 instead of 60 leaves room for that. If 3.9
  // seconds pass, took is 3 and a wait of 55 or more is accepted.
  EXPECT_GE(std::stoll(wait[1]), 58 - took);
  EXPECT_TRUE(contains(errorLog(), "'Post refused: flood, "));
  EXPECT_FALSE(fs::exists(site.dir + "/data/spam/second.bin"));
  EXPECT_EQ(lastNum(), 1);
  // Another address posts at once, so the interval is kept for each address and not for the board.
  Post other;
  other.addr = "2001:db8::7";
  EXPECT_EQ(send(site, other).status, 0);
  EXPECT_EQ(lastNum(), 2);
  // One line per address, holding the address and the time of its post, in the order they came.
  // The refused second post added no line.
  std::string record = db()["flood.Recent"];
  EXPECT_TRUE(std::regex_match(record, std::regex("192\\.0\\.2\\.10 [0-9]+\n2001:db8::7 [0-9]+\n"))) << record;
}

TEST_F(SpamTest, ExpiredFloodEntriesArePruned) {
  setConf({{"PostInterval", "30"}});
  long long now = time(nullptr);
  // With an interval of 30 seconds, entries 100 and 31 seconds old have both run out. The second
  // belongs to the poster, who may therefore post again, and only the new entry remains.
  writeDb(dbPath(site, "spam"), {{"flood.Recent", "198.51.100.1 " + std::to_string(now - 100) + "\n192.0.2.10 " +
                                                      std::to_string(now - 31) + "\n"}});
  EXPECT_EQ(send(site, Post{}).status, 0);
  std::string record = db()["flood.Recent"];
  EXPECT_TRUE(std::regex_match(record, std::regex("192\\.0\\.2\\.10 [0-9]+\n"))) << record;
}

TEST_F(SpamTest, LinkLimitCountsSubjectAndText) {
  setConf({{"MaxLinks", "3"}});
  Post p;
  p.subject = "see www.a.example";
  p.text = "https://www.b.example and HTTP://c.example";
  EXPECT_EQ(send(site, p).status, 0);
  p.text += " ftp://d.example";
  CgiResult r = send(site, p);
  EXPECT_TRUE(refused(r, "Your article holds too many web addresses (4; at most 3 are allowed).")) << r.out;
  EXPECT_TRUE(contains(errorLog(), "'Post refused: 4 links (at most 3) (client 192.0.2.10)'"));
  EXPECT_EQ(lastNum(), 1);
}

TEST_F(SpamTest, ModifySaveKeepsToTheLinkLimitAndBans) {
  addArticle(site, "spam", 1, 0, {{"Text", "old"}});
  site.keys["BanList"] = "banlist.txt";
  writeConf(site);
  writeFile(site.dir + "/banlist.txt", "word:pills\n");
  setConf({{"MaxLinks", "1"}});
  Post p;
  p.mode = "modifysave";
  p.num = 1;
  p.password = "admin";
  // Two addresses exceed the limit of 1. The next text holds no address, so only the ban list can
  // refuse it, and the last one sits exactly on the limit and is saved.
  p.text = "www.a.example www.b.example";
  EXPECT_EQ(send(site, p).status, 1);
  p.text = "cheap PILLS";
  EXPECT_EQ(send(site, p).status, 1);
  EXPECT_EQ(db()["1.Text"], "old");
  p.text = "www.a.example";
  EXPECT_EQ(send(site, p).status, 0);
  EXPECT_EQ(db()["1.Text"], "www.a.example");
}

// ---- ban list ----

TEST_F(SpamTest, BanListAddressesAndWords) {
  site.keys["BanList"] = "banlist.txt";
  writeConf(site);
  writeFile(site.dir + "/banlist.txt", "# spammers\n198.51.100.0/24\n2001:db8:bad::/48\n\nword:Casino\n");
  struct Case {
    const char* addr;
    const char* field;
    const char* value;
    const char* logged;  // nullptr: stored
  };
  const Case cases[] = {
      {"198.51.100.77", "", "", "banned address (198.51.100.0/24)"},
      {"::ffff:198.51.100.2", "", "", "banned address (198.51.100.0/24)"},
      {"2001:db8:bad:1::9", "", "", "banned address (2001:db8:bad::/48)"},
      {"192.0.2.1", "subject", "Best CASINO here", "banned word (word:Casino)"},
      {"192.0.2.1", "name", "casinoman", "banned word (word:Casino)"},
      {"192.0.2.1", "email", "a@casino.example", "banned word (word:Casino)"},
      {"192.0.2.1", "text", "x\ncAsInO", "banned word (word:Casino)"},
      {"198.51.101.1", "text", "fine", nullptr},
      {"2001:db8:bae::1", "text", "fine", nullptr},
  };
  int stored = 0;
  for (const Case& c : cases) {
    Post p;
    p.addr = c.addr;
    std::string field = c.field;
    if (field == "subject") p.subject = c.value;
    if (field == "name") p.name = c.value;
    if (field == "email") p.email = c.value;
    if (field == "text") p.text = c.value;
    CgiResult r = send(site, p);
    if (c.logged) {
      EXPECT_EQ(r.status, 1) << c.addr << " " << c.value;
      EXPECT_TRUE(contains(errorLog(), std::string("'Post refused: ") + c.logged + " (client " + c.addr + ")'"))
          << c.logged;
    } else {
      EXPECT_EQ(r.status, 0) << c.addr << r.out;
      ++stored;
    }
  }
  EXPECT_EQ(lastNum(), stored);
}

TEST_F(SpamTest, CenterEditsTheBanListOnlyWhenTheSiteNamesOne) {
  auto center = [&](const std::string& body) {
    return postForm(site, "", body + "&password=4817", "PalaverAdmin.cgi");
  };
  EXPECT_FALSE(contains(center("mode=message").body(), "cBanList"));
  site.keys["BanList"] = "banlist.txt";
  writeConf(site);
  EXPECT_TRUE(contains(center("mode=message").body(), "name='cBanList'"));
  const std::string rest = "mode=messagesave&cHtmlHead=h&cHtmlTail=t&cMailHead=m&cMailTail=n";
  // The first line is a valid entry and only the second is wrong. The save is refused as a whole:
  // the check below finds no list stored, not even the good line.
  CgiResult bad = center(rest + "&cBanList=10.0.0.1%0D%0Anot-an-entry");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.body(), "Ban list line 2 is neither an address"));
  EXPECT_FALSE(siteText(site, "BanList"));
  CgiResult good = center(rest + "&cBanList=10.0.0.0%2F8%0D%0Aword%3Aspam%0D%0A");
  EXPECT_EQ(good.status, 0) << good.out;
  // The form sends CRLF line ends, and the list is stored with plain newlines.
  EXPECT_EQ(siteText(site, "BanList"), "10.0.0.0/8\nword:spam\n");
  EXPECT_TRUE(contains(center("mode=message").body(), "10.0.0.0/8\nword:spam\n</textarea>"));
}

// ---- settings form ----

TEST_F(SpamTest, SettingsFormShowsAndSavesTheBlock) {
  // A stored value with a quote and tags, to see that the form escapes it inside the attribute and
  // does not let it end there.
  setConf({{"MaxLinks", "7'><b>"}});
  CgiResult form = get(site, "db=spam&mode=admin&password=admin");
  ASSERT_EQ(form.status, 0);
  EXPECT_TRUE(contains(form.body(), "<b>Spam Defence / Feed</b>"));
  EXPECT_TRUE(contains(form.body(), "name='cMaxLinks' size=10 maxlength=6 value='7&#39;&gt;&lt;b&gt;'"));
  EXPECT_TRUE(contains(form.body(), "<input type=radio name='cSpamGuard' value='false' checked>"));
  EXPECT_TRUE(contains(form.body(), "name='cMinPostSeconds' size=10 maxlength=6 value='3'"));

  std::string body = "db=spam&mode=adminsave&password=admin&cAdminName=A&cAdminEmail=a%40b.example";
  // These settings are sent with a filler value because the test looks only at the block's own
  // fields.
  for (const char* name : {"Title", "Message", "HomeUrl", "HomeTarget", "BackUrl", "BackTarget", "MailToAdmin",
                           "MailToSender", "Language", "CharSet", "ListOrder", "UnderlinedLink", "NameFirst",
                           "ArticleNumber", "VirtualNumber", "FolderIcon", "DisplayAddress", "UploadEnable",
                           "TypeIcon", "LinkTarget", "WriteMode", "HtmlAccept", "HideSearch", "HighLightArticle",
                           "ArticlesPerPage", "FontSize", "TableWidth", "UseSysDefHtml", "HtmlHead", "HtmlTail",
                           "ListBorderSize", "Nobr", "ListTitleFontColor", "ListTitleBgColor",
                           "ListArticleFontColor", "ListArticleBgColor", "ReadTitleBorderSize",
                           "ReadTextBorderSize", "ReadTitleFontColor", "ReadTitleBgColor", "ReadTextFontColor",
                           "ReadTextBgColor", "WriteTitleFontColor", "WriteTitleBgColor", "DefaultSubject",
                           "DefaultText", "UseSysDefMail", "MailHead", "MailTail"})
    body += std::string("&c") + name + "=x";
  body += "&conMouseOverBgColor=x";
  // An older form without the block keeps what is stored.
  ASSERT_EQ(postForm(site, "", body).status, 0);
  EXPECT_EQ(db()["conf.MaxLinks"], "7'><b>");
  EXPECT_EQ(db().count("conf.Feed"), 0u);
  // In form data a plus sign is a space, so the seconds arrive as " 5" and must be stored as "5".
  // The body is otherwise the one sent before.
  body += "&cSpamGuard=true&cMinPostSeconds=+5&cPostInterval=30&cMaxLinks=4&cFeed=true";
  ASSERT_EQ(postForm(site, "", body).status, 0);
  auto records = db();
  EXPECT_EQ(records["conf.SpamGuard"], "true");
  EXPECT_EQ(records["conf.MinPostSeconds"], "5");
  EXPECT_EQ(records["conf.PostInterval"], "30");
  EXPECT_EQ(records["conf.MaxLinks"], "4");
  EXPECT_EQ(records["conf.Feed"], "true");
}

// ---- the two escaping mends ----

TEST_F(SpamTest, MouseOverColourStaysInsideItsString) {
  addArticle(site, "spam", 1, 0);
  // The apostrophes would end the script string in the attribute. The page must show each as a
  // backquote, which leaves the rest as text inside the string.
  setConf({{"onMouseOverBgColor", "red';alert(1);'"}});
  CgiResult r = get(site, "db=spam");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.body(), "onMouseOver=\"this.style.backgroundColor='red`;alert(1);`'; return true;\""))
      << r.body();
}

TEST_F(SpamTest, BoardNameWithNulFailsTheNameCheck) {
  Multipart m;
  // The length is given because a plain literal would stop at the NUL and yield an empty name.
  m.field("db", std::string("\0", 1));
  m.field("mode", "list");
  CgiResult r = postMultipart(site, "", m);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.body(), "Only regular expression is allowed for the database name(")) << r.out;
  Multipart m2;
  // Six bytes, with the NUL in the middle. The part before it names an existing board, so the
  // check has to see the whole value and not just "spam".
  m2.field("db", std::string("spam\0x", 6));
  m2.field("mode", "list");
  CgiResult r2 = postMultipart(site, "", m2);
  EXPECT_TRUE(contains(r2.body(), "Only regular expression is allowed for the database name(spam)")) << r2.out;
}

// ---- Atom feed ----

class FeedTest : public SpamTest {};

TEST_F(FeedTest, FeedOffIsAnUnknownMode) {
  CgiResult atom = get(site, "db=spam&mode=atom");
  CgiResult other = get(site, "db=spam&mode=atomx");
  EXPECT_EQ(atom.status, 1);
  // Takes the page of a mode that does not exist and swaps its name in. Comparing the whole output
  // shows that a disabled feed answers exactly like an unknown mode.
  std::string expected = other.out;
  expected.replace(expected.find("atomx"), 5, "atom");
  EXPECT_EQ(atom.out, expected);
  EXPECT_FALSE(contains(get(site, "db=spam").body(), "application/atom+xml"));
}

TEST_F(FeedTest, DocumentHeadersAndConditionalRequests) {
  setConf({{"Feed", "true"}, {"Title", "Q&A <board>"}});
  // Two more than the feed's 20 entries, so articles 1 and 2 must drop out. All share one date,
  // which leaves the number to decide the order.
  for (int n = 1; n <= 22; ++n) {
    std::string number = std::to_string(n);
    std::string subject = "S";
    subject.append(number).append(" & <i>");
    std::string name = "N\x01";
    name.append(number);
    addArticle(site, "spam", n, 0, {{"Subject", subject}, {"Name", name}, {"Date", "20260102030405"}});
  }
  // The foreign host name shows that the feed's links do not follow the request's Host header. TZ
  // is set because article dates are read as local time.
  CgiResult r = get(site, "db=spam&mode=atom", "Palaver.cgi", {{"HTTP_HOST", "evil.example"}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string h = r.headers();
  EXPECT_TRUE(contains(h, "Content-Type: application/atom+xml; charset=utf-8\n")) << h;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(h, m, std::regex("ETag: (\"[0-9a-f]{32}\")")));
  const std::string etag = m[1];
  EXPECT_TRUE(contains(h, "Last-Modified: Fri, 02 Jan 2026 03:04:05 GMT")) << h;
  std::string body = r.body();
  EXPECT_FALSE(contains(body, "evil.example"));
  EXPECT_TRUE(contains(body, "<title type=\"text\">Q&amp;A &lt;board&gt;</title>"));
  EXPECT_TRUE(contains(body, "<id>http://127.0.0.1:8080/cgi-bin/Palaver.cgi?db=spam&amp;mode=read&amp;num=22</id>"));
  EXPECT_TRUE(contains(body, "<title type=\"text\">S22 &amp; &lt;i&gt;</title>"));
  EXPECT_TRUE(contains(body, "<name>N22</name>"));  // the control character is dropped
  EXPECT_TRUE(contains(body, "<published>2026-01-02T03:04:05+00:00</published>"));
  EXPECT_TRUE(contains(body, "num=3</id>"));
  // The closing tag in the pattern keeps num=22 from matching as num=2.
  EXPECT_FALSE(contains(body, "num=2</id>"));  // 20 entries
  size_t entries = 0;
  for (size_t at = body.find("<entry>"); at != std::string::npos; at = body.find("<entry>", at + 1)) ++entries;
  EXPECT_EQ(entries, 20u);

  CgiResult same = get(site, "db=spam&mode=atom", "Palaver.cgi", {{"HTTP_IF_NONE_MATCH", etag}, {"TZ", "UTC"}});
  EXPECT_EQ(same.status, 0);
  // Compares the full output: a 304 repeats both validators and carries no content type and no
  // body.
  EXPECT_EQ(same.out, "Status: 304 Not Modified\nETag: " + etag + "\nLast-Modified: Fri, 02 Jan 2026 03:04:05 GMT\n\n");
  CgiResult since = get(site, "db=spam&mode=atom", "Palaver.cgi",
                        {{"HTTP_IF_MODIFIED_SINCE", "Fri, 02 Jan 2026 03:04:05 GMT"}, {"TZ", "UTC"}});
  EXPECT_TRUE(contains(since.out, "Status: 304 Not Modified\n"));
  CgiResult older = get(site, "db=spam&mode=atom", "Palaver.cgi",
                        {{"HTTP_IF_MODIFIED_SINCE", "Thu, 01 Jan 2026 03:04:05 GMT"}, {"TZ", "UTC"}});
  EXPECT_TRUE(contains(older.out, "<feed"));
  // A modified article changes the validator.
  writeDb(dbPath(site, "spam"), {{"22.Text", "changed"}});
  CgiResult changed = get(site, "db=spam&mode=atom", "Palaver.cgi", {{"HTTP_IF_NONE_MATCH", etag}, {"TZ", "UTC"}});
  EXPECT_TRUE(contains(changed.out, "<content type=\"text\">changed</content>"));
}

TEST_F(FeedTest, SiteUrlAndTimeZone) {
  site.keys["SiteUrl"] = "https://boards.example.org/cgi-bin/";
  writeConf(site);
  setConf({{"Feed", "true"}});
  addArticle(site, "spam", 1, 0, {{"Date", "20260701120000"}});
  CgiResult r = get(site, "db=spam&mode=atom", "Palaver.cgi", {{"TZ", "Asia/Seoul"}});
  EXPECT_TRUE(contains(r.body(), "<id>https://boards.example.org/cgi-bin/Palaver.cgi?db=spam&amp;mode=read&amp;num=1</id>"))
      << r.body();
  // The stored time stays 12:00 and gains Seoul's offset. It is not converted to UTC.
  EXPECT_TRUE(contains(r.body(), "<updated>2026-07-01T12:00:00+09:00</updated>"));
}

TEST_F(FeedTest, ListPageNamesTheFeed) {
  setConf({{"Feed", "true"}, {"UseSysDefHtml", "true"}});
  std::string page = get(site, "db=spam").body();
  EXPECT_TRUE(contains(page, "<link rel=\"alternate\" type=\"application/atom+xml\" title=\"Atom\" "
                             "href=\"Palaver.cgi?db=spam&amp;mode=atom\">\n</head>"))
      << page;
  // The board's own header gets it before its </head>.
  setConf({{"UseSysDefHtml", "false"}, {"HtmlHead", "<html><HEAD><title>t</title></HEAD><body>"}});
  // The tag in the board's own header is in capitals, so the search for it ignores case, and the
  // header's spelling is kept in the output.
  page = get(site, "db=spam").body();
  EXPECT_TRUE(contains(page, "<title>t</title><link rel=\"alternate\" type=\"application/atom+xml\" title=\"Atom\" "
                             "href=\"Palaver.cgi?db=spam&amp;mode=atom\">\n</HEAD><body>"))
      << page;
}

}  // namespace
