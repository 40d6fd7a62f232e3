/*
 * Picks the proxy for a URL from environment variables read through an EnvLookup. choose_proxy
 * takes the scheme's own variable, then ALL_PROXY, and drops the proxy when no_proxy_matches finds
 * the host in NO_PROXY. That matching compares an IP host against address and CIDR entries through
 * parse_address and in_block, and a host name against domain suffixes.
 */
#include "web/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "common/ascii.hpp"

namespace dederu::web {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A value of only blanks falls through to the lower-case name, and the value returned is trimmed.
std::optional<std::string> first_set(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto value = env(name);
    if (value && !trim(*value).empty()) return std::string(trim(*value));
  }
  return std::nullopt;
}

// bytes holds 4 address bytes for AF_INET, with the rest zero, or 16 for AF_INET6.
struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Address> parse_address(std::string_view text) {
  Address address;
  const std::string copy(text);
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

bool in_block(const Address& host, std::string_view block) {
  std::string_view base = block;
  int prefix = -1;
  if (const auto slash = block.find('/'); slash != std::string_view::npos) {
    base = block.substr(0, slash);
    const std::string bits(block.substr(slash + 1));
    char* end = nullptr;
    const long n = std::strtol(bits.c_str(), &end, 10);
    if (bits.empty() || *end != '\0' || n < 0) return false;
    prefix = static_cast<int>(n);
  }
  if (base.size() >= 2 && base.front() == '[' && base.back() == ']')
    base = base.substr(1, base.size() - 2);
  const auto net = parse_address(base);
  if (!net || net->family != host.family) return false;
  const int width = host.family == AF_INET ? 32 : 128;
  if (prefix < 0) prefix = width;
  if (prefix > width) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    const int byte = bit / 8;
    const int mask = 0x80 >> (bit % 8);
    if ((host.bytes[byte] & mask) != (net->bytes[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host_text) {
  const std::string host = lower_ascii(host_text);
  const auto host_address = parse_address(host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    const std::size_t comma = no_proxy.find(',', start);
    std::string_view entry = trim(
        no_proxy.substr(start, comma == std::string_view::npos ? no_proxy.npos : comma - start));
    // After the last entry, start becomes size + 1, which ends the loop once that entry is
    // checked.
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An IP host is compared only against address and block entries, never against names.
    if (host_address) {
      if (in_block(*host_address, entry)) return true;
      continue;
    }
    std::string domain = lower_ascii(entry);
    while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    if (domain.starts_with("*.")) domain.erase(0, 2);
    if (domain.empty()) continue;
    if (host == domain) return true;
    // A suffix must begin at a dot: "example.org" covers "a.example.org" but not "badexample.org".
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string choose_proxy(const Url& url, const EnvLookup& env) {
  std::optional<std::string> proxy;
  if (url.scheme == "https") {
    proxy = first_set(env, "HTTPS_PROXY", "https_proxy");
  } else if (url.scheme == "http") {
    proxy = first_set(env, "HTTP_PROXY", "http_proxy");
  }
  // Schemes other than http and https only ever use ALL_PROXY.
  if (!proxy) proxy = first_set(env, "ALL_PROXY", "all_proxy");
  if (!proxy) return {};
  if (const auto no_proxy = first_set(env, "NO_PROXY", "no_proxy");
      no_proxy && no_proxy_matches(*no_proxy, url.host)) {
    return {};
  }
  // A proxy written without a scheme is an HTTP proxy.
  if (proxy->find("://") == std::string::npos) *proxy = "http://" + *proxy;
  return *proxy;
}

}  // namespace dederu::web
