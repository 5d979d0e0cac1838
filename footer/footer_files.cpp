// footer/footer_files.cpp - loading footer files.
//
// A footer path must name a regular file: a directory, a FIFO or a device is
// refused like a file that cannot be opened, so that the filter never blocks
// on a pipe or reads a terminal as its footer.  Editors' forms are read as
// the plain text they stand for, once, here: CR LF line ends as LF, a lone
// CR (an old Mac file's line end) as LF too, a leading UTF-8 byte order mark
// as nothing.
#include "footer/footer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "codec/charset.h"

namespace trailmarker {

// In the place of the system error text, which has none for this.
static constexpr const char* not_a_regular_file = "not a regular file";

// open_regular - a read stream on file if it is a regular file, else null
// with errno set; not_regular tells a device, FIFO or socket apart
static std::FILE* open_regular(const char* file, bool& not_regular) {
  int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;

  struct stat st {};

  const bool stated = fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    int saved = !stated ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    not_regular = stated && !S_ISDIR(st.st_mode);
    close(fd);
    errno = saved;
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

// editor_forms_removed - text as editors save it made a plain LF text: a
// leading UTF-8 byte order mark dropped, every CR LF and every lone CR read
// as LF (the writer drops each CR, so a lone CR kept would join two lines)
static std::string editor_forms_removed(std::string_view text) {
  static constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else if (i + 1 == text.size() || text[i + 1] != '\n') {
      out += '\n';
    }
  }
  return out;
}

void require_footer_charset(const char* charset) {
  if (charset == nullptr || to_utf8(charset).known()) return;
  throw failure{outcome{EX_USAGE, msg::unknown_footer_charset, false, 0, charset}};
}

loaded_footer load_footer(const char* file, const char* prefix, const char* suffix,
                          const char* charset) {
  const bool markers = prefix != nullptr && suffix != nullptr;
  const std::size_t prefixl = markers ? std::strlen(prefix) : 0;
  const std::size_t suffixl = markers ? std::strlen(suffix) : 0;

  bool not_regular = false;
  std::FILE* opened = open_regular(file, not_regular);
  if (not_regular) {
    throw failure{outcome{EX_NOINPUT, msg::error_opening_footer, false, 0, {}, not_a_regular_file}};
  }
  // Out of memory inside the library call is out of memory, not a missing file.
  resort_to_exit(opened == nullptr && errno == ENOMEM, msg::out_of_memory, EX_OSERR);
  resort_to_errno(opened == nullptr, msg::error_opening_footer, EX_NOINPUT);
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(opened, std::fclose);
  std::FILE* f = opened;
  resort_to_errno(std::fseek(f, 0, SEEK_END) != 0, msg::error_seeking_footer_end, EX_IOERR);
  long length = std::ftell(f);
  resort_to_errno(length < 0, msg::error_footer_length, EX_IOERR);
  resort_to_errno(std::fseek(f, 0, SEEK_SET) != 0, msg::error_seeking_footer, EX_IOERR);

  std::string read(static_cast<std::size_t>(length), '\0');
  resort_to_errno(std::fread(read.data(), 1, read.size(), f) != read.size(),
                  msg::error_reading_footer, EX_IOERR);
  std::size_t replaced = 0;
  if (charset != nullptr) {
    require_footer_charset(charset);
    to_utf8 conversion(charset);
    std::string utf8;
    conversion.convert(read, utf8);
    conversion.finish(utf8);
    replaced = conversion.replaced();
    read = std::move(utf8);
  }
  const std::string loaded = editor_forms_removed(read);

  loaded_footer result;
  result.replaced = replaced;
  std::string_view body(loaded);
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  body = body.substr(0, body.find('\0'));  // a NUL in the file ends the footer text
  if (!markers) {
    result.text.assign(body);
    return result;
  }
  const std::string_view prefix_text(prefix, prefixl), suffix_text(suffix, suffixl);
  const auto at = body.find(prefix_text);
  const bool has_suffix =
      body.find(suffix_text, at == std::string_view::npos ? 0 : at) != std::string_view::npos;
  if (at == std::string_view::npos) {
    result.text.assign(prefix_text);
    result.text += '\n';
  }
  result.text.append(body);
  if (!has_suffix) {
    result.text += '\n';
    result.text.append(suffix_text);
  }
  return result;
}

// A fixed line is one without a trailing space, whatever DelSp says: with
// DelSp=yes a trailing space is deleted, with no it is kept, but either
// way the line would join the next.
std::string as_fixed_lines(std::string_view footer) {
  std::string out;
  out.reserve(footer.size() + 8);
  while (!footer.empty()) {
    const std::size_t lf = footer.find('\n');
    std::string_view line = footer.substr(0, lf);
    if (line != "-- ") {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    }
    if (line.starts_with(' ') || line.starts_with('>') || line.starts_with("From ")) out += ' ';
    out += line;
    if (lf == std::string_view::npos) break;
    out += '\n';
    footer.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace trailmarker
