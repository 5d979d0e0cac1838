// milter/message.h - one message through the milter: spooled as it
// arrives, filtered at its end, and handed back as edits.
//
// The headers are spooled as "name:value" lines, the block's empty line at
// the end of the headers, and the body with its SMTP line ends turned into
// LF, so that the spool holds the message as the command line would read it.
// At the end the filter runs from that file into a second one.  Nothing of
// the result reaches the server until both files have been read through and
// every edit is known: the top-level header changes by name and index, and
// the new body (LF back to CR LF) only where it differs.  A failure at any
// step before that leaves the message as it came.  Memory holds the header
// fields (as the server does) and fixed-size buffers, not the body.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "milter/header_edits.h"
#include "milter/spool.h"

namespace trailmarker {

// message_editor - where the edits go: the mail server, or a test's recorder
class message_editor {
 public:
  virtual ~message_editor() = default;
  // change_header - the index-th header called name (from 1) gets value; a null value removes it
  virtual bool change_header(const char* name, int index, const char* value) = 0;
  // add_header - a new header after the others
  virtual bool add_header(const char* name, const char* value) = 0;
  // replace_body - the next piece of the new body (CR LF line ends)
  virtual bool replace_body(const unsigned char* from, std::size_t n) = 0;
};

// What the filter made of a message, for its log line.
enum class verdict_t : int { unchanged, footers_placed, re_enveloped };

// How much larger than the received header block the filter's may grow before
// it is taken for a runaway (re-enveloping adds two fields).
inline constexpr std::size_t header_growth_allowance = 65536;

class incoming_message {
 public:
  // start - a new message spooled in directory; with_leading_space: the
  // server sends the blank after each header's colon.  A failure is the
  // outcome of the message: the other calls do nothing after one.
  outcome start(const char* directory, bool with_leading_space);
  // discard - the message dropped: its fields, and the bytes of both spool
  // files, which stay open for the next message (closed with the object)
  void discard();

  // problem - the first failure so far (status EX_OK while there is none)
  const outcome& problem() const { return failed_; }

  // unfit - why the message is to be passed as it came without filtering
  // (a header field the block cannot hold as it came), or null
  const char* unfit() const { return unfit_; }

  void header(const char* name, const char* value);
  void end_of_headers();
  void body(const unsigned char* from, std::size_t n);

  // finish - filter the message and work out the edits; the outcome is the
  // first failure of spooling, the filter or reading its result.  Output the
  // filter gave with success but the milter cannot turn into edits (no end
  // of its header block, a line that is no header field) leaves the message
  // as it came: no edits, and passed_unchanged() says why.
  outcome finish(const filter& with, log_t& log, const run_options& options);
  verdict_t verdict() const;

  // passed_unchanged - why finish left the message as it came, or null
  const char* passed_unchanged() const { return passed_unchanged_; }

  const std::vector<header_edit>& edits() const { return edits_; }

  bool body_changed() const { return body_changed_; }

  // apply - the edits and then the new body through editor: false as soon as
  // the editor refuses one (the message is then half edited, so it must not
  // be accepted)
  bool apply(message_editor& editor) const;

 private:
  void fail_with_errno(const char* message, int status);

  spool_file in_;
  spool_file out_;
  const char* directory_ = nullptr;
  bool with_leading_space_ = false;
  bool headers_ended_ = false;
  off_t in_body_at_ = 0;
  off_t out_body_at_ = 0;
  std::size_t header_bytes_ = 0;
  outcome failed_;
  const char* unfit_ = nullptr;
  const char* passed_unchanged_ = nullptr;
  std::vector<header_field> fields_;
  std::vector<header_edit> edits_;
  bool body_changed_ = false;
};

// Every message the milter itself logs or fails with, each defined once.
namespace milter_msg {
inline constexpr const char* cannot_create_spool = "cannot create spool file";
inline constexpr const char* error_writing_spool = "error writing spool file";
inline constexpr const char* error_reading_spool = "error reading spool file";
inline constexpr const char* no_header_end = "filter output has no end of its header block";
inline constexpr const char* bad_output_header = "filter output has a malformed header line";
inline constexpr const char* unfit_header_name = "a header name the message block cannot hold";
inline constexpr const char* unfit_header_value =
    "a header value with a line end that begins no continuation line";
inline constexpr const char* bad_spool_directory = "cannot use spool directory";
inline constexpr const char* cannot_register = "cannot register with libmilter";
inline constexpr const char* cannot_set_socket = "cannot use socket";
inline constexpr const char* cannot_open_socket = "cannot open socket";
inline constexpr const char* socket_in_use = "socket in use by another milter: not started";
inline constexpr const char* not_a_socket = "socket path names something other than a socket";
inline constexpr const char* cannot_set_nodelay =
    "cannot set TCP_NODELAY on the socket: replies may wait for acknowledgements";
inline constexpr const char* unknown_user = "unknown user";
inline constexpr const char* running_as_root = "running as root: give a user with -u";
inline constexpr const char* cannot_change_user = "cannot change to user";
inline constexpr const char* cannot_daemonize = "cannot run in the background";
inline constexpr const char* milter_failed = "milter stopped on an error";
inline constexpr const char* out_of_memory = "out of memory";
inline constexpr const char* cannot_start_thread = "cannot start a thread";
inline constexpr const char* nothing_outgoing =
    "the policy calls no mail outgoing: no message gets a footer";
inline constexpr const char* policy_reloaded = "policy reloaded";
inline constexpr const char* stopping = "stopping: no new connections or messages taken";
inline constexpr const char* reload_without_footer_set = "the new policy has no footer set";
inline constexpr const char* reload_without_outgoing = "the new policy calls no mail outgoing";
inline constexpr const char* reload_without_rule =
    "the new policy has no rule that chooses a footer set";
inline constexpr const char* nothing_chosen =
    "no rule of the policy chooses a footer set: no message gets a footer";
inline constexpr const char* policy_kept = "policy not reloaded; the one in use is kept";
inline constexpr const char* nothing_to_reload =
    "reload asked for without a policy file: nothing to read";
inline constexpr const char* changes_not_offered =
    "the mail server does not allow header and body changes";
inline constexpr const char* no_ldap_support =
    "an LDAP directory, but this milter was built without libldap:";
}  // namespace milter_msg

}  // namespace trailmarker
