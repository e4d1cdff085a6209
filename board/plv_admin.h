// Board administration (module plv_admin): the password check and its page
// (declared in board/plv.h), the board settings form and its save.
#pragma once

#include "board/plv.h"

// Writes the settings page, page frame included, and returns. The request's
// password (when it has one) travels on as a hidden field.
void admin_form(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
