/*
 * Splits an address by position: the scheme sets the default port, the first '/' or '?' ends the
 * authority, and the authority yields host and port. The first fault throws, so no caller gets a
 * half-filled HttpUrl.
 */
#include "app/http/url.h"

#include "app/utils/ascii.h"

namespace tarnwick {

namespace {

int _port(std::string_view text) {
  const auto refuse = [&] {
    throw UrlError("the port '" + std::string(text) + "' is not a number from 1 to 65535");
  };
  if (text.empty()) throw UrlError("the port after ':' is empty");
  // Capping at five digits keeps the sum at 99999 or less, so it cannot overflow; "00080" still
  // passes as 80.
  if (text.size() > 5) refuse();
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') refuse();
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) refuse();
  return port;
}

}  // namespace

HttpUrl parse_http_url(std::string_view text) {
  HttpUrl url;
  const std::string head = ascii_lower(text.substr(0, 8));
  std::string_view rest;
  if (head.rfind("https://", 0) == 0) {
    url.https = true;
    rest = text.substr(8);
  } else if (head.rfind("http://", 0) == 0) {
    rest = text.substr(7);
  } else {
    throw UrlError("it does not start with http:// or https://");
  }
  // Unsigned, because bytes from 0x80 up could otherwise be negative and be refused as control
  // characters.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) throw UrlError("it holds white space or a control character");
  if (text.find('#') != std::string_view::npos)
    throw UrlError("a fragment (#) is not part of an address to ask");

  const size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    url.target = std::string(rest.substr(end));
    if (url.target.front() != '/') url.target.insert(url.target.begin(), '/');
  }
  if (authority.find('@') != std::string_view::npos)
    throw UrlError("a user part (user@host) is not accepted");

  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) throw UrlError("the IPv6 host has no closing ']'");
    // For "[::1]:8080", close is 4, so the host is "::1" and ":8080" remains.
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw UrlError("only ':port' may follow an IPv6 host");
      has_port = true;
      port = after.substr(1);
    }
  } else {
    // Splitting at the first colon leaves any later one in the port, which _port refuses.
    const size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
  }
  if (url.host.empty()) throw UrlError("the host is empty");
  // has_port tells "host:", refused for its empty port, from "host", which takes the default.
  url.port = has_port ? _port(port) : (url.https ? 443 : 80);
  return url;
}

}  // namespace tarnwick
