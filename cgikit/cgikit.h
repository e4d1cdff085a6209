// The CGI toolkit: request decoding, settings files and cookies, the error
// page, HTML text output and small utilities. Linked into both programs.
#pragma once

#include "cgikit/request.h"
#include "cgikit/settings.h"
#include "cgikit/error.h"
#include "cgikit/output.h"
#include "cgikit/util.h"
#include "cgikit/escape.h"
#include "cgikit/utf8.h"
