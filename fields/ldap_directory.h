// fields/ldap_directory.h - senders' fields from an LDAP server.
//
// The directory is an LDAP URL, ldap://HOST[:PORT]/BASE?ATTRS?SCOPE?FILTER,
// with "%s" in the filter standing for the sender's address (escaped as a
// filter value): (mail=%s).  The first entry found gives the fields, one
// for each attribute asked for (its first value, the name in lower case).
// Each lookup opens its own connection, so runs on many threads never
// share one; a server that does not answer within the timeout (connecting
// and searching alike) is away.  Answers are kept for the cache time, an
// entry and an address without one alike; while the server is away the
// last answer for the address is used however old it is, and an address it
// never answered for gets none (unavailable).  Being away is logged at most
// once a minute.
#pragma once

#include <memory>

#include "fields/directory.h"

namespace trailmarker {

// open_ldap_directory - the directory url names; throws failure with
// settings.failure_status when url is no LDAP URL (in trailmarker_ldap,
// where libldap is installed)
std::unique_ptr<sender_directory> open_ldap_directory(const char* url,
                                                      const directory_settings& settings);

}  // namespace trailmarker
