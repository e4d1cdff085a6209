/*
 * Runs plvMain through hServe, whose result becomes the exit status.
 */
#include "board/plv.h"
#include "cgikit/fastcgi.h"

int main(int argc, char** argv) { return hServe(plvMain, plvResetRequest, argc, argv); }
