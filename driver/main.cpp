// driver/main.cpp - the entry point.
#include "driver/command_line.h"

int main(int argc, char** argv) { return trailmarker::trailmarker_main(argc, argv); }
