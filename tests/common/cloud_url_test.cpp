/*
 * Table-driven checks of two helpers in common::cloud_url: join, which glues a base URL to a path,
 * and token_transport, which sorts a URL into Allowed, Cleartext or InvalidUrl for sending a
 * token. Each row sets a SCOPED_TRACE with its input, so a failing EXPECT_EQ names the row that
 * broke.
 */
#include "common/cloud_url.h"

#include <gtest/gtest.h>

namespace {

using common::cloud_url::TokenTransport;

TEST(CloudUrl, JoinLeavesExactlyOneSlashBeforeThePath) {
  struct Case {
    const char* base;
    const char* expected;
  };
  // Any run of trailing slashes on the base collapses to the single slash that starts the path, a
  // path segment already in the base is kept, and an empty base yields just the path.
  const Case cases[] = {
      {"https://api.example", "https://api.example/api/v1/ingest"},
      {"https://api.example/", "https://api.example/api/v1/ingest"},
      {"https://api.example///", "https://api.example/api/v1/ingest"},
      {"https://api.example/base/", "https://api.example/base/api/v1/ingest"},
      {"", "/api/v1/ingest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(common::cloud_url::join(c.base, "/api/v1/ingest"), c.expected);
  }
}

TEST(CloudUrl, TokenTravelsOnlyEncryptedOrToLoopback) {
  struct Case {
    const char* url;
    TokenTransport expected;
  };
  // HTTPS is Allowed for any host, in any letter case. Plain HTTP is Allowed only when the host,
  // after any userinfo, is a full four-part 127.x.x.x address, localhost in any case with an
  // optional trailing dot, or a spelling of ::1. Hosts that merely begin with a loopback name, the
  // short form 127.1, IPv4-mapped IPv6, and loopback text in userinfo or the query are all
  // Cleartext.
  const Case cases[] = {
      {"https://api.example/api/v1/ingest", TokenTransport::Allowed},
      {"HTTPS://API.EXAMPLE", TokenTransport::Allowed},
      {"https://10.1.2.3:8443/x", TokenTransport::Allowed},
      {"http://127.0.0.1:8080/api", TokenTransport::Allowed},
      {"http://127.255.0.9", TokenTransport::Allowed},
      {"http://localhost:1/", TokenTransport::Allowed},
      {"http://LocalHost.", TokenTransport::Allowed},
      {"http://[::1]:9000/", TokenTransport::Allowed},
      {"http://[0:0:0:0:0:0:0:1]/", TokenTransport::Allowed},
      {"http://[0::01]", TokenTransport::Allowed},
      {"http://user:pw@127.0.0.1/", TokenTransport::Allowed},
      // Plain HTTP that would leave the machine.
      {"http://api.example/", TokenTransport::Cleartext},
      {"http://10.0.0.1/", TokenTransport::Cleartext},
      {"http://0.0.0.0:80/", TokenTransport::Cleartext},
      {"http://128.0.0.1/", TokenTransport::Cleartext},
      {"http://127.0.0.1.evil.example/", TokenTransport::Cleartext},
      {"http://localhost.evil.example/", TokenTransport::Cleartext},
      {"http://127.0.0.1@evil.example/", TokenTransport::Cleartext},
      {"http://evil.example/?next=http://127.0.0.1/", TokenTransport::Cleartext},
      {"http://127.1/", TokenTransport::Cleartext},
      {"http://[::2]/", TokenTransport::Cleartext},
      {"http://[::ffff:127.0.0.1]/", TokenTransport::Cleartext},
      // Not URLs the agent can call.
      {"", TokenTransport::InvalidUrl},
      {"/api/v1/ingest", TokenTransport::InvalidUrl},
      {"api.example/api", TokenTransport::InvalidUrl},
      {"ftp://127.0.0.1/", TokenTransport::InvalidUrl},
      {"http:///api", TokenTransport::InvalidUrl},
      {"http://127.0.0.1:99999/", TokenTransport::InvalidUrl},
      {"http://127.0.0.1:8o/", TokenTransport::InvalidUrl},
      {"http://[::1/", TokenTransport::InvalidUrl},
      {"http://exa mple/", TokenTransport::InvalidUrl},
      {"http://evil.example\\@127.0.0.1/", TokenTransport::InvalidUrl},
      {"https://api.example/\n", TokenTransport::InvalidUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(common::cloud_url::token_transport(c.url), c.expected);
  }
}

}  // namespace
