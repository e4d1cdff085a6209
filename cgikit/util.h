// Environment snapshot, cookie dates, file helpers, counters and input checks.
#pragma once

#include <ctime>
#include <string>

// The CGI variables of the request (hEnv: nullptr when unset; valid until
// the end of the request)
// and the local date and time of the call.
struct CgiEnv {
  const char* auth_type;
  const char* content_length;
  const char* content_type;
  const char* document_root;
  const char* gateway_interface;
  const char* http_accept;
  const char* http_cookie;
  const char* http_user_agent;
  const char* query_string;
  const char* remote_addr;
  const char* remote_host;
  const char* remote_user;
  const char* remote_port;
  const char* request_method;
  const char* script_name;
  const char* script_filename;
  const char* server_name;
  const char* server_protocol;
  const char* server_port;
  const char* server_software;
  const char* server_admin;
  int year, month, day, hour, minute, second;
};

void hCgienv(CgiEnv& env);
// Writes the cookie date ("Sat,  5-Jun-1999 21:49:08 GMT") of now + offset
// seconds into buf and returns that moment.
time_t hGetGMTTime(std::string& buf, long offset);
int hCheckFile(const std::string& path);
int hSendFile(const std::string& path);
int hReadCounter(const std::string& path);
int hSaveCounter(const std::string& path, int number);
int hUpdateCounter(const std::string& path);
int hCheckEmail(const char* s);
int hCheckURL(const char* s);
int hStr09AZaz(const char* s);
