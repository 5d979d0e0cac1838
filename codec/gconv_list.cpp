// codec/gconv_list.cpp - reading glibc's list of conversions.
//
// The list is read twice when asked: once for an alias of the name, once
// for a module of the charset it stands for.  Each file is read through a
// fixed buffer, a line at a time; a line longer than any glibc writes is
// skipped.
#include "codec/gconv_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace trailmarker {

// Where glibc keeps its modules and their list, as found when the program
// was configured ("" when it was not found).
#ifndef TRAILMARKER_GCONV_DIR
#  define TRAILMARKER_GCONV_DIR ""
#endif

namespace {

// Longer lines are no lines of glibc's list.
constexpr std::size_t gconv_line_limit = 512;

using words_t = std::array<std::string_view, 4>;  // "module", from, to, file

// gconv_key - a charset name as iconv_open looks it up: upper case, with
// every character but letters, digits and "_-.,:" dropped
std::string gconv_key(std::string_view name) {
  std::string key;
  for (const char c : name) {
    if (c >= 'a' && c <= 'z') {
      key += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("_-.,:", c) != nullptr) {
      key += c;
    }
  }
  return key;
}

// same_name - a name of the list (with its "//") is key, in any case
bool same_name(std::string_view listed, std::string_view key) {
  if (listed.size() != key.size() + 2 || !listed.ends_with("//")) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = listed[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != key[i]) return false;
  }
  return true;
}

// words_of - the first four words of a line, its comment dropped
words_t words_of(std::string_view line) {
  if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  words_t words{};
  std::size_t n = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t i = 0;
  while (n < words.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    words[n++] = line.substr(start, i - start);
  }
  return words;
}

// each_line - f on the words of each line of file (nothing when it cannot
// be read)
template <class F>
void each_line(const std::string& file, F&& f) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[4096];
  char line[gconv_line_limit];
  std::size_t used = 0;
  bool overlong = false;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
    for (std::size_t i = 0; i < n || got <= 0; ++i) {
      if (i < n && chunk[i] != '\n') {
        if (used < sizeof line) {
          line[used++] = chunk[i];
        } else {
          overlong = true;
        }
        continue;
      }
      if (!overlong) f(words_of(std::string_view(line, used)));
      used = 0;
      overlong = false;
      if (i >= n) break;
    }
    if (got <= 0) break;
  }
  close(fd);
}

// each_list_file - f(directory, file) for every file of the list in
// directory: gconv-modules, then gconv-modules.d/*.conf
template <class F>
void each_list_file(const std::string& directory, F&& f) {
  f(directory, directory + "/gconv-modules");
  const std::string more = directory + "/gconv-modules.d";
  DIR* d = opendir(more.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() > 5 && name.ends_with(".conf") && name[0] != '.') {
      f(directory, more + "/" + std::string(name));
    }
  }
  closedir(d);
}

// each_directory - f on each directory of the list: those of GCONV_PATH,
// then glibc's own
template <class F>
void each_directory(F&& f) {
  if (const char* path = secure_getenv("GCONV_PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto one = rest.substr(0, colon);
      if (!one.empty()) f(std::string(one));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (*TRAILMARKER_GCONV_DIR != '\0') f(std::string(TRAILMARKER_GCONV_DIR));
}

// module_in_place - the module file the list names is there
bool module_in_place(const std::string& directory, std::string_view file) {
  std::string path = file.starts_with("/") ? std::string{} : directory + "/";
  path += file;
  if (!path.ends_with(".so")) path += ".so";
  return access(path.c_str(), R_OK) == 0;
}

}  // namespace

bool gconv_lists(std::string_view charset, bool into) {
  std::string key = gconv_key(charset);
  if (key.empty()) return false;
  // An alias stands for the charset it names.
  std::string target = key;
  each_directory([&](const std::string& directory) {
    each_list_file(directory, [&](const std::string&, const std::string& file) {
      each_line(file, [&](const words_t& w) {
        if (w[0] == "alias" && same_name(w[1], key) && w[2].ends_with("//")) {
          target = gconv_key(w[2].substr(0, w[2].size() - 2));
        }
      });
    });
  });
  bool listed = false;
  each_directory([&](const std::string& directory) {
    each_list_file(directory, [&](const std::string& dir, const std::string& file) {
      each_line(file, [&](const words_t& w) {
        if (w[0] == "module" && same_name(w[into ? 2 : 1], target) && !w[3].empty() &&
            module_in_place(dir, w[3])) {
          listed = true;
        }
      });
    });
  });
  return listed;
}

}  // namespace trailmarker
