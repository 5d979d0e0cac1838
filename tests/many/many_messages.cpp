// tests/many/many_messages.cpp - many messages through one filter object
// per option set: one after another, then from eight threads at once, each
// result (bytes, log lines, status) equal to what the command line gives.
//
//   many_messages BINARY PRELOAD FOOTER_DIR PATH...
//
// BINARY is the command line, run with PRELOAD (the syslog stand-in, which
// writes "<level>: <line>" to standard error) for every message and option
// set; each PATH is a message or a directory searched for messages (every
// regular file but *.md).  Generated boundaries are random in both, so their
// letters are masked before the outputs are compared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "filter/filter.h"

extern char** environ;

namespace {

using namespace trailmarker;

// The defaulted comparison covers output, log and status together, so a run counts as equal only
// when all three agree.
struct result {
  std::string output;
  std::string log;  // "<level>: <line>\n" each
  int status = 0;
  bool operator==(const result&) const = default;
};

// line_log - the lines as the syslog stand-in writes them
class line_log final : public log_t {
 public:
  void write(int priority, const char* message, bool with_errno, int error_number) override {
    // Any priority other than LOG_ERR and LOG_NOTICE gets the warning prefix, lower ones such as
    // LOG_INFO included.
    text_ += priority == LOG_ERR ? "err: " : priority == LOG_NOTICE ? "notice: " : "warning: ";
    text_ += outcome{0, message, with_errno, error_number}.text();
    text_ += '\n';
  }

  // text - every line so far
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A file that cannot be opened reads as an empty string, with no error raised. Binary mode keeps
// the bytes exactly as they are, which the comparison depends on.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only the exact shape, thirteen letters from A to P between the fixed parts, is replaced; a
// boundary of any other length stays and would show as a difference. The regex is built once, on
// first use, and then only read, so several threads can share it.
std::string masked(const std::string& s) {
  static const std::regex generated("=_trailmarker_boundary_[A-P]{13}_=");
  return std::regex_replace(s, generated, "=_trailmarker_boundary_X_=");
}

// Both members have to describe the same settings, one for the command line and one for the filter
// object. The options are filled from c_str() of path strings in main, so those strings have to
// outlive them and stay unmodified.
struct option_set {
  std::vector<std::string> args;
  filter_options options;
};

// run_command - the command line on one message, in a scratch directory
result run_command(const std::string& binary, const std::string& preload,
                   const std::vector<std::string>& args, const std::string& input,
                   const std::string& scratch) {
  // The three names are fixed, so two runs at the same time need different scratch directories.
  const std::string in = scratch + "/in", out = scratch + "/out", err = scratch + "/err";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it as standard input.
  std::ofstream(in, std::ios::binary) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This list is the child's whole environment; nothing is inherited from the test. The second
  // entry keeps AddressSanitizer, when built in, from refusing to start because another library is
  // preloaded ahead of its runtime.
  std::vector<std::string> env_strings = {"LD_PRELOAD=" + preload,
                                          "ASAN_OPTIONS=verify_asan_link_order=0"};
  // These pointers refer into env_strings, which therefore must not change before the spawn. The
  // null at the end marks the end of the list, as it does for argv below.
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_strings = {"trailmarker"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  result r;
  // posix_spawn returns an error number instead of setting errno. The status -1 is one that no
  // exited child can report, since exit codes read back as 0 to 255.
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
    r.status = -1;
    return r;
  }
  posix_spawn_file_actions_destroy(&actions);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child killed by a signal is reported the way shells do it: signal 11 gives 139.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.output = masked(read_file(out));
  r.log = read_file(err);
  return r;
}

// run_in_process - the same message through a filter object
result run_in_process(const filter& f, const std::string& input, const char* scratch) {
  result r;
  memory_source in(input);
  string_sink out(r.output);
  line_log log;
  run_options options;
  options.temporary_directory = scratch;
  const outcome o = f.run(in, out, log, options);
  // A failure comes back in the outcome, so it is appended here as an err line, after whatever the
  // run logged itself, to be compared with the command line's log.
  if (o.status != 0) log.write(LOG_ERR, o.message, o.with_errno, o.error_number);
  r.status = o.status;
  r.log = log.text();
  r.output = masked(r.output);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: many_messages BINARY PRELOAD FOOTER_DIR PATH...\n");
    return 2;
  }
  const std::string binary = argv[1], preload = argv[2], footers = argv[3];
  std::vector<std::string> inputs;
  for (int i = 4; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file() && e.path().extension() != ".md") inputs.push_back(e.path());
      }
    } else if (std::filesystem::is_regular_file(p)) {
      inputs.push_back(p);
    }
  }
  // Directory iteration has no specified order; sorting gives each message the same job number on
  // every run over the same files.
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no messages found\n");
    return 1;
  }

  const std::string p = footers + "/plain.txt", h = footers + "/html.html",
                    m = footers + "/mime.txt", mh = footers + "/mime.html";
  // The options are positional: plain file, HTML file, MIME file, then whether the MIME file is
  // HTML (-H rather than -P), then -s. Each row has to say the same thing twice.
  std::vector<option_set> sets = {
      {{"--"}, {}},
      {{"-p", p}, {p.c_str()}},
      {{"-h", h}, {nullptr, h.c_str()}},
      {{"-p", p, "-h", h}, {p.c_str(), h.c_str()}},
      {{"-P", m}, {nullptr, nullptr, m.c_str()}},
      {{"-p", p, "-H", mh}, {p.c_str(), nullptr, mh.c_str(), true}},
      {{"-s", "-p", p, "-h", h}, {p.c_str(), h.c_str(), nullptr, false, true}},
      {{"-s", "-p", p, "-h", h, "-H", mh}, {p.c_str(), h.c_str(), mh.c_str(), true, true}},
  };
  // One filter per set, at the same index as in sets, serves every message and later all threads,
  // so state carried over from one run to another would show up as a difference.
  std::vector<std::unique_ptr<filter>> filters;
  line_log loading;
  for (const auto& s : sets) filters.push_back(std::make_unique<filter>(s.options, loading));

  char scratch_template[] = "/tmp/many-messages.XXXXXX";
  // mkdtemp writes the chosen name over the X's, which is why the template is a writable array.
  if (mkdtemp(scratch_template) == nullptr) return 1;
  const std::string scratch = scratch_template;

  std::vector<std::string> messages;
  for (const auto& path : inputs) messages.push_back(read_file(path));
  // Job j stands for message j / sets.size() under set j % sets.size(): with the eight sets above,
  // job 19 is message 2 with set 3.
  const std::size_t jobs = messages.size() * sets.size();

  // What the command line gives, eight at a time.
  std::vector<result> expected(jobs);
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&, t] {
        const std::string dir = scratch + "/cli" + std::to_string(t);
        std::filesystem::create_directory(dir);
        // fetch_add hands each job number to exactly one worker, and a worker writes only
        // expected[j], a slot allocated beforehand, so no lock is needed.
        for (std::size_t j; (j = next.fetch_add(1)) < jobs;) {
          expected[j] = run_command(binary, preload, sets[j % sets.size()].args,
                                    messages[j / sets.size()], dir);
        }
      });
    }
    for (auto& w : workers) w.join();
  }

  int differences = 0;
  std::mutex report;
  // It reads expected without a lock, which works because the workers that filled it have been
  // joined. The mutex guards the count and keeps the lines of one report together.
  const auto check = [&](std::size_t j, const result& got, const char* how) {
    if (got == expected[j]) return;
    const std::lock_guard<std::mutex> lock(report);
    ++differences;
    std::string what;
    if (got.output != expected[j].output) what += " output";
    if (got.log != expected[j].log) what += " log";
    if (got.status != expected[j].status) what += " status";
    std::printf("DIFFERS (%s): %s [set %zu]:%s\n", how, inputs[j / sets.size()].c_str(),
                j % sets.size(), what.c_str());
    if (got.log != expected[j].log) {
      std::printf("  command line log:\n%s  in process log:\n%s", expected[j].log.c_str(),
                  got.log.c_str());
    }
  };

  const std::string in_process = scratch + "/in-process";
  std::filesystem::create_directory(in_process);
  for (std::size_t j = 0; j < jobs; ++j) {
    check(j,
          run_in_process(*filters[j % sets.size()], messages[j / sets.size()], in_process.c_str()),
          "one after another");
  }
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&] {
        // Here all threads share one temporary directory, so this pass also exercises temporary
        // names chosen at the same time.
        for (std::size_t j; (j = next.fetch_add(1)) < jobs;) {
          check(j,
                run_in_process(*filters[j % sets.size()], messages[j / sets.size()],
                               in_process.c_str()),
                "eight threads");
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  // This has to come after both passes and before the scratch directory is removed.
  const bool left = !std::filesystem::is_empty(in_process);
  if (left) std::printf("a temporary file was left behind\n");
  std::filesystem::remove_all(scratch);
  // Each job ran twice in process and each mismatch counts once per pass: 3 messages with 8 sets
  // make 48 runs.
  std::printf("%zu messages x %zu option sets, twice in process: %d passed, %d failed\n",
              messages.size(), sets.size(), static_cast<int>(2 * jobs) - differences, differences);
  return differences == 0 && !left ? 0 : 1;
}
