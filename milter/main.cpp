// milter/main.cpp - the entry point of the milter daemon: the one
// milter_daemon, which holds the process's state, made and run.
#include "milter/milter.h"

int main(int argc, char** argv) {
  trailmarker::milter_daemon process;
  return process.run(argc, argv);
}
