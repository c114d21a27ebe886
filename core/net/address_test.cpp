// The rules on addresses: tables of addresses and what each rule says of them.
#include "core/net/address.h"

#include <gtest/gtest.h>

#include <string_view>

namespace core {
namespace {

TEST(NetAddress, AuthorityAndHost) {
  struct Case {
    std::string_view url, authority, host;
  };
  const Case cases[] = {
      {"https://example.org/a/b", "example.org", "example.org"},
      {"http://127.0.0.1:8080/x?y#z", "127.0.0.1:8080", "127.0.0.1"},
      {"http://[::1]:8080/x", "[::1]:8080", "[::1]"},
      {"https://user:pw@host:1/x", "user:pw@host:1", "host"},
      {"https://a@b@host?q", "a@b@host", "host"},
      {"https://[::1", "[::1", "[::1"},
      {"host.example:99/x", "host.example:99", "host.example"},
      {"https:///path", "", ""},
      {"https://h#frag/x", "h", "h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::authority_of(c.url), c.authority) << c.url;
    EXPECT_EQ(net::host_of(c.url), c.host) << c.url;
  }
}

TEST(NetAddress, SafeUrls) {
  struct Case {
    std::string_view url;
    bool safe;
  };
  const Case cases[] = {
      {"https://updates.example.org/latest.json", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://localhost/x", true},
      {"http://[::1]:1/x", true},
      {"http://updates.example.org/latest.json", false},
      {"https://user@updates.example.org/", false},
      {"https:///latest.json", false},
      {"https://example.org/a b", false},
      {"https://example.org/a\\b", false},
      {"ftp://example.org/x", false},
      {"HTTPS://example.org/x", false},
      {"https://example.org/\xd0\xb0", false},
      {"http://LOCALHOST/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::is_safe_url(c.url), c.safe) << c.url;
}

TEST(NetAddress, RedirectRule) {
  struct Case {
    std::string_view from, to;
    bool allowed;
  };
  const Case cases[] = {
      {"https://a.example/x", "https://b.example/y", true},
      {"http://127.0.0.1:1/x", "https://b.example/y", true},
      {"http://127.0.0.1:1/x", "http://localhost:2/y", true},
      {"http://127.0.0.1:1/x", "https://127.0.0.1:2/y", true},
      {"https://a.example/x", "http://a.example/y", false},
      {"https://a.example/x", "http://127.0.0.1/y", false},
      {"http://127.0.0.1:1/x", "http://127.0.0.2/y", false},
      {"https://a.example/x", "ftp://a.example/y", false},
      {"https://a.example/x", "https:///y", false},
      // A remote host may not send the call to this computer, however it is spelled.
      {"https://a.example/x", "https://127.0.0.1/y", false},
      {"https://a.example/x", "https://localhost:8080/y", false},
      {"https://a.example/x", "https://LocalHost./y", false},
      {"https://a.example/x", "https://admin.localhost/y", false},
      {"https://a.example/x", "https://127.1.2.3/y", false},
      {"https://a.example/x", "https://0.0.0.0/y", false},
      {"https://a.example/x", "https://[::1]/y", false},
      {"https://a.example/x", "https://[0:0:0:0:0:0:0:1]:443/y", false},
      {"https://a.example/x", "https://[::ffff:127.0.0.1]/y", false},
      {"http://127.0.0.2:1/x", "https://127.0.0.1/y", false},
      // User information in the target is refused.
      {"https://a.example/x", "https://user:pw@b.example/y", false},
      {"https://a.example/x", "https://user@b.example/y", false},
      {"http://127.0.0.1:1/x", "http://user:pw@127.0.0.1:2/y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::may_redirect(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(NetAddress, LoopbackAddresses) {
  for (std::string_view host :
       {"localhost", "LOCALHOST", "localhost.", "a.localhost", "127.0.0.1", "127.255.0.9",
        "0.0.0.0", "[::1]", "[::]", "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.2]", "[::1%25lo]"}) {
    EXPECT_TRUE(net::is_loopback_address(host)) << host;
  }
  for (std::string_view host : {"example.org", "localhost.example", "128.0.0.1", "10.0.0.1",
                                "[::2]", "[::ffff:10.0.0.1]", "", "[", "[]", "notlocalhost"}) {
    EXPECT_FALSE(net::is_loopback_address(host)) << host;
  }
}

}  // namespace
}  // namespace core
