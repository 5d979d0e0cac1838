// fields/ldap_directory.cpp - lookups through OpenLDAP's client library,
// kept for a while.  Built as a library of its own (trailmarker_ldap) for
// the milter, which runs long enough for a cache to serve: the command line
// neither links nor loads libldap.
#include "fields/ldap_directory.h"

#include <ldap.h>
#include <sys/time.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace trailmarker {

namespace {

using clock_type = std::chrono::steady_clock;

// Beyond this many addresses kept, the expired ones go, and if that is not
// enough, all: the cache must not grow with every address ever seen.
constexpr std::size_t max_cached_addresses = 100000;
constexpr std::chrono::seconds log_interval{60};

// server_of - "scheme://host:port" of url, as ldap_initialize takes it
std::string server_of(const LDAPURLDesc* url) {
  std::string server = url->lud_scheme;
  server.append("://");
  if (url->lud_host != nullptr) server.append(url->lud_host);
  if (url->lud_port > 0) {
    server += ':';
    server.append(std::to_string(url->lud_port));
  }
  return server;
}

class ldap_directory final : public sender_directory {
 public:
  ldap_directory(LDAPURLDesc* url, const directory_settings& settings)
      : server_(server_of(url)),
        base_(url->lud_dn != nullptr ? url->lud_dn : ""),
        filter_(url->lud_filter != nullptr ? url->lud_filter : "(mail=%s)"),
        scope_(url->lud_scope == LDAP_SCOPE_DEFAULT ? LDAP_SCOPE_SUBTREE : url->lud_scope),
        timeout_(settings.timeout_seconds),
        cache_time_(settings.cache_seconds) {
    for (char** a = url->lud_attrs; a != nullptr && *a != nullptr; ++a)
      attributes_.emplace_back(*a);
  }

  lookup_t find(std::string_view address, field_map& fields, const reporter& log) const override;

 private:
  // ask - the server's answer for address, or unavailable
  lookup_t ask(std::string_view address, field_map& fields) const;
  // filter_for - the filter with each %s as the escaped address
  std::string filter_for(std::string_view address) const;
  // away - log that the server is away, at most once a minute
  void away(const reporter& log, const char* what) const;

  struct answer {
    lookup_t said;
    field_map fields;
    clock_type::time_point when;
  };

  const std::string server_, base_, filter_;
  const int scope_;
  std::vector<std::string> attributes_;
  const std::chrono::seconds timeout_, cache_time_;
  // The answers kept, and when being away was last logged: what the
  // filter's runs share, behind the lock.
  mutable std::mutex lock_;
  mutable std::unordered_map<std::string, answer> answers_;
  mutable clock_type::time_point last_logged_{};
  mutable bool logged_ = false;
};

std::string ldap_directory::filter_for(std::string_view address) const {
  std::string value(address);
  berval in{static_cast<ber_len_t>(value.size()), value.data()};
  berval out{0, nullptr};
  std::string escaped = value;
  if (ldap_bv2escaped_filter_value(&in, &out) == 0 && out.bv_val != nullptr) {
    escaped.assign(out.bv_val, out.bv_len);
    ber_memfree(out.bv_val);
  }
  std::string filter;
  for (std::size_t i = 0; i < filter_.size(); ++i) {
    if (filter_[i] == '%' && i + 1 < filter_.size() && filter_[i + 1] == 's') {
      filter += escaped;
      ++i;
    } else {
      filter += filter_[i];
    }
  }
  return filter;
}

lookup_t ldap_directory::ask(std::string_view address, field_map& fields) const {
  fields.clear();
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, server_.c_str()) != LDAP_SUCCESS || ld == nullptr) {
    return lookup_t::unavailable;
  }
  const std::unique_ptr<LDAP, void (*)(LDAP*)> closer(
      ld, [](LDAP* l) { ldap_unbind_ext_s(l, nullptr, nullptr); });
  const int version = LDAP_VERSION3;
  timeval limit{static_cast<time_t>(timeout_.count()), 0};
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  std::vector<char*> names;
  for (const std::string& a : attributes_) names.push_back(const_cast<char*>(a.c_str()));
  names.push_back(nullptr);
  const std::string filter = filter_for(address);
  LDAPMessage* result = nullptr;
  const int rc = ldap_search_ext_s(ld, base_.c_str(), scope_, filter.c_str(),
                                   attributes_.empty() ? nullptr : names.data(), 0, nullptr,
                                   nullptr, &limit, 1, &result);
  const std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> freer(result, ldap_msgfree);
  if (rc == LDAP_NO_SUCH_OBJECT) return lookup_t::not_found;
  if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) return lookup_t::unavailable;
  LDAPMessage* entry = ldap_first_entry(ld, result);
  if (entry == nullptr) return lookup_t::not_found;
  BerElement* ber = nullptr;
  for (char* name = ldap_first_attribute(ld, entry, &ber); name != nullptr;
       name = ldap_next_attribute(ld, entry, ber)) {
    berval** values = ldap_get_values_len(ld, entry, name);
    if (values != nullptr && values[0] != nullptr) {
      fields.emplace_back(address_key(name), std::string(values[0]->bv_val, values[0]->bv_len));
    }
    ldap_value_free_len(values);
    ldap_memfree(name);
  }
  ber_free(ber, 0);
  return lookup_t::found;
}

void ldap_directory::away(const reporter& log, const char* what) const {
  const clock_type::time_point now = clock_type::now();
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (logged_ && now - last_logged_ < log_interval) return;
    logged_ = true;
    last_logged_ = now;
  }
  log.warning(what);
}

lookup_t ldap_directory::find(std::string_view address, field_map& fields,
                              const reporter& log) const {
  const std::string key = address_key(address);
  const clock_type::time_point now = clock_type::now();
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto kept = answers_.find(key);
    if (kept != answers_.end() && now - kept->second.when < cache_time_) {
      fields = kept->second.fields;
      return kept->second.said;
    }
  }
  const lookup_t said = ask(address, fields);
  if (said == lookup_t::unavailable) {
    lookup_t kept_said = lookup_t::unavailable;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      const auto kept = answers_.find(key);
      if (kept != answers_.end()) {
        fields = kept->second.fields;
        kept_said = kept->second.said;
      }
    }
    away(log, kept_said == lookup_t::unavailable ? msg::directory_not_answering
                                                 : msg::directory_cached_entry_used);
    return kept_said;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  if (answers_.size() >= max_cached_addresses) {
    std::erase_if(answers_, [&](const auto& a) { return now - a.second.when >= cache_time_; });
    if (answers_.size() >= max_cached_addresses) answers_.clear();
  }
  answers_[key] = answer{said, fields, now};
  return said;
}

}  // namespace

std::unique_ptr<sender_directory> open_ldap_directory(const char* url,
                                                      const directory_settings& settings) {
  // "%s" is no escape in a URL ('s' is no hex digit): it is written as
  // the escaped '%' it stands for, which the parser turns back into "%s".
  std::string escaped;
  for (const char* p = url; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      escaped += "%25";
    } else {
      escaped += *p;
    }
  }
  LDAPURLDesc* parts = nullptr;
  if (ldap_url_parse(escaped.c_str(), &parts) != LDAP_URL_SUCCESS || parts == nullptr) {
    throw failure{outcome{settings.failure_status, msg::bad_ldap_url, false, 0, url}};
  }
  const std::unique_ptr<LDAPURLDesc, void (*)(LDAPURLDesc*)> freer(parts, ldap_free_urldesc);
  return std::make_unique<ldap_directory>(parts, settings);
}

}  // namespace trailmarker
