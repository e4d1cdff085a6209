// Two web hosts, one site: two site directories (each its own Palaver.conf
// and logs, the data directory shared as an NFS mount would be) on one
// database reached through a pgbouncer in transaction mode, as a site that
// outgrew one machine runs. Whatever the Center or a visitor does through
// one host is in force on the other at its next request. Runs only on the
// PostgreSQL store (scripts/pg-test.sh).
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

const char kCenter[] = "PalaverAdmin.cgi";

bool onPostgres() {
  const char* store = std::getenv("PALAVER_TEST_STORE");
  return store && std::string(store) == "postgresql";
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The password of the test cluster's login role, from its passfile
// (host:port:db:user:password).
std::string clusterPassword() {
  std::ifstream in(std::getenv("PALAVER_TEST_PGPASSFILE"));
  std::string line;
  std::getline(in, line);
  return line.substr(line.rfind(':') + 1);
}

std::string sql(const std::string& conn, const std::string& statement) {
  PGconn* c = PQconnectdb(conn.c_str());
  std::string out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, statement.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    else if (PQresultStatus(r) != PGRES_COMMAND_OK) out = "error: " + std::string(PQresultErrorMessage(r));
    PQclear(r);
  } else {
    out = "error: " + std::string(PQerrorMessage(c));
  }
  PQfinish(c);
  return out;
}

// The page without the processor-time comment, which differs run by run.
std::string stable(const std::string& page) {
  std::size_t at = page.find("\n<!-- CPU Time ");
  return at == std::string::npos ? page : page.substr(0, at);
}

std::string textArea(const std::string& page, const std::string& name) {
  std::size_t at = page.find("name='" + name + "'");
  if (at == std::string::npos) return "";
  at = page.find(">\n", at) + 2;
  return page.substr(at, page.find("</textarea>", at) - at);
}

// Runs a shell command: its exit status and what it wrote on both outputs.
std::pair<int, std::string> run(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  int status = p ? pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A new article's form with one uploaded file, as the compose page sends it.
Multipart postWithUpload(const std::string& board, const std::string& name, const std::string& subject,
                         const std::string& text, const std::string& file, const std::string& content) {
  Multipart m;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"db", board}, {"mode", "writesave"}, {"num", "0"}, {"page", "1"}, {"ftype", "6"},
           {"fval", ""}, {"pName", name}, {"pEmail", ""}, {"pSubject", subject}, {"pPassword", ""}})
    m.field(k, v);
  m.file("pAttachText", "", "", "text/plain");
  m.field("pText", text);
  m.file("pAttachFile", file, content, "text/plain");
  return m;
}

class PgTwoHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPostgres()) GTEST_SKIP() << "PostgreSQL store only (scripts/pg-test.sh)";
    const std::string base = std::getenv("PALAVER_TEST_PGCONN");
    const std::string port = std::getenv("PALAVER_TEST_PGPORT");

    // The site's own database, which the bouncer names "site".
    char tmpl[] = "/tmp/palaver-bouncer-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    database = "two_" + dir.substr(dir.rfind('-') + 1);
    for (char& c : database) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(sql(base, "CREATE DATABASE " + database), "");
    direct = base + " dbname=" + database;

    // pgbouncer in transaction mode on a free port (as nobody when the test
    // runs as root: it refuses root).
    bouncerPort = freePort();
    const std::string password = clusterPassword();
    writeFile(dir + "/users.txt", "\"palaver\" \"" + password + "\"\n");
    writeFile(dir + "/pgbouncer.ini",
              "[databases]\nsite = host=127.0.0.1 port=" + port + " dbname=" + database +
                  "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + std::to_string(bouncerPort) +
                  "\nunix_socket_dir =\nauth_type = scram-sha-256\nauth_file = " + dir +
                  "/users.txt\npool_mode = transaction\nmax_client_conn = 100\ndefault_pool_size = 8\n"
                  "logfile = " + dir + "/pgbouncer.log\npidfile = " + dir + "/pgbouncer.pid\n");
    chmod((dir + "/users.txt").c_str(), 0600);
    std::string command = "/usr/sbin/pgbouncer -q -d ";
    if (geteuid() == 0) {
      struct passwd* nobody = getpwnam("nobody");
      ASSERT_TRUE(nobody);
      for (const char* f : {"", "/users.txt", "/pgbouncer.ini"})
        ASSERT_EQ(chown((dir + f).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      chmod(dir.c_str(), 0755);
      command += "-u nobody ";
    }
    ASSERT_EQ(std::system((command + dir + "/pgbouncer.ini").c_str()), 0);
    // The daemon forks before it listens: on a busy machine that can take
    // seconds.
    for (int i = 0; i < 3000 && !accepts(bouncerPort); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(accepts(bouncerPort)) << readFile(dir + "/pgbouncer.log");

    // The programs' passfile names the bouncer; the password is never in
    // Palaver.conf.
    writeFile(dir + "/programs.pgpass",
              "127.0.0.1:" + std::to_string(bouncerPort) + ":site:palaver:" + password + "\n");
    chmod((dir + "/programs.pgpass").c_str(), 0600);
    const std::string conn = "host=127.0.0.1 port=" + std::to_string(bouncerPort) +
                             " dbname=site user=palaver passfile=" + dir + "/programs.pgpass";

    for (Site* s : {&a, &b}) {
      *s = makeSite({{"BanList", "banlist.txt"}});
      usePostgresConnection(*s, conn, direct);
    }
    // Host B mounts host A's data directory (the boards' uploads).
    fs::remove_all(b.dir + "/data");
    fs::create_directory_symlink(a.dir + "/data", b.dir + "/data");
    for (Site* s : {&a, &b}) writeConf(*s);
    initStore(a);
  }

  void TearDown() override {
    if (dir.empty()) return;
    std::ifstream pid(dir + "/pgbouncer.pid");
    pid_t p = 0;
    if (pid >> p && p > 0) kill(p, SIGTERM);
    for (Site* s : {&a, &b})
      if (!s->dir.empty()) removeSite(*s);
    for (int i = 0; i < 100 && bouncerPort && accepts(bouncerPort); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (const char* base = std::getenv("PALAVER_TEST_PGCONN")) sql(base, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    fs::remove_all(dir);
  }

  std::string dir, database, direct;
  int bouncerPort = 0;
  Site a, b;
};

TEST_F(PgTwoHostsTest, WhatOneHostDoesIsInForceOnTheOther) {
  // "palaver store init" again, from the other host: nothing more to make,
  // above all not a second secret.
  std::string again = std::string(PALAVER_BIN_DIR) + "/palaver --site '" + b.dir + "' store init";
  FILE* p = popen(again.c_str(), "r");
  ASSERT_TRUE(p);
  char line[256];
  std::string report;
  while (fgets(line, sizeof line, p)) report += line;
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(report, "store ready: PostgreSQL schema version 4 (nothing to create)\n");
  EXPECT_EQ(sql(direct, "SELECT length(value) FROM palaver_site WHERE name = 'secret'"), "32");
  EXPECT_FALSE(fs::exists(a.dir + "/Palaver.secret"));
  EXPECT_FALSE(fs::exists(b.dir + "/Palaver.secret"));

  // A board created through the Center of host A serves on host B.
  CgiResult created = postForm(a, "", "mode=create&db=shared&password=4817", kCenter);
  ASSERT_EQ(created.status, 0) << created.out;
  EXPECT_FALSE(fs::exists(a.dir + "/PalaverAdmin.conf"));
  makeBoard(a, "shared", {{"WriteMode", "anybody"}, {"MailToAdmin", "false"}, {"MailToSender", "false"},
                          {"UseSysDefHtml", "true"}});
  CgiResult emptyB = get(b, "db=shared");
  EXPECT_EQ(emptyB.status, 0) << emptyB.out;

  // The root password changed on A: B takes the new one, not the old; a
  // Center session made on A opens B's Center.
  CgiResult changed = postForm(a, "", "mode=newpasssave&cPassword=r00t&cPassword2=r00t&password=4817", kCenter);
  ASSERT_EQ(changed.status, 0) << changed.out;
  const std::string token = formPassword(changed.out);
  ASSERT_FALSE(token.empty());
  const std::string catalogue = "value='CREATE NEW DATABASE'";
  EXPECT_FALSE(contains(postForm(b, "", "mode=list&password=4817", kCenter).out, catalogue));
  EXPECT_TRUE(contains(postForm(b, "", "mode=list&password=r00t", kCenter).out, catalogue));
  EXPECT_TRUE(contains(postForm(b, "", "mode=list&password=" + queryValue(token), kCenter).out, catalogue));

  // Site texts and the ban list saved on A are B's at its next request.
  CgiResult texts = postForm(a, "", "mode=messagesave&password=r00t&cHtmlHead=%3Cp%3Eone+head%3C%2Fp%3E%0D%0A"
                                    "&cHtmlTail=%3Cp%3Eone+tail%3C%2Fp%3E&cMailHead=mh&cMailTail=mt"
                                    "&cBanList=203.0.113.9%0D%0Aword%3Aspamword",
                             kCenter);
  ASSERT_EQ(texts.status, 0) << texts.out;
  CgiResult listB = get(b, "db=shared");
  EXPECT_TRUE(contains(listB.out, "<p>one head</p>\n"));
  EXPECT_TRUE(contains(listB.out, "<p>one tail</p>"));
  CgiResult editorB = postForm(b, "", "mode=message&password=r00t", kCenter);
  EXPECT_EQ(textArea(editorB.out, "cBanList"), "203.0.113.9\nword:spamword");
  EXPECT_EQ(readFile(a.dir + "/message/head.html"), "<body bgcolor=white>\n<center>");  // files untouched

  // The settings of the Center's GLOBAL CONFIGURATION editor: saved on A,
  // read by B over its own Palaver.conf; Store and StoreConnection stay each
  // host's own.
  CgiResult config = postForm(a, "", "mode=config&password=r00t", kCenter);
  std::string settings = textArea(config.out, "cConfig");
  EXPECT_FALSE(contains(settings, "StoreConnection"));
  EXPECT_TRUE(contains(settings, "DefaultTitle = "));
  std::string title = settings.substr(settings.find("DefaultTitle = "));
  title = title.substr(0, title.find('\n'));
  settings.replace(settings.find(title), title.size(), "DefaultTitle = One Site Title");
  settings += "StoreConnection = host=192.0.2.1\n";
  CgiResult saved = postForm(a, "", "mode=configsave&password=r00t&cConfig=" + queryValue(settings), kCenter);
  ASSERT_EQ(saved.status, 0) << saved.out;
  EXPECT_TRUE(contains(get(b, "db=shared").out, "<title>One Site Title</title>"));

  // A post through A, read through B: the same bytes from either host.
  Multipart m = postWithUpload("shared", "Kim", "through host A", "one site, two hosts", "upload.txt",
                               "shared storage\n");
  CgiResult posted = postMultipart(a, "", m, "Palaver.cgi", {{"REMOTE_ADDR", "192.0.2.10"}});
  ASSERT_EQ(posted.status, 0) << posted.out;
  CgiResult readA = get(a, "db=shared&mode=read&num=1");
  CgiResult readB = get(b, "db=shared&mode=read&num=1");
  EXPECT_TRUE(contains(readB.out, "one site, two hosts"));
  // The hit of A's reading counted where B reads it.
  EXPECT_TRUE(contains(readA.out, "<font face='Arial'>Hits</font> : 1\n"));
  EXPECT_TRUE(contains(readB.out, "<font face='Arial'>Hits</font> : 2\n"));
  EXPECT_EQ(stable(get(a, "db=shared").out), stable(get(b, "db=shared").out));
  EXPECT_EQ(readFile(b.dir + "/data/shared/upload.txt"), "shared storage\n");

  // The ban list saved on A refuses a post on B.
  CgiResult refused = postMultipart(b, "", m, "Palaver.cgi", {{"REMOTE_ADDR", "203.0.113.9"}});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_TRUE(contains(refused.out, "Posting from your address is not allowed on this site."));

  // Visits through both hosts are counted in one place: the statistics and
  // the Center's figures of either host show all of them.
  const std::string visits = sql(direct, "SELECT count(*) FROM palaver_access WHERE board = 'shared'");
  const int before = std::atoi(visits.c_str());
  EXPECT_GE(before, 9);
  EXPECT_FALSE(fs::exists(a.dir + "/logs/access_log.shared"));
  CgiResult statB = get(b, "db=shared&mode=stat");
  EXPECT_TRUE(contains(statB.out, "Total accesses : " + std::to_string(before + 1) + " times"))
      << statB.out;
  CgiResult statA = get(a, "db=shared&mode=stat");
  EXPECT_TRUE(contains(statA.out, "Total accesses : " + std::to_string(before + 2) + " times"));

  // The Center's "Remove LOG" on B empties the records A wrote.
  CgiResult removed = postForm(b, "", "mode=rm_log&db=shared&password=r00t", kCenter);
  ASSERT_EQ(removed.status, 0) << removed.out;
  EXPECT_EQ(sql(direct, "SELECT count(*) FROM palaver_access WHERE board = 'shared'"), "0");
}

// A gdbm site moved into the shared store by "palaver migrate": its pages
// read the same after the switch, its root password, secret, texts and
// access records came along, and a second run refuses.
TEST_F(PgTwoHostsTest, MigrateMovesAGdbmSiteAndSwitchesIt) {
  Site g = makeSite();
  useGdbmStore(g);
  g.keys["StoreConnection"] = a.keys["StoreConnection"];
  writeConf(g);
  makeBoard(g, "moved", {{"WriteMode", "anybody"}, {"UseSysDefHtml", "true"}});
  addArticle(g, "moved", 1, 1, {{"Subject", "first of two"}});
  addArticle(g, "moved", 2, 2, {{"Subject", "second of two"}});
  writeFile(g.dir + "/message/head.html", "<p>moved head</p>");
  ASSERT_EQ(get(g, "", kCenter).status, 0);  // the root password file, made at the first visit
  ASSERT_TRUE(fs::exists(g.dir + "/PalaverAdmin.conf"));
  const std::string listBefore = stable(get(g, "db=moved").out);
  const std::string token = formPassword(postForm(g, "", "mode=list&password=4817", kCenter).out);
  ASSERT_FALSE(token.empty());
  const std::string visits = readFile(g.dir + "/logs/access_log.moved");

  const std::string migrate = std::string(PALAVER_BIN_DIR) + "/palaver --site '" + g.dir + "' migrate --to postgresql";
  ASSERT_EQ(std::system((migrate + " >/dev/null").c_str()), 0);
  EXPECT_TRUE(contains(readFile(g.dir + "/Palaver.conf"), "\nStore = postgresql\n"));
  EXPECT_TRUE(contains(listBefore, "<p>moved head</p>"));
  EXPECT_EQ(stable(get(g, "db=moved").out), listBefore);
  EXPECT_TRUE(contains(get(g, "db=moved&mode=read&num=2").out, "second of two"));
  // The root password and the secret came along: the session made before opens the Center.
  EXPECT_TRUE(contains(postForm(g, "", "mode=list&password=" + queryValue(token), kCenter).out,
                       "value='CREATE NEW DATABASE'"));
  // The access records: those of the files, then the visits since.
  std::string lines = sql(direct, "SELECT count(*) FROM palaver_access WHERE board = 'moved'");
  EXPECT_EQ(std::atoi(lines.c_str()),
            static_cast<int>(std::count(visits.begin(), visits.end(), '\n')) + 2);
  // Moved once: the site is on PostgreSQL now.
  EXPECT_NE(std::system((migrate + " >/dev/null 2>&1").c_str()), 0);
  removeSite(g);
}

// And back: a site moved to PostgreSQL, changed there (a post with an upload,
// site texts, the ban list, the shared settings), then moved back to gdbm
// files by "palaver migrate --to gdbm": its pages read as they did on
// PostgreSQL, its records, password, secret, texts, settings and access
// records are in its files. It refuses a board file it would replace and a
// site already on files.
TEST_F(PgTwoHostsTest, MigrateBackToGdbmKeepsRecordsPagesAndTheSitesFiles) {
  Site g = makeSite({{"BanList", "banlist.txt"}});
  useGdbmStore(g);
  g.keys["StoreConnection"] = a.keys["StoreConnection"];
  writeConf(g);
  makeBoard(g, "trip", {{"WriteMode", "anybody"}, {"MailToAdmin", "false"}, {"MailToSender", "false"},
                        {"UseSysDefHtml", "true"}});
  addArticle(g, "trip", 1, 1, {{"Subject", "first of the trip"}});
  Multipart m = postWithUpload("trip", "Lee", "with a file", "there and back", "trip.txt",
                               "stays on the shared storage\n");
  ASSERT_EQ(postMultipart(g, "", m, "Palaver.cgi", {{"REMOTE_ADDR", "192.0.2.20"}}).status, 0);
  ASSERT_EQ(get(g, "", kCenter).status, 0);  // the root password file
  const std::string token = formPassword(postForm(g, "", "mode=list&password=4817", kCenter).out);
  ASSERT_FALSE(token.empty());
  const std::string gdbmFile = dbPath(g, "trip");
  const std::map<std::string, std::string> original = readDb(gdbmFile);
  ASSERT_EQ(original.at("2.Filename"), "trip.txt");
  const std::string visits = readFile(g.dir + "/logs/access_log.trip");
  const std::string secret = readFile(g.dir + "/Palaver.secret");

  const std::string tool = std::string(PALAVER_BIN_DIR) + "/palaver --site '" + g.dir + "' migrate --to ";
  ASSERT_EQ(std::system((tool + "postgresql >/dev/null").c_str()), 0);
  // Changed on PostgreSQL: what only the store holds must come back.
  CgiResult texts = postForm(g, "", "mode=messagesave&password=4817&cHtmlHead=%3Cp%3Eback+head%3C%2Fp%3E"
                                    "&cHtmlTail=%3Cp%3Eback+tail%3C%2Fp%3E&cMailHead=mh2&cMailTail=mt2"
                                    "&cBanList=203.0.113.7",
                             kCenter);
  ASSERT_EQ(texts.status, 0) << texts.out;
  std::string settings = textArea(postForm(g, "", "mode=config&password=4817", kCenter).out, "cConfig");
  std::string title = settings.substr(settings.find("DefaultTitle = "));
  title = title.substr(0, title.find('\n'));
  settings.replace(settings.find(title), title.size(), "DefaultTitle = Round Trip Title");
  ASSERT_EQ(postForm(g, "", "mode=configsave&password=4817&cConfig=" + queryValue(settings), kCenter).status, 0);
  const std::string readPg = stable(get(g, "db=trip&mode=read&num=2").out);
  const std::string listPg = stable(get(g, "db=trip").out);
  EXPECT_TRUE(contains(listPg, "<p>back head</p>"));
  EXPECT_TRUE(contains(listPg, "<title>Round Trip Title</title>"));
  const std::string accessPg = sql(direct, "SELECT count(*) FROM palaver_access WHERE board = 'trip'");

  // The gdbm file of before is still there, with a hit fewer: refused, and
  // nothing written or switched.
  const std::string confPg = readFile(g.dir + "/Palaver.conf");
  auto [status, out] = run(tool + "gdbm");
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(contains(out, gdbmFile + " already exists with other records than the store's")) << out;
  EXPECT_EQ(readFile(g.dir + "/Palaver.conf"), confPg);
  EXPECT_EQ(readDb(gdbmFile), original);
  EXPECT_EQ(readFile(g.dir + "/message/head.html"), "<body bgcolor=white>\n<center>");
  for (const auto& entry : fs::directory_iterator(g.dir + "/data"))
    EXPECT_EQ(entry.path().filename().string().find(".migrate-"), std::string::npos);
  EXPECT_EQ(stable(get(g, "db=trip").out), listPg);

  fs::rename(gdbmFile, g.dir + "/trip.db.before");
  // An access log with a line the store never had: refused too.
  const std::string logFile = g.dir + "/logs/access_log.trip";
  writeFile(logFile, "1999/01/01(00:00) not in the store\n");
  std::tie(status, out) = run(tool + "gdbm");
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(contains(out, logFile + " holds lines the store does not")) << out;
  EXPECT_FALSE(fs::exists(gdbmFile));
  EXPECT_EQ(readFile(g.dir + "/Palaver.conf"), confPg);
  writeFile(logFile, visits);
  // A run that stops half-way through its renames (a file it cannot
  // replace): the site still serves from PostgreSQL, and the next run takes
  // the board file already in place and finishes.
  const std::string mailTail = g.dir + "/message/mailtail.txt";
  fs::remove(mailTail);
  fs::create_directory(mailTail);
  std::tie(status, out) = run(tool + "gdbm");
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(contains(out, "cannot rename")) << out;
  EXPECT_TRUE(fs::exists(gdbmFile));
  for (const char* sub : {"/data", "/message", "/logs", ""})
    for (const auto& entry : fs::directory_iterator(g.dir + sub)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.find(".migrate-") == std::string::npos && name.find(".tmp") == std::string::npos) << name;
    }
  EXPECT_EQ(readFile(g.dir + "/Palaver.conf"), confPg);
  EXPECT_EQ(stable(get(g, "db=trip").out), listPg);
  fs::remove(mailTail);
  ASSERT_EQ(std::system((tool + "gdbm >/dev/null").c_str()), 0);
  const std::string conf = readFile(g.dir + "/Palaver.conf");
  EXPECT_TRUE(contains(conf, "\nStore = gdbm\n"));
  EXPECT_TRUE(contains(conf, "\nDefaultTitle = Round Trip Title\n"));
  EXPECT_TRUE(contains(conf, "\nStoreConnection = " + g.keys["StoreConnection"] + "\n"));
  // The records as they were, but for the hit counted on PostgreSQL.
  std::map<std::string, std::string> expected = original;
  expected["2.Access"] = "1";
  EXPECT_EQ(readDb(gdbmFile), expected);
  struct stat st;
  ASSERT_EQ(stat(gdbmFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same pages (one more hit), the same upload.
  EXPECT_EQ(stable(get(g, "db=trip").out), listPg);
  std::string readBack = readPg;
  readBack.replace(readBack.find("Hits</font> : 1\n"), 16, "Hits</font> : 2\n");
  EXPECT_EQ(stable(get(g, "db=trip&mode=read&num=2").out), readBack);
  EXPECT_EQ(readFile(g.dir + "/data/trip/trip.txt"), "stays on the shared storage\n");
  // The site's files hold what the store held.
  EXPECT_EQ(readFile(g.dir + "/message/head.html"), "<p>back head</p>");
  EXPECT_EQ(readFile(g.dir + "/message/mailtail.txt"), "mt2");
  EXPECT_EQ(readFile(g.dir + "/banlist.txt"), "203.0.113.7");
  EXPECT_EQ(readFile(g.dir + "/Palaver.secret"), secret);
  EXPECT_TRUE(contains(postForm(g, "", "mode=list&password=" + queryValue(token), kCenter).out,
                       "value='CREATE NEW DATABASE'"));
  EXPECT_TRUE(contains(postForm(g, "", "mode=list&password=4817", kCenter).out, "value='CREATE NEW DATABASE'"));
  // The access log: the lines of the files, the visits on PostgreSQL (two
  // more after they were counted), then the two pages above.
  const std::string log = readFile(g.dir + "/logs/access_log.trip");
  EXPECT_EQ(log.compare(0, visits.size(), visits), 0);
  EXPECT_EQ(static_cast<int>(std::count(log.begin(), log.end(), '\n')), std::atoi(accessPg.c_str()) + 4);
  EXPECT_TRUE(contains(get(g, "db=trip&mode=stat").out,
                       "Total accesses : " + std::to_string(std::atoi(accessPg.c_str()) + 5) + " times"));
  // On files now: a second run refuses.
  std::tie(status, out) = run(tool + "gdbm");
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(contains(out, "already gdbm")) << out;
  removeSite(g);
}

}  // namespace
