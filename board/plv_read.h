// The article page (module plv_read): loading an article with its hit
// count, and the preview of a text attachment.
#pragma once

#include <string>

// One article as the article page shows it.
struct Article {
  int number = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string name;  // trimmed, quotes as backquotes
  std::string email;
  std::string subject;
  std::string text;
  std::string filename;
  std::string filesize;
  std::string ip;    // "Anonymous Host" when stored empty
  std::string host;  // "Anonymous Host" when stored empty
  int lines = 0;
  int hits = 0;  // after this reading
  int parent = 0;
};

// Opens the board database at path as writer, loads article num and counts
// the hit (<n>.Access + 1, stored). Returns 1 when loaded; 0 when one of the
// Name, Email, Subject, Text, Date, IP, Domain records is missing (nothing is
// stored then). The database is closed either way.
int getArticle(const std::string& path, int num, Article& article);
// Prints the file's first pieces of at most 1000 bytes (one per line) through
// hPuts(mode); limit 0 (or negative) prints the whole file. 1 when the file
// could be opened, else 0 and nothing printed.
int previewFile(const std::string& path, int limit, int mode);
