// The zip writer's promises read straight from the archive's bytes: each entry's local header
// says deflate and 1980-01-01 00:00:00, the entries stand in the order given, and names are
// marked as UTF-8 where they go beyond ASCII. Whether other programs open the archive is the
// support report's test.
#include "platform/zip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::zip {
namespace {

std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  return value;
}

struct Local {
  std::string name;
  std::uint32_t flags, method, time, date;
};

// The local headers in the order they stand.
std::vector<Local> locals(const std::string& archive) {
  std::vector<Local> out;
  std::size_t at = 0;
  while (at + 30 <= archive.size() && le(archive, at, 4) == 0x04034b50) {
    const auto name_length = le(archive, at + 26, 2);
    const auto extra_length = le(archive, at + 28, 2);
    const auto compressed = le(archive, at + 18, 4);
    out.push_back({archive.substr(at + 30, name_length), le(archive, at + 6, 2),
                   le(archive, at + 8, 2), le(archive, at + 10, 2), le(archive, at + 12, 2)});
    at += 30 + name_length + extra_length + compressed;
  }
  return out;
}

TEST(Zip, DeflatesEveryEntryInOrderWithTheEarliestDate) {
  const std::string big(200000, 'a');
  const std::vector<Entry> entries = {
      {"summary.txt", "Отчёт\n"}, {"launcher-logs/b.log", big}, {"a/журнал.log", ""}};
  const auto archive = zip::archive(entries);
  ASSERT_TRUE(archive.has_value()) << archive.error().text;
  const auto found = locals(*archive);
  ASSERT_EQ(found.size(), 3u);
  const std::vector<std::string> names = {"summary.txt", "launcher-logs/b.log", "a/журнал.log"};
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].name, names[i]);
    EXPECT_EQ(found[i].method, 8u) << names[i];  // deflate
    EXPECT_EQ(found[i].time, 0u);
    EXPECT_EQ(found[i].date, (1u << 5) | 1u);  // 1980-01-01
  }
  // A name beyond ASCII is marked as UTF-8; ASCII needs no mark.
  EXPECT_EQ(found[0].flags & 0x800u, 0u);
  EXPECT_NE(found[2].flags & 0x800u, 0u);
  EXPECT_LT(archive->size(), 10000u);  // the long run was compressed
}

TEST(Zip, AnArchiveWithoutEntriesIsItsEndRecordAlone) {
  const auto archive = zip::archive({});
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->size(), 22u);
  EXPECT_EQ(archive->substr(0, 4), "PK\x05\x06");
}

TEST(Zip, ANameTwiceIsTheWritersComplaint) {
  const std::vector<Entry> entries = {{"a.txt", "1"}, {"a.txt", "2"}};
  const auto archive = zip::archive(entries);
  ASSERT_FALSE(archive.has_value());
  EXPECT_FALSE(archive.error().text.empty());
}

}  // namespace
}  // namespace platform::zip
