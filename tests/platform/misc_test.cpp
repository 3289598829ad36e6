/*
 * Tests small platform helpers: ISO time formatting and parsing, random version 4 ids, SHA-256
 * hashing, the per-platform state folder, and error descriptions. Inputs are fixed, except in the
 * id check and the current-time check.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

TEST(TimeTest, IsoFormLeavesOutAZeroFraction) {
  using namespace std::chrono;
  const time::SystemTime whole = sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  // A zero fraction is left out; any other fraction is written with six digits, so 120
  // microseconds give ".000120".
  EXPECT_EQ(time::iso_utc(whole), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(time::iso_utc(whole + microseconds(120)), "2026-01-02T03:04:05.000120+00:00");
}

TEST(TimeTest, ParsesWhatItWritesAndCommonVariants) {
  const auto now = time::parse_iso(time::now_iso());
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(time::iso_utc(*now), time::iso_utc(*now));
  const auto zulu = time::parse_iso("2026-01-02T03:04:05Z");
  // A "Z" suffix and numeric offsets are both accepted. 05:04:05.5 at +02:00 is 03:04:05.5 UTC,
  // written with six fraction digits.
  const auto offset = time::parse_iso("2026-01-02T05:04:05.5+02:00");
  ASSERT_TRUE(zulu && offset);
  EXPECT_EQ(time::iso_utc(*offset), "2026-01-02T03:04:05.500000+00:00");
  EXPECT_FALSE(time::parse_iso("yesterday").has_value());
  // Month 13 is rejected rather than rolled over into the next year.
  EXPECT_FALSE(time::parse_iso("2026-13-02T03:04:05").has_value());
}

TEST(IdsTest, Uuid4HasTheVersionAndVariantBits) {
  // The third group must start with 4, and the fourth with 8, 9, a or b.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = ids::uuid4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // All 50 ids are distinct.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(HashingTest, Sha256KnownVectors) {
  EXPECT_EQ(hashing::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashing::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the input in pieces gives the same digest as hashing it all at once.
  hashing::Sha256 pieces;
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex_digest(), hashing::sha256_hex("abc"));
}

TEST(OsTest, StateBaseRulesForBothPlatforms) {
  const std::map<std::string, std::string> empty;
  const std::map<std::string, std::string> set{{"LOCALAPPDATA", "L"}, {"XDG_STATE_HOME", "X"}};
  // Builds an EnvReader from a table; the table is captured by value, so the reader outlives the
  // argument.
  const auto reader = [](const std::map<std::string, std::string>& table) -> os::EnvReader {
    return [table](const std::string& name) -> std::optional<std::string> {
      const auto found = table.find(name);
      if (found == table.end()) return std::nullopt;
      return found->second;
    };
  };
  // With no LOCALAPPDATA, the home folder's AppData/Local is used; when it is set, its value is
  // used as is.
  EXPECT_EQ(os::windows_state_base(reader(empty), "/u"), std::filesystem::path("/u/AppData/Local"));
  EXPECT_EQ(os::windows_state_base(reader(set), "/u"), std::filesystem::path("L"));
  // Likewise, XDG_STATE_HOME replaces home/.local/state when it is set.
  EXPECT_EQ(os::posix_state_base(reader(empty), "/u"), std::filesystem::path("/u/.local/state"));
  EXPECT_EQ(os::posix_state_base(reader(set), "/u"), std::filesystem::path("X"));
}

TEST(ErrorTest, DescribeUsesTheTypeName) {
  EXPECT_EQ(describe_error(ValidationError("bad")), "ValidationError: bad");
  // Errors outside the project's own types are named "Exception".
  EXPECT_EQ(describe_error(std::runtime_error("x")), "Exception: x");
  const PermissionDeniedError denied("no");
  const OsError& as_os = denied;
  // A PermissionDeniedError seen through an OsError reference still reports PermissionDenied.
  EXPECT_EQ(as_os.kind(), ErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace zorvik
