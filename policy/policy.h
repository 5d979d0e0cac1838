// policy/policy.h - which mail gets which footer.
//
// The policy file (/etc/trailmarker/policy, described in trailmarker-policy(5))
// names footer sets, says which sender gets which set, which domains are
// internal, and what counts as outgoing mail. It is read and checked once by
// load_policy; the result is immutable and cheap to copy (its contents are
// shared), so a long-running process can keep one and swap in another after
// a reload. decide() then chooses for each message from its envelope and,
// when asked to, from how it arrived.
//
// Matching follows what mail administrators expect of their tables rather
// than the letter of the address syntax: domains and local parts alike are
// compared without regard to ASCII case, a quoted local part equals its
// unquoted form, and a domain written in Unicode is taken in its A-label
// (xn--) form. Depends on nothing but the C++ standard library.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trailmarker {

// What trailmarker-policy says of a policy whose footer sets no rule chooses,
// after the file's name: a mistake, since no message can get a footer.
inline constexpr const char* no_rule_chooses_a_set =
    "footer sets are defined but no rule chooses one: no message gets a footer";

// An IPv4 address (its four bytes first, v6 false) or an IPv6 address.
struct ip_address {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
  bool operator==(const ip_address&) const = default;
};

// parse_ip_address - dotted IPv4, or IPv6 as text with "::" and an IPv4 tail,
// optionally in brackets or after "IPv6:" as mail servers write it
std::optional<ip_address> parse_ip_address(std::string_view text);

// A footer set: its files as absolute paths (empty where not given).
struct footer_set {
  std::string name;
  std::string plain_file;  // -p
  std::string html_file;   // -h
  std::string mime_file;   // -P, or -H when mime_html
  bool mime_html = false;
  bool smart = false;   // -s
  std::string charset;  // --footer-charset: the files' charset ("" for UTF-8)
  // What signed or encrypted mail gets: "strip", "wrap" or "skip" (--signed=).
  std::string signed_mail = "strip";
  // directory=: the CSV file of the senders' fields (--directory=), "" for
  // none; fields_sender=envelope: the fields are the envelope sender's, not
  // those of the From: header's first address
  std::string directory;
  bool fields_of_envelope = false;
  // An LDAP directory (the milter's): directory_failure=defer defers mail
  // whose sender it cannot tell about; directory_timeout= and
  // directory_cache= are its timeout and cache time in seconds.
  bool defer_on_directory_failure = false;
  int directory_timeout = 2;
  int directory_cache = 300;
  // Where in a text part the footer goes: "end" or "above-quote" (--place=).
  std::string place = "end";
  int line = 0;  // where the set is defined
  // The policy's skip statements, and the set's own replies=skip: mail the
  // filter passes as it came (--skip=, --skip-header=NAME:REGEX).
  bool skip_auto_generated = false;
  bool skip_replies = false;
  std::vector<std::string> skip_headers;  // "NAME:REGEX"
  // The days the set is open, from= and until= (YYYYMMDD, both included, in
  // the server's time zone); 0: no limit on that side.
  int open_from = 0;
  int open_until = 0;

  // filter_options - the set as the filter's arguments, e.g. {"-p", FILE, "-s"};
  // --signed= only when it is not strip, the filter's default; --place=
  // only when it is not end; with fields_of_envelope, --sender= the envelope
  // sender given; the skip rules last
  std::vector<std::string> filter_options(const std::string& envelope_sender = {}) const;
};

// What is known of one message. Addresses are taken as the mail server
// gives them, with or without <>; "" and "<>" are the null sender.
struct message_facts {
  std::string sender;
  std::vector<std::string> recipients;
  bool authenticated = false;        // the client authenticated ({auth_authen} set)
  std::optional<ip_address> client;  // the client's address, when known
  std::string daemon_name;           // the listener ({daemon_name}), when known
  std::time_t when = 0;              // when it came, for the sets' days (0: now)
};

struct decision {
  std::optional<footer_set> footers;  // none: leave the message alone
  std::string reason;                 // for the log, e.g. "no footer: internal recipients"
};

class policy {
 public:
  const std::string& file() const;
  const std::vector<footer_set>& footer_sets() const;
  // defines_outgoing - whether anything counts as outgoing; if not, decide()
  // with check_outgoing chooses no footer for any message
  bool defines_outgoing() const;
  // audit - "mode audit": every choice made and logged, no message changed
  bool audit() const;
  // chooses_a_set - whether any rule (a sender's, the null sender's or the
  // default) names a footer set; if not, decide() chooses none for any message
  bool chooses_a_set() const;

  struct data;  // the parsed contents, private to policy.cpp

 private:
  policy() = default;
  std::shared_ptr<const data> data_;

  friend std::optional<policy> parse_policy(std::string_view text, const std::string& file,
                                            std::string& error);
  friend decision decide(const policy& p, const message_facts& facts, bool check_outgoing);
};

// load_policy - read, parse and check a policy file, its footer files and
// their charsets (known to iconv) included;
// on failure, nothing and error set to "FILE:LINE: reason" (or "FILE: reason")
std::optional<policy> load_policy(const std::string& path, std::string& error);

// parse_policy - the same from text, without looking at the footer files;
// relative paths in it are taken from the directory of file
std::optional<policy> parse_policy(std::string_view text, const std::string& file,
                                   std::string& error);

// decide - the footer set for a message, or none, with the reason; with
// check_outgoing, mail that the policy does not call outgoing gets none.  A
// rule naming a list of sets takes the first open on the message's day.
decision decide(const policy& p, const message_facts& facts, bool check_outgoing);

}  // namespace trailmarker
