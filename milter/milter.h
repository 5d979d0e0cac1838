// milter/milter.h - the daemon: libmilter's callbacks around
// incoming_message, and the start-up.
//
// libmilter runs each connection from the mail server on a thread of its
// own; a connection's state (its facts and the message in progress) hangs
// off the connection's context, and the filters (the command line's, or one
// for each footer set of a policy file) are shared read-only by all of
// them.  A policy is read at start and again on SIGUSR1 or when its file
// has changed (see policy_state.h).  Every message ends in one of three ways: accepted with
// the filter's edits, accepted as it came (unchanged, or by -a after a failure), or deferred with a
// 4xx.  It is never rejected.  One line goes to the mail log for each, with the queue ID.
#pragma once

#include <string>

#include "filter/filter.h"
#include "policy/policy.h"

namespace trailmarker {

// milter_main - the program: options, footers, socket, then serve until
// stopped; returns the exit status
int milter_main(int argc, char** argv);

}  // namespace trailmarker
