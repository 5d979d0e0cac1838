// driver/command_line.h - the whole life of the process: options, footers,
// one run over the message, the outcome logged, exit.
#pragma once

namespace trailmarker {

// trailmarker_main - run the filter on standard input and output; the
// process's exit status
int trailmarker_main(int argc, char** argv);

}  // namespace trailmarker
