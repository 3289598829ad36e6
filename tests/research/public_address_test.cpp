#include "zorvik/research/public_address.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fixed_resolver.hpp"
#include "fakes/temp_home.hpp"

namespace zorvik::research {
namespace {

using testing::FixedResolver;

TEST(NonPublicReason, JudgesEachAddress) {
  struct Row {
    const char* address;
    bool is_public;
  };
  const Row rows[] = {
      {"8.8.8.8", true},
      {"93.184.216.34", true},
      {"0.1.2.3", false},
      {"10.0.0.5", false},
      {"100.64.0.1", false},
      {"100.100.100.200", false},  // cloud metadata in the shared address space
      {"100.128.0.1", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::127.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::1", false},
      {"2002:7f00:1::", false},
      {"2002:0808:0808::1", true},
      {"100::1", false},
      {"2001:db8::1", false},
      {"2001::1", false},  // Teredo
      {"2001:4:112::1", true},
      {"3fff::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"2606:4700:4700::1111", true},
      {"2a00:1450:4001::200e", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const auto address = net::IpAddress::parse(row.address);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(!non_public_reason(*address).has_value(), row.is_public);
  }
}

class FirstLayer : public ::testing::Test {
 protected:
  FixedResolver resolver_{{{"public.test", {"93.184.216.34"}},
                           {"both.test", {"93.184.216.34", "10.0.0.1"}},
                           {"v6.test", {"2606:4700::1111"}},
                           {"private.test", {"192.168.0.10"}},
                           {"xn--bcher-kva.example", {"93.184.216.35"}}}};
  PublicAddressTest test_{resolver_};
};

TEST_F(FirstLayer, RefusesEverySpellingOfLocalAddresses) {
  const char* refused[] = {
      "http://0x7f.1/",
      "http://017700000001/",
      "http://2130706433/",
      "http://127.1/",
      "http://%31%32%37.0.0.1/",
      "http://①②⑦.⓪.⓪.①/",
      "http://１２７.０.０.１/",
      "http://010.000.000.001/",  // 8.0.0.1 to libcurl, 10.0.0.1 to other readers
      "http://8.8.8.010/",
      "http://127.0.0.1/",
      "http://127.0.0.1./",
      "http://[::1]:8080/",
      "http://[::ffff:127.0.0.1]/",
      "http://[::ffff:7f00:1]/",
      "http://[64:ff9b::a00:1]/",
      "http://[2002:c0a8:101::]/",
      "http://[fe80::1%25eth0]/",
      "http://localhost/",
      "http://LOCALHOST:8080",
      "http://localhost./",
      "http://app.localhost/",
      "http://localhost.localdomain/",
      "http://printer.local/",
      "http://printer.local./",
      "http://user:secret@public.test/",
      "http://user@public.test/",
      "http://@public.test/",
      "http:///public.test/",
      "http://",
      "file:///C:/x",
      "ftp://public.test/",
      "javascript:alert(1)",
      "http://public.test/a b",
      "http://public.test/\x01",
      "http://both.test/",
      "http://private.test/",
      "http://100.100.100.200/latest/meta-data/",
      "http://224.0.0.1/",
      "",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    const UrlCheck check = test_.check(url);
    EXPECT_EQ(check.verdict, Verdict::Refused) << check.reason;
    EXPECT_FALSE(check.reason.empty());
  }
  EXPECT_EQ(test_.check("http://public.test/" + std::string(MAX_URL_BYTES, 'a')).verdict, Verdict::Refused);
}

TEST_F(FirstLayer, AllowsPublicHostsAndPinsTheirAddresses) {
  struct Row {
    const char* url;
    const char* request_url;
    const char* host;
    int port;
    const char* address;
  };
  const Row rows[] = {
      {"https://Public.Test/path?q=1", "https://Public.Test/path?q=1", "public.test", 443, "93.184.216.34"},
      {"http://public.test:8080", "http://public.test:8080/", "public.test", 8080, "93.184.216.34"},
      {"http://93.184.216.34/", "http://93.184.216.34/", "93.184.216.34", 80, "93.184.216.34"},
      {"http://[2606:4700::1111]/", "http://[2606:4700::1111]/", "2606:4700::1111", 80, "2606:4700::1111"},
      {"https://v6.test/", "https://v6.test/", "v6.test", 443, "2606:4700::1111"},
      {"http://bücher.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example", 80, "93.184.216.35"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const UrlCheck check = test_.check(row.url);
    ASSERT_EQ(check.verdict, Verdict::Allowed) << check.reason;
    EXPECT_EQ(check.url, row.request_url);
    EXPECT_EQ(check.host, row.host);
    EXPECT_EQ(check.port, row.port);
    ASSERT_EQ(check.addresses.size(), 1u);
    EXPECT_EQ(check.addresses[0].to_string(), row.address);
  }
}

TEST_F(FirstLayer, UnresolvableNameIsUnknownNotAllowed) {
  const UrlCheck check = test_.check("http://nowhere.test/");
  EXPECT_EQ(check.verdict, Verdict::Unknown);
  EXPECT_NE(check.reason.find("does not resolve"), std::string::npos);
}

TEST_F(FirstLayer, TreatedAsPublicIsTheOnlyWayThroughForALoopbackAddress) {
  const PublicAddressTest marked(resolver_, {*net::IpAddress::parse("127.0.0.2")});
  EXPECT_TRUE(marked.check("http://127.0.0.2:9000/").allowed());
  EXPECT_TRUE(marked.allows(*net::IpAddress::parse("127.0.0.2")));
  EXPECT_FALSE(marked.check("http://127.0.0.1:9000/").allowed());
  EXPECT_FALSE(marked.allows(*net::IpAddress::parse("127.0.0.1")));
  EXPECT_FALSE(test_.allows(*net::IpAddress::parse("127.0.0.2")));
}

TEST(HostsFileResolver, AnswersLiteralsAndHostsFileNamesOnly) {
  const testing::TempDir dir;
  const auto path = dir.path() / "hosts";
  std::ofstream(path) << "127.0.0.1 localhost\n# a comment\n93.184.216.34 example.test www.example.test # inline\n"
                         "::1 localhost ip6-localhost\nnot-an-address bogus.test\n";
  const net::HostsFileResolver resolver(path);
  EXPECT_EQ(resolver.resolve("WWW.Example.Test.").at(0).to_string(), "93.184.216.34");
  EXPECT_EQ(resolver.resolve("localhost").size(), 2u);
  EXPECT_EQ(resolver.resolve("10.1.2.3").at(0).to_string(), "10.1.2.3");
  EXPECT_EQ(resolver.resolve("[::1]").at(0).to_string(), "::1");
  EXPECT_THROW(resolver.resolve("bogus.test"), net::ResolveError);
  EXPECT_THROW(resolver.resolve("elsewhere.test"), net::ResolveError);

  const PublicAddressTest test(resolver);
  EXPECT_EQ(test.check("http://example.test/").verdict, Verdict::Allowed);
  EXPECT_EQ(test.check("http://elsewhere.test/").verdict, Verdict::Unknown);
}

}  // namespace
}  // namespace zorvik::research
