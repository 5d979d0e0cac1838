// fuzz/message_fuzz.cpp - the whole filter in process: every input is a
// message, run through one filter object per option set of option_sets.sh.
//
// Checked besides memory safety: a run ends with success or with one of the
// failures an input may cause (a part's delimiter line that is the last line
// and has no line end, a header block past the position limit); no warning
// names an internal error other than a signed type without a boundary; the
// temporary file, in a private directory, is never left behind; and the
// same filter gives the same bytes when it runs the message again.
#include <sysexits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "fuzz/target_support.h"

namespace trailmarker::fuzz {

// trapping_log - fails on a warning that names an internal error
class trapping_log final : public log_t {
 public:
  void write(int, const char* message, bool, int) override {
    if (std::strncmp(message, "internal error: ", 16) == 0 &&
        std::strcmp(message, msg::changing_non_multipart) != 0) {
      fail(message);
    }
  }
};

struct option_set {
  const char* plain;
  const char* html;
  const char* mime;
  bool html_mime;
  bool smart;
  signed_handling signed_mail = signed_handling::strip;
  footer_place place = footer_place::end;
};

// The sets of fuzz/option_sets.sh.
constexpr option_set option_sets[] = {
    {"plain.txt", nullptr, nullptr, false, false},
    {nullptr, "html.html", nullptr, false, false},
    {nullptr, nullptr, "mime.txt", false, false},
    {nullptr, nullptr, "mime.html", true, false},
    {"plain.txt", "html.html", nullptr, false, true},
    {"plain.txt", "html.html", "mime.html", true, true},
    {"unicode.txt", "unicode.html", nullptr, false, true},
    {"plain.txt", "html.html", nullptr, false, false, signed_handling::wrap},
    {"plain.txt", nullptr, "mime.html", true, true, signed_handling::skip},
    {"plain.txt", "html.html", nullptr, false, true, signed_handling::strip,
     footer_place::above_quote},
};

struct fixture {
  std::string directory;
  std::vector<std::unique_ptr<filter>> filters;
};

static fixture& shared() {
  static fixture* made = [] {
    auto* f = new fixture;
    std::string templ = (std::filesystem::temp_directory_path() / "message-fuzz.XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) fail("cannot make a private directory");
    f->directory = templ;
    trapping_log log;
    const std::string footers = TRAILMARKER_FUZZ_FOOTERS;
    for (const auto& set : option_sets) {
      std::string plain, html, mime;
      filter_options o;
      const auto path = [&](std::string& held, const char* name) -> const char* {
        if (name == nullptr) return nullptr;
        held = footers + "/" + name;
        return held.c_str();
      };
      o.plain_footer_file = path(plain, set.plain);
      o.html_footer_file = path(html, set.html);
      o.mime_footer_file = path(mime, set.mime);
      o.html_mime_footer = set.html_mime;
      o.smart_footer = set.smart;
      o.signed_mail = set.signed_mail;
      o.place = set.place;
      try {
        f->filters.push_back(std::make_unique<filter>(o, log));
      } catch (const failure&) {
        fail("cannot load the fuzzing footers");
      }
    }
    return f;
  }();
  return *made;
}

static bool caused_by_input(const outcome& o) {
  // By text: the same message may stand at two addresses.
  const auto is = [&](const char* m) { return std::strcmp(o.message, m) == 0; };
  return o.status == EX_OK || (o.status == EX_SOFTWARE && (is(msg::missing_eol_at_boundary) ||
                                                           is(msg::header_block_too_large)));
}

}  // namespace trailmarker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailmarker;
  using namespace trailmarker::fuzz;
  fixture& f = shared();
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  run_options options;
  options.temporary_directory = f.directory.c_str();
  options.seed = 1;
  trapping_log log;
  for (const auto& one : f.filters) {
    std::string first, second;
    memory_source in1(message), in2(message);
    string_sink out1(first), out2(second);
    const outcome o = one->run(in1, out1, log, options);
    if (!caused_by_input(o)) fail(o.message != nullptr ? o.message : "failure without a message");
    if (!std::filesystem::is_empty(f.directory)) fail("temporary file left");
    const outcome again = one->run(in2, out2, log, options);
    if (again.status != o.status || second != first) fail("a second run gives another result");
  }
  return 0;
}
