// filter/filter.cpp - loading the footers and running one message.
#include "filter/filter.h"

#include <sys/random.h>
#include <sysexits.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "codec/charset.h"
#include "filter/exceptions.h"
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
  std::unique_ptr<exception_rules> exceptions;  // null: none
  // Templates of the footers that have fields, and the directory.
  std::unique_ptr<footer_template> plain_fields, html_fields, mime_fields;
  std::unique_ptr<sender_directory> senders;         // a CSV file's, owned
  const sender_directory* shared_senders = nullptr;  // that, or the caller's
  bool defer_on_directory_failure = false;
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
  if (options.skip_auto_generated || options.skip_replies || !options.skip_headers.empty()) {
    f.exceptions = std::make_unique<exception_rules>(options.skip_auto_generated,
                                                     options.skip_replies, options.skip_headers);
  }
  f.place = options.place;
  // Each buffer is owned at once, so that a loading that fails half way
  // leaves nothing behind.
  const auto load = [&log, &options](const char*& text, std::string& owner, const char* file,
                                     const char* prefix, const char* suffix) {
    loaded_footer loaded;
    try {
      loaded = load_footer(file, prefix, suffix, options.footer_charset);
    } catch (failure& failed) {
      // which of them, unless the line names what failed already
      if (failed.result.status != EX_OSERR && failed.result.subject.empty()) {
        failed.result.subject = file;
      }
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
    // Named for footer files or not, an unknown charset is a usage error.
    require_footer_charset(options.footer_charset);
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
    const auto parse = [](const char* text, bool html) {
      std::unique_ptr<footer_template> t;
      if (text != nullptr && std::strstr(text, "{{") != nullptr) {
        t = std::make_unique<footer_template>(text, html);
        if (!t->has_fields()) t.reset();
      }
      return t;
    };
    f.plain_fields = parse(f.plain, false);
    f.html_fields = parse(f.html, true);
    f.mime_fields = parse(f.mime, f.html_mime);
    if (options.directory != nullptr) {
      f.shared_senders = options.directory;
    } else if (options.directory_file != nullptr) {
      // An LDAP server is asked by a daemon, which keeps its answers; a
      // run of the command line would ask it for every message.
      if (is_ldap_url(options.directory_file)) {
        throw failure{outcome{options.directory_failure_status, msg::ldap_milter_only, false, 0,
                              options.directory_file}};
      }
      f.senders =
          std::make_unique<csv_directory>(options.directory_file, options.directory_failure_status);
      f.shared_senders = f.senders.get();
    }
    f.defer_on_directory_failure = options.defer_on_directory_failure;
  } catch (const std::bad_alloc&) {
    throw failure{outcome{EX_OSERR, msg::out_of_memory, false, 0}};
  }
}

// Defined here because unique_ptr needs the complete footers type to delete it, and the header
// only declares it.
filter::~filter() = default;

outcome filter::run(byte_source& in, byte_sink& out, log_t& log, const run_options& options) const {
  try {
    const footers& own = *footers_;
    walk_footers f{own.plain,
                   own.html,
                   own.mime,
                   own.smart,
                   own.html_mime,
                   own.signed_mail,
                   own.plain_fields.get(),
                   own.html_fields.get(),
                   own.mime_fields.get(),
                   own.shared_senders,
                   own.defer_on_directory_failure,
                   {},
                   own.place};
    // The skip rules read the top-level header block first, then the walk
    // reads it again from what they kept.
    std::unique_ptr<block_replay> replay;
    if (own.exceptions) {
      replay = std::make_unique<block_replay>(in);
      f.passed_as_it_came = own.exceptions->reason(replay->block());
      if (!f.passed_as_it_came.empty()) {
        if (options.skipped) {
          options.skipped(f.passed_as_it_came);
        } else {
          reporter(&log).notice(
              (std::string(msg::not_filtered) + ": " + f.passed_as_it_came).c_str());
        }
      }
    }
    byte_source& source = replay ? *replay : in;
    const auto walk = std::make_unique<message_walk>(source, out, log, f, options);
    walk->run();
  } catch (const failure& f) {
    return f.result;
  } catch (const std::bad_alloc&) {
    return outcome{EX_OSERR, msg::out_of_memory, false, 0};
  }
  return outcome{};
}

}  // namespace trailmarker
