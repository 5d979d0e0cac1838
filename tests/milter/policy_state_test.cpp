// The milter's policy across reloads: a broken new file keeps the one in
// use, and so does one under which no message gets a footer; a good one
// takes effect, a message holding the old one keeps it, and a changed file
// is read once it has stopped changing, looked at once a second at most.
#include "milter/policy_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sysexits.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace trailmarker {
namespace {

using namespace std::chrono_literals;

// The file names are relative and are found beside the policy, where SetUp puts a.txt and b.txt.
constexpr const char* policy_a =
    "set a plain=a.txt\nset b plain=b.txt\nsender a.example a\ninternal a.example\n"
    "outgoing authenticated\n";
constexpr const char* policy_b =  // the same sender now gets set b
    "set a plain=a.txt\nset b plain=b.txt\nsender a.example b\ninternal a.example\n"
    "outgoing authenticated\n";

class policy_reload : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/policy_state_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    write("a.txt", "\n-- \nA\n");
    write("b.txt", "\n-- \nB\n");
    write("policy", policy_a);
    // The same facts serve both policies: the sender is in a.example, the recipient is outside the
    // internal domain and the client has authenticated. What is left to decide between a and b is
    // the sender rule.
    facts_.sender = "<alice@a.example>";
    facts_.recipients = {"<carol@c.example>"};
    facts_.authenticated = true;
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  // write - the file replaced by a new one, as an editor or a package does
  void write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is complete in
    // the new file before the rename puts it in place of the old one.
    std::ofstream(path + ".new", std::ios::binary) << text;
    std::filesystem::rename(path + ".new", path);
  }

  // chosen_set - the name of the set the current policy gives facts_
  std::string chosen_set(const loaded_policy& loaded) {
    std::string reason;
    const filter* f = loaded.choose(facts_, reason);
    if (f == nullptr) return "none";
    const std::string* set = loaded.set_of(f);
    return set == nullptr ? "?" : *set;
  }

  std::string dir_;
  message_facts facts_;
};

TEST_F(policy_reload, broken_file_keeps_the_policy_in_use_and_a_good_one_replaces_it) {
  policy_holder holder(dir_ + "/policy");
  std::string error;
  int status = EX_OK;
  ASSERT_EQ(holder.load(error, status), policy_holder::result::reloaded) << error;
  std::shared_ptr<const loaded_policy> in_flight = holder.current();
  EXPECT_EQ(chosen_set(*in_flight), "a");

  struct {
    const char* policy;
    const char* error;  // after the file's path
    int status;
  } broken[] = {
      {"set a plain=a.txt\nsender a.example nosuchset\n", ":2: ", EX_CONFIG},
      {"set a plain=missing.txt\nsender a.example a\n", ":1: ", EX_CONFIG},
      {"set a plain=a.txt charset=x-no-such-charset\nsender a.example a\n", ":1: ", EX_CONFIG},
  };

  for (const auto& b : broken) {
    write("policy", b.policy);
    error.clear();
    EXPECT_EQ(holder.load(error, status), policy_holder::result::failed) << b.policy;
    EXPECT_EQ(error.rfind(dir_ + "/policy" + b.error, 0), 0u) << error;
    EXPECT_EQ(status, b.status);
    EXPECT_EQ(holder.current(), in_flight) << b.policy;
  }

  write("policy", policy_b);
  ASSERT_EQ(holder.load(error, status), policy_holder::result::reloaded) << error;
  EXPECT_EQ(chosen_set(*holder.current()), "b");
  EXPECT_EQ(chosen_set(*in_flight), "a") << "a message in flight keeps what it started with";
}

TEST_F(policy_reload, a_changed_file_is_read_again_once_it_has_settled) {
  policy_holder holder(dir_ + "/policy");
  std::string error;
  int status = EX_OK;
  ASSERT_EQ(holder.load(error, status), policy_holder::result::reloaded) << error;
  auto t = policy_holder::clock::now();
  EXPECT_EQ(holder.reload_if_changed(t, error), policy_holder::result::unchanged);

  write("policy", policy_b);
  EXPECT_EQ(holder.reload_if_changed(t + 500ms, error), policy_holder::result::unchanged)
      << "looked at again within the second";
  EXPECT_EQ(holder.reload_if_changed(t + 1s, error), policy_holder::result::unchanged)
      << "read while it may still be written";
  EXPECT_EQ(holder.reload_if_changed(t + 2s, error), policy_holder::result::unchanged)
      << "read one second after it was seen changed";
  EXPECT_EQ(holder.reload_if_changed(t + 3s, error), policy_holder::result::reloaded) << error;
  EXPECT_EQ(chosen_set(*holder.current()), "b");

  // Still being written: each look finds it changed again, so it is not read.
  write("policy", "set b plain=b.txt\n");
  EXPECT_EQ(holder.reload_if_changed(t + 4s, error), policy_holder::result::unchanged);
  write("policy", "set b plain=b.txt\nsender a.example b\n");
  EXPECT_EQ(holder.reload_if_changed(t + 5s, error), policy_holder::result::unchanged);
  write("policy", "set b plain=b.txt\nbroken line\n");
  EXPECT_EQ(holder.reload_if_changed(t + 6s, error), policy_holder::result::unchanged);
  EXPECT_EQ(holder.reload_if_changed(t + 8s, error), policy_holder::result::failed);
  EXPECT_EQ(chosen_set(*holder.current()), "b");
  EXPECT_EQ(holder.reload_if_changed(t + 11s, error), policy_holder::result::unchanged)
      << "a broken file is not read again until it changes";

  write("policy", policy_a);
  EXPECT_EQ(holder.reload_if_changed(t + 12s, error), policy_holder::result::unchanged);
  EXPECT_EQ(holder.reload_if_changed(t + 14s, error), policy_holder::result::reloaded) << error;
  EXPECT_EQ(chosen_set(*holder.current()), "a");
}

// A policy under which no message gets a footer is taken at the first load
// (the milter warns), and refused as a replacement.
TEST_F(policy_reload, a_new_policy_without_footers_keeps_the_one_in_use) {
  write("policy", "set a plain=a.txt\nsender a.example a\n");
  policy_holder holder(dir_ + "/policy");
  std::string error;
  int status = EX_OK;
  ASSERT_EQ(holder.load(error, status), policy_holder::result::reloaded) << error;
  write("policy", policy_a);
  ASSERT_EQ(holder.load(error, status), policy_holder::result::reloaded) << error;
  auto in_use = holder.current();

  const struct {
    const char* policy;
    const char* error;
  } empty[] = {
      {"set a plain=a.txt\nsender a.example a\n", "the new policy calls no mail outgoing"},
      {"# nothing left\n", "the new policy has no footer set"},
      {"", "the new policy has no footer set"},
  };

  for (const auto& e : empty) {
    write("policy", e.policy);
    EXPECT_EQ(holder.load(error, status), policy_holder::result::failed) << e.policy;
    EXPECT_EQ(error, dir_ + "/policy: " + e.error);
    EXPECT_EQ(status, EX_CONFIG);
    EXPECT_EQ(holder.current(), in_use);
  }
}

TEST_F(policy_reload, footer_file_that_cannot_be_read_keeps_the_policy_in_use) {
  policy_holder holder(dir_ + "/policy");
  std::string error;
  int status = EX_OK;
  ASSERT_EQ(holder.load(error, status), policy_holder::result::reloaded) << error;
  auto before = holder.current();
  std::filesystem::remove(dir_ + "/b.txt");
  // A directory in the file's place cannot be read even by root, whereas taking away read
  // permission would not stop a test run as root.
  std::filesystem::create_directory(dir_ + "/b.txt");  // there, but not a file to read
  write("policy", policy_b);
  EXPECT_EQ(holder.load(error, status), policy_holder::result::failed);
  // The policy text itself is valid, so the message has to name the footer file for the cause to
  // be found.
  EXPECT_NE(error.find("b.txt"), std::string::npos) << error;
  EXPECT_EQ(holder.current(), before);
}

// kept_log - the filter's warnings, kept
class kept_log final : public log_t {
 public:
  void write(int, const char* message, bool, int) override {
    lines_ += std::string(message) + "\n";
  }

  // lines - every warning so far, a line each
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
};

TEST_F(policy_reload, a_set_with_a_charset_has_its_footers_converted) {
  write("latin1.txt", "\n-- \nM\xfcller\n");
  write("policy",
        "set a plain=latin1.txt charset=latin1\nsender a.example a\noutgoing authenticated\n");
  policy_holder holder(dir_ + "/policy");
  std::string error;
  int status = EX_OK;
  ASSERT_EQ(holder.load(error, status), policy_holder::result::reloaded) << error;
  std::string reason;
  const filter* f = holder.current()->choose(facts_, reason);
  ASSERT_NE(f, nullptr) << reason;
  const std::string message =
      "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
      "Content-Transfer-Encoding: 8bit\n\nHello\n";
  memory_source in(message);
  std::string written;
  string_sink out(written);
  kept_log log;
  EXPECT_EQ(f->run(in, out, log).status, EX_OK);
  EXPECT_NE(written.find("\n-- \nM\xc3\xbcller"), std::string::npos) << written;
  EXPECT_EQ(log.lines(), "");
}

}  // namespace
}  // namespace trailmarker
