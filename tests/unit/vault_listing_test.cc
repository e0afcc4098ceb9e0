/*
 * Runs the vault listing against pages held in memory, so paging, hash comparison and claiming are
 * tested without a server. A fake fetch looks up each page by its marker and records the markers
 * asked for, which lets the tests check the order of requests as well as the result. Loading has
 * to come first, since lookups and claims work on the loaded names.
 */
#include "tree/vault_listing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ostrel {
namespace {

ArchiveInfo Archive(const std::string& name, const std::string& hash, int64_t size = 1) {
  ArchiveInfo a;
  a.ArchiveName = name;
  a.Hash = hash;
  a.Size = size;
  return a;
}

// Pages by the marker that asks for them.
VaultListing::PageFetch Pages(std::map<std::string, GetArchiveListRetMessage> pages,
                              std::vector<std::string>* asked) {
  // The pages are copied into the callback, but asked is a plain pointer, so the caller's vector
  // must outlive it.
  return [pages, asked](const std::string& marker, GetArchiveListRetMessage* page) {
    asked->push_back(marker);
    auto it = pages.find(marker);
    if (it == pages.end()) return Status::Error("no page after " + marker);
    *page = it->second;
    return Status::OK();
  };
}

GetArchiveListRetMessage Page(std::vector<ArchiveInfo> archives, const std::string& next) {
  GetArchiveListRetMessage m;
  m.DataSet = std::move(archives);
  m.NextMarker = next;
  return m;
}

TEST(VaultListingTest, PagesUntilEmptyMarkerAndComparesHashes) {
  std::vector<std::string> asked;
  VaultListing l;
  ASSERT_TRUE(VaultListing::LoadPages(
                  "bak/",
                  Pages({{"", Page({Archive("bak/a", "ha"), Archive("bak/b", "hb", 7)}, "m1")},
                         {"m1", Page({Archive("bak/c", "hc"), Archive("other/x", "hx")}, "")}},
                        &asked),
                  &l)
                  .ok());
  // The first request has an empty marker, the second uses the "m1" named by page one, and the
  // empty next marker of page two ends the loading.
  EXPECT_EQ(asked, (std::vector<std::string>{"", "m1"}));
  ASSERT_NE(l.Find("bak/b"), nullptr);
  EXPECT_EQ(l.Find("bak/b")->size, 7);
  EXPECT_EQ(l.Find("other/x"), nullptr);

  EXPECT_TRUE(l.UpToDate("bak/a", "ha"));
  EXPECT_FALSE(l.UpToDate("bak/a", "changed"));  // another Hash: sent again
  EXPECT_FALSE(l.UpToDate("bak/new", "hn"));     // missing: sent

  // A name outside the prefix is not ours.
  EXPECT_EQ(l.Unclaimed(), (std::vector<std::string>{"bak/a", "bak/b", "bak/c"}));
  l.Claim("bak/a");
  l.Claim("bak/new");  // not listed: nothing to claim
  EXPECT_EQ(l.Unclaimed(), (std::vector<std::string>{"bak/b", "bak/c"}));
}

TEST(VaultListingTest, RepeatedMarkerAndPageFailureAreErrors) {
  std::vector<std::string> asked;
  VaultListing l;
  // The page for "m1" names "m1" as its own successor. Loading must stop after these two requests,
  // or it would ask for the same page forever.
  const Status loop = VaultListing::LoadPages(
      "", Pages({{"", Page({Archive("a", "h")}, "m1")}, {"m1", Page({}, "m1")}}, &asked), &l);
  EXPECT_EQ(loop.message(), "the listing gave the marker \"m1\" a second time");
  EXPECT_EQ(asked.size(), 2u);

  asked.clear();
  const Status broken =
      VaultListing::LoadPages("", Pages({{"", Page({Archive("a", "h")}, "gone")}}, &asked), &l);
  // The error of the fetch callback comes through with its message unchanged.
  EXPECT_EQ(broken.message(), "no page after gone");
}

}  // namespace
}  // namespace ostrel
