#include "center/adm.h"

int main(int argc, char** argv) { return admMain(argc, argv); }
