// bench/fields_bench.cpp - what filling a footer costs a message.
//
// fields_bench [MESSAGES] - the same 5 KB messages (text/plain and
// multipart/alternative, from 100 senders in turn) filtered in one process
// with a plain and an HTML footer as they stand, then with the same footers
// holding five fields filled from a directory of 100 000 rows; each the
// median of five rounds of MESSAGES messages (default 20 000).  Also the
// time to load that directory.  Files go to a fresh directory under /tmp.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/byte_io.h"
#include "base/diagnostics.h"
#include "filter/filter.h"

namespace {

using trailmarker::filter;
using trailmarker::filter_options;
using clock_type = std::chrono::steady_clock;

// Drops each line, so that the cost of logging stays out of the timings.
class quiet_log final : public trailmarker::log_t {
 public:
  void write(int, const char*, bool, int) override {}
};

void put(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // filter opens it.
  std::ofstream(path, std::ios::binary) << text;
}

// Appends whole lines only, so the result may run past size: 5000 gives 81 lines of 62 bytes, 5022
// in all.
std::string text_lines(std::size_t size) {
  std::string s;
  while (s.size() < size) s += "The quick brown fox jumps over the lazy dog, again and again.\n";
  return s;
}

// Builds 200 messages, a plain one and then a multipart one for each sender.
std::vector<std::string> messages() {
  std::vector<std::string> all;
  const std::string text = text_lines(5000);
  for (int i = 0; i < 100; ++i) {
    // The factor spreads the senders over the directory while keeping each within it: the last is
    // 99 * 997 = 98703, below the 100000 rows that main writes. With fewer rows some senders would
    // have no entry.
    const std::string from = "From: \"User " + std::to_string(i) + "\" <user" +
                             std::to_string(i * 997) + "@example.com>\n";
    all.push_back(from +
                  "Subject: hello\nMIME-Version: 1.0\n"
                  "Content-Type: text/plain; charset=utf-8\n\n" +
                  text);
    // The cut at 2500 bytes falls 20 bytes into a line, so the line break before --b is needed to
    // put the delimiter at a line start.
    all.push_back(from +
                  "Subject: hello\nMIME-Version: 1.0\n"
                  "Content-Type: multipart/alternative; boundary=\"b\"\n\n--b\n"
                  "Content-Type: text/plain; charset=utf-8\n"
                  "Content-Transfer-Encoding: quoted-printable\n\n" +
                  text.substr(0, 2500) +
                  "\n--b\nContent-Type: text/html; charset=utf-8\n\n<html><body><p>" +
                  text.substr(0, 2500) + "</p></body></html>\n--b--\n");
  }
  return all;
}

// per_message_us - the median over five rounds of the microseconds a message
double per_message_us(const filter& f, const std::vector<std::string>& input, int count) {
  quiet_log log;
  std::vector<double> rounds;
  for (int r = 0; r < 5; ++r) {
    const auto start = clock_type::now();
    for (int i = 0; i < count; ++i) {
      // Source and sink are made anew for each message, as a memory_source is used up by reading.
      // It only views the string, which input keeps alive.
      trailmarker::memory_source in(input[static_cast<std::size_t>(i) % input.size()]);
      trailmarker::discarding_sink out;
      trailmarker::run_options options;
      // The same seed for each run, so that it makes no difference between rounds or between the
      // two filters.
      options.seed = 1;
      // A run that failed could be faster or slower than a real one, so a single failure ends the
      // benchmark instead of skewing the figure.
      if (f.run(in, out, log, options).status != 0) std::abort();
    }
    const std::chrono::duration<double, std::micro> took = clock_type::now() - start;
    rounds.push_back(took.count() / count);
  }
  std::sort(rounds.begin(), rounds.end());
  // The middle of five sorted rounds: 10, 11, 12, 13 and 90 give 12, where the mean would be 27.2.
  return rounds[2];
}

}  // namespace

int main(int argc, char** argv) {
  // The default goes through the 200 messages 100 times in each round.
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  // mkdtemp writes the name it chose over the X's, so this must be a writable array; dir then
  // points into it.
  char dir_template[] = "/tmp/fields_bench.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  const std::string d = dir;
  put(d + "/plain.txt",
      "\n-- \nJane Doe\nHead of Research, Europe\nPhone: +1 555 0100\n"
      "Mail: jane@example.com\nACME Corp.\n");
  put(d + "/plain.html",
      "<p>-- <br>Jane Doe<br>Head of Research, Europe<br>"
      "Phone: +1 555 0100<br>Mail: jane@example.com<br>ACME Corp.</p>\n");
  put(d + "/fields.txt",
      "\n-- \n{{name}}\n{{title}}\nPhone: {{phone}}\nMail: {{email}}\n"
      "{{company}}\n");
  put(d + "/fields.html",
      "<p>-- <br>{{name}}<br>{{title}}<br>Phone: {{phone}}<br>"
      "Mail: {{email}}<br>{{company}}</p>\n");
  std::string csv = "email,name,title,phone,company\n";
  // The comma in the name and the quotes in the company make the reader handle quoted fields. Row
  // 7 has the name "User 7, Jr" in quotes, and its company reads ACME "Labs" once the doubled
  // quotes are undone.
  for (int i = 0; i < 100000; ++i) {
    const std::string n = std::to_string(i);
    csv += "user" + n + "@example.com,\"User " + n + ", Jr\",Engineer " + std::to_string(i % 50) +
           ",+1 555 " + n + ",\"ACME \"\"Labs\"\"\"\n";
  }
  put(d + "/people.csv", csv);

  quiet_log log;
  // Named strings keep the characters behind each c_str() below in place until main returns.
  const std::string plain_txt = d + "/plain.txt", plain_html = d + "/plain.html";
  const std::string fields_txt = d + "/fields.txt", fields_html = d + "/fields.html";
  const std::string people = d + "/people.csv";
  filter_options plain_options;
  plain_options.plain_footer_file = plain_txt.c_str();
  plain_options.html_footer_file = plain_html.c_str();
  filter_options filled_options = plain_options;
  filled_options.plain_footer_file = fields_txt.c_str();
  filled_options.html_footer_file = fields_html.c_str();
  filled_options.directory_file = people.c_str();

  // The clock covers the whole constructor, footer files included; the plain filter is built after
  // it has stopped.
  const auto load_start = clock_type::now();
  const filter filled(filled_options, log);
  const std::chrono::duration<double, std::milli> load = clock_type::now() - load_start;
  const filter plain(plain_options, log);

  const std::vector<std::string> input = messages();
  // Both filters get the same messages and count, so the difference between the two figures is
  // what the fields add.
  const double plain_us = per_message_us(plain, input, count);
  const double filled_us = per_message_us(filled, input, count);
  std::printf("directory of 100000 rows (%zu bytes) loaded in %.1f ms\n", csv.size(), load.count());
  std::printf("plain footers:  %.2f us a message\n", plain_us);
  // The change is relative to the plain footers: 50 us and then 60 us would print as +10.00 us,
  // +20.0 %.
  std::printf("filled footers: %.2f us a message (%+.2f us, %+.1f %%)\n", filled_us,
              filled_us - plain_us, 100.0 * (filled_us - plain_us) / plain_us);
  // rmdir removes only an empty directory, so a file added above must be listed here too.
  for (const char* f : {"plain.txt", "plain.html", "fields.txt", "fields.html", "people.csv"}) {
    unlink((d + "/" + f).c_str());
  }
  rmdir(dir);
  return 0;
}
