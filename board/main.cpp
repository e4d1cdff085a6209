#include "board/plv.h"

int main(int argc, char** argv) { return plvMain(argc, argv); }
