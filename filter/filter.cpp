// filter/filter.cpp - loading the footers and running one message.
#include "filter/filter.h"

#include <sys/random.h>
#include <sysexits.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "codec/charset.h"
#include "filter/message_walk.h"
#include "footer/footer_files.h"

namespace trailmarker {

struct filter::footers {
  // Each text, or null where no footer was given; it points into its buffer.
  const char* plain = nullptr;
  const char* html = nullptr;
  const char* mime = nullptr;
  std::string plain_buffer, html_buffer, mime_buffer;
  bool smart = false;
  bool html_mime = false;
  signed_handling signed_mail = signed_handling::strip;
  footer_place place = footer_place::end;
};

bool parse_signed_handling(std::string_view text, signed_handling& choice) {
  if (text == "strip") {
    choice = signed_handling::strip;
  } else if (text == "wrap") {
    choice = signed_handling::wrap;
  } else if (text == "skip") {
    choice = signed_handling::skip;
  } else {
    return false;
  }
  return true;
}

filter::filter(const filter_options& options, log_t& log) : footers_(new footers) {
  footers& f = *footers_;
  f.smart = options.smart_footer;
  f.html_mime = options.html_mime_footer;
  f.signed_mail = options.signed_mail;
  f.place = options.place;
  // Each buffer is owned at once, so that a loading that fails half way
  // leaves nothing behind.
  const auto load = [&log, &options](const char*& text, std::string& owner, const char* file,
                                     const char* prefix, const char* suffix) {
    loaded_footer loaded;
    try {
      loaded = load_footer(file, prefix, suffix, options.footer_charset);
    } catch (failure& failed) {
      if (failed.result.status != EX_OSERR) failed.result.subject = file;  // which of them
      throw;
    }
    owner = std::move(loaded.text);
    text = owner.c_str();
    const char* footer = text;
    const reporter warn{&log};
    if (loaded.replaced > 0)
      warn.warning((std::string(msg::footer_not_in_its_charset) + ": " + file).c_str());
    // Footer files are UTF-8; any other is placed byte for byte, unconverted.
    if (!is_utf8(footer)) {
      warn.warning((std::string(msg::footer_not_utf8) + ": " + file +
                    " (convert it, e.g. iconv -f latin1 -t utf-8, or name its charset:"
                    " --footer-charset=NAME, or charset=NAME in the policy)")
                       .c_str());
    }
  };
  try {
    if (options.plain_footer_file != nullptr) {
      load(f.plain, f.plain_buffer, options.plain_footer_file, f.smart ? plain_prefix : nullptr,
           f.smart ? plain_suffix : nullptr);
    }
    if (options.html_footer_file != nullptr) {
      load(f.html, f.html_buffer, options.html_footer_file, f.smart ? html_prefix : nullptr,
           f.smart ? html_suffix : nullptr);
    }
    if (options.mime_footer_file != nullptr) {
      load(f.mime, f.mime_buffer, options.mime_footer_file, nullptr, nullptr);
    }
  } catch (const std::bad_alloc&) {
    throw failure{outcome{EX_OSERR, msg::out_of_memory, false, 0}};
  }
}

filter::~filter() = default;

outcome filter::run(byte_source& in, byte_sink& out, log_t& log, const run_options& options) const {
  try {
    const walk_footers f{footers_->plain, footers_->html,      footers_->mime,
                         footers_->smart, footers_->html_mime, footers_->signed_mail,
                         footers_->place};
    const auto walk = std::make_unique<message_walk>(in, out, log, f, options);
    walk->run();
  } catch (const failure& f) {
    return f.result;
  } catch (const std::bad_alloc&) {
    return outcome{EX_OSERR, msg::out_of_memory, false, 0};
  }
  return outcome{};
}

}  // namespace trailmarker
