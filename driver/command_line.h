// driver/command_line.h - the whole life of the process: options, footers,
// one walk over the message, exit.
#pragma once

namespace trailmarker {

extern bool smart_footer;      // -s: footers carry markers, old ones are removed
extern bool html_mime_footer;  // -H (true) or -P (false): the MIME footer's type

// trailmarker_main - run the filter; never returns
[[noreturn]] void trailmarker_main(int argc, char** argv);

}  // namespace trailmarker
