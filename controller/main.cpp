#include "controller/in_core.h"

int main(int argc, char** argv) { return MAIN_iRun(argc, argv); }
