// milter/main.cpp - the entry point of the milter daemon.
#include "milter/milter.h"

int main(int argc, char** argv) { return trailmarker::milter_main(argc, argv); }
