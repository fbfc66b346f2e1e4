// The cloud API's URL rules, shared by every call the agent makes to its cloud service.
//
// - A call's URL is the configured base URL with every trailing "/" removed, followed by the
//   call's path ("https://api.example/" + "/api/v1/ingest" -> "https://api.example/api/v1/ingest").
// - The device token is a bearer credential: it may travel only over HTTPS, or over plain HTTP to
//   a loopback host (127.0.0.0/8, ::1, localhost) for local testing. Callers check
//   `token_transport` before every call that carries the token and refuse the call otherwise.
//
// Threads: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace common::cloud_url {

// `base` without its trailing "/" characters, followed by `path`.
std::string join(std::string_view base, std::string_view path);

enum class TokenTransport {
  Allowed,     // https, or http to a loopback host
  InvalidUrl,  // not an http or https URL with a host
  Cleartext,   // http to a host that is not loopback: the token would cross the network readable
};

TokenTransport token_transport(std::string_view url);

// "localhost", an IPv4 address in 127.0.0.0/8 written as four decimal parts, or the IPv6
// address ::1 (with or without its brackets). Names are not resolved.
bool is_loopback_host(std::string_view host);

}  // namespace common::cloud_url
