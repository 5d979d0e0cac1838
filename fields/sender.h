// fields/sender.h - who sent a message, as its From: header says.
//
// The sender is the first mailbox of the header: its address, and its
// display name with RFC 2047 encoded words decoded into UTF-8 (the name
// of an old "addr (Name)" form too).  Parsing is lenient as mail readers
// are: quotes and comments are honoured, a group's name is skipped, an
// encoded word inside quotes is decoded all the same, an encoded word in a
// charset iconv does not know is kept as written, and 8-bit bytes in the
// header are kept when they are UTF-8 and read as windows-1252 when not.
#pragma once

#include <string>
#include <string_view>

namespace trailmarker {

struct sender_identity {
  std::string address;       // "" when the header holds none
  std::string display_name;  // UTF-8; "" when there is none
};

// sender_of_from - the first mailbox of a From: header (header: the whole
// header as written, its name, folding and line end included, or its value)
sender_identity sender_of_from(std::string_view header);

// decode_encoded_words - text with each RFC 2047 encoded word decoded into
// UTF-8, the blanks between two adjacent encoded words dropped
std::string decode_encoded_words(std::string_view text);

}  // namespace trailmarker
