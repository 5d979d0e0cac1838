// milter/message.cpp - spooling, filtering and the edits of one message.
#include "milter/message.h"

#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace trailmarker {

// Spools a message to a file as it arrives, runs the filter from that file into a second one, and
// compares the two to learn which edits to send. The calls go start, header, end_of_headers, body,
// finish, and then verdict and apply, which read only what finish left. The first failure stays in
// failed_ and turns later spooling calls into no-ops. errno is stored with it, so a failure must
// be recorded before another call can change errno.
void incoming_message::fail_with_errno(const char* message, int status) {
  if (failed_.status != EX_OK) return;  // the first failure is the one to report
  failed_ = {status, message, true, errno,
             directory_ != nullptr ? std::string("in ") + directory_ : std::string()};
}

outcome incoming_message::start(const char* directory, bool with_leading_space) {
  discard();
  failed_ = {};
  unfit_ = nullptr;
  with_leading_space_ = with_leading_space;
  directory_ = directory;
  if (!in_.open(directory)) fail_with_errno(milter_msg::cannot_create_spool, EX_CANTCREAT);
  return failed_;
}

// Leaves failed_ and unfit_ alone: connection::give_up holds a reference to failed_ across this
// call and reads its text afterwards. passed_unchanged_ is cleared, so a caller must log it first.
void incoming_message::discard() {
  in_.empty();
  out_.empty();
  fields_.clear();
  edits_.clear();
  headers_ended_ = false;
  body_changed_ = false;
  passed_unchanged_ = nullptr;
  header_bytes_ = 0;
  in_body_at_ = 0;
  out_body_at_ = 0;
}

void incoming_message::header(const char* name, const char* value) {
  if (failed_.status != EX_OK || unfit_ != nullptr || headers_ended_) return;
  fields_.push_back({name, header_value(value)});
  // Spooled as it came, such a field would read as other fields or as the body.
  if (!header_name_fits(fields_.back().name)) unfit_ = milter_msg::unfit_header_name;
  if (!header_value_fits(fields_.back().value)) unfit_ = milter_msg::unfit_header_value;
  if (unfit_ != nullptr) return;
  std::string line = header_line(fields_.back(), with_leading_space_);
  // Counts the spooled header lines; finish derives its limit for the filter's header block from
  // this sum.
  header_bytes_ += line.size();
  if (!in_.write(line.data(), line.size())) {
    fail_with_errno(milter_msg::error_writing_spool, EX_IOERR);
  }
}

void incoming_message::end_of_headers() {
  // The server's callback, body and finish can each get here for one message; the flag lets only
  // the first write the empty line.
  if (failed_.status != EX_OK || headers_ended_) return;
  headers_ended_ = true;
  if (!in_.write("\n", 1)) fail_with_errno(milter_msg::error_writing_spool, EX_IOERR);
  // The body begins right after the empty line: with 120 bytes of header lines this is 121.
  in_body_at_ = in_.size();
}

void incoming_message::body(const unsigned char* from, std::size_t n) {
  end_of_headers();  // a server that skips the end of the headers still sends them first
  if (failed_.status != EX_OK) return;
  if (!in_.write_smtp(from, n)) fail_with_errno(milter_msg::error_writing_spool, EX_IOERR);
}

outcome incoming_message::finish(const filter& with, log_t& log, const run_options& options) {
  end_of_headers();
  if (failed_.status != EX_OK) return failed_;
  // The filter reads through the bare descriptor, so whatever is still buffered must reach the
  // file first.
  if (!in_.flush()) {
    fail_with_errno(milter_msg::error_writing_spool, EX_IOERR);
    return failed_;
  }
  if (!out_.open(directory_)) {
    fail_with_errno(milter_msg::cannot_create_spool, EX_CANTCREAT);
    return failed_;
  }
  // Writing left the offset at the end of the file; without the rewind the filter would read an
  // empty message.
  if (lseek(in_.fd(), 0, SEEK_SET) != 0) {
    fail_with_errno(milter_msg::error_reading_spool, EX_IOERR);
    return failed_;
  }
  fd_source source(in_.fd());
  fd_sink sink(out_.fd());
  outcome result = with.run(source, sink, log, options);
  if (result.status != EX_OK) return failed_ = result;

  std::string block;
  out_body_at_ = read_header_block(out_.fd(), header_bytes_ + header_growth_allowance, block);
  if (out_body_at_ < 0) {
    fail_with_errno(milter_msg::error_reading_spool, EX_IOERR);
    return failed_;
  }
  // Zero means that no end of the header block was found within the limit. failed_ is still EX_OK,
  // so the caller sees success with no edits.
  if (out_body_at_ == 0) {
    passed_unchanged_ = milter_msg::no_header_end;
    return failed_;
  }
  std::vector<header_field> filtered;
  if (!parse_header_block(block, with_leading_space_, filtered)) {
    passed_unchanged_ = milter_msg::bad_output_header;
    return failed_;
  }
  edits_ = header_edits(fields_, filtered);
  // The filter wrote the output file from its start: its offset is its size.
  off_t out_size = lseek(out_.fd(), 0, SEEK_CUR);
  if (out_size < 0) {
    fail_with_errno(milter_msg::error_reading_spool, EX_IOERR);
    return failed_;
  }
  // Bodies of different lengths differ: only equal lengths are read through.
  int same = out_size - out_body_at_ != in_.size() - in_body_at_
                 ? 0
                 : same_bytes(in_.fd(), in_body_at_, out_.fd(), out_body_at_);
  if (same < 0) {
    fail_with_errno(milter_msg::error_reading_spool, EX_IOERR);
    return failed_;
  }
  // With bodies of 1121 - 121 = 1000 and 1300 - 250 = 1050 bytes, same is 0 without reading
  // either, and the body counts as changed.
  body_changed_ = same == 0;
  return failed_;
}

verdict_t incoming_message::verdict() const {
  // An edit of Content-Type, whatever its kind, decides the verdict before the body is considered.
  for (const header_edit& edit : edits_) {
    if (names_equal(edit.name, "Content-Type")) return verdict_t::re_enveloped;
  }
  return body_changed_ || !edits_.empty() ? verdict_t::footers_placed : verdict_t::unchanged;
}

bool incoming_message::apply(message_editor& editor) const {
  if (passed_unchanged_ != nullptr) return true;
  for (const header_edit& edit : edits_) {
    bool done = false;
    switch (edit.kind) {
      case edit_kind::change:
        done = editor.change_header(edit.name.c_str(), edit.index, edit.value.c_str());
        break;
      case edit_kind::remove:
        done = editor.change_header(edit.name.c_str(), edit.index, nullptr);
        break;
      case edit_kind::add: done = editor.add_header(edit.name.c_str(), edit.value.c_str()); break;
    }
    if (!done) return false;
  }
  if (!body_changed_) return true;
  // The new body is read back from the output file, so apply must run before discard empties it.
  return send_with_crlf(out_.fd(), out_body_at_, [&](const unsigned char* p, std::size_t n) {
    return editor.replace_body(p, n);
  });
}

}  // namespace trailmarker
