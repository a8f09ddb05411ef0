#include "infra/public/flat_hash.h"

#include <string>

#include <gtest/gtest.h>

TEST(FlatHashTest, MapAndSetBehaveAsHashContainers) {
  infra::flat_hash_map<std::string, int> m;
  m["ACGT"] = 1;
  m.emplace("TTTT", 2);
  EXPECT_EQ(m.at("ACGT"), 1);
  EXPECT_EQ(m.count("GGGG"), 0u);
  infra::flat_hash_set<std::string> s;
  EXPECT_TRUE(s.insert("a").second);
  EXPECT_FALSE(s.insert("a").second);
}
