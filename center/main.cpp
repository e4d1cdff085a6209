/*
 * Hands the Center's request handler and its reset function to hServe.
 */
#include "center/adm.h"
#include "cgikit/fastcgi.h"

int main(int argc, char** argv) { return hServe(admMain, admResetRequest, argc, argv); }
