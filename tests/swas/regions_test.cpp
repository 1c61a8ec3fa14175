/*
 * Checks that a region listing keeps every region but only a bare host name as its endpoint, and
 * that a listed instance matches an address only when that address is not empty.
 */
#include "swas/regions.h"

#include <gtest/gtest.h>

namespace tg::swas {
namespace {

TEST(ReadRegions, TakesEachRegionAndOnlyHostNamesToCall) {
  // The second endpoint is a URL rather than a host, so it is replaced by the name built from the
  // region id, as the expected "swas.ap-southeast-1.aliyuncs.com" shows.
  const Map body{{"Regions", List{Map{{"RegionId", "cn-hongkong"}, {"LocalName", "中国香港"},
                                      {"RegionEndpoint", "swas.cn-hongkong.aliyuncs.com"}},
                                  // Anything but a host name is never called: the region's own host is.
                                  Map{{"RegionId", "ap-southeast-1"},
                                      {"RegionEndpoint", "https://evil.example/x"}}}}};
  Result<std::vector<Region>> regions = ReadRegions(body);
  ASSERT_TRUE(regions.ok()) << regions.error().Text();
  ASSERT_EQ(regions->size(), 2u);
  EXPECT_EQ((*regions)[0].localName, "中国香港");
  EXPECT_EQ((*regions)[0].endpoint, "swas.cn-hongkong.aliyuncs.com");
  EXPECT_EQ((*regions)[1].endpoint, "swas.ap-southeast-1.aliyuncs.com");

  // A region id containing a dot is refused outright.
  struct Case {
    Map body;
    std::string error;
  } broken[] = {
      {Map{}, "ListRegions: \"Regions\" is missing or not a list"},
      {Map{{"Regions", List{"cn-hongkong"}}}, "ListRegions: a region that is not an object"},
      {Map{{"Regions", List{Map{{"RegionId", "cn-hongkong.evil"}}}}},
       "ListRegions: a region without a usable \"RegionId\""},
  };
  for (const Case& c : broken) {
    Result<std::vector<Region>> r = ReadRegions(c.body);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(ListedInstance, MatchesEitherAddressNeverAnEmptyOne) {
  Result<ListedInstance> row = ReadListedInstance(
      Map{{"InstanceId", "i-1"}, {"InnerIpAddress", "172.16.0.5"}, {"PublicIpAddress", ""}}, "cn-hongkong");
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(row->HasAddress({"10.0.0.1", "172.16.0.5"}));
  // The instance's empty public address does not match the empty entry in the list.
  EXPECT_FALSE(row->HasAddress({"10.0.0.1", ""}));
  // An instance id with a line break is refused here, whereas firewall rule ids are escaped.
  EXPECT_FALSE(ReadListedInstance(Map{{"InstanceId", "i-1\nforged"}}, "cn-hongkong").ok());
}

}  // namespace
}  // namespace tg::swas
