#include "tree/vault_listing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "service/listing_guard.h"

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

// A service that answers every page empty, each time with a new marker of
// 50 KB: the listing stops after the 1,000th such page, and what it keeps
// of the markers is their digests, not the markers.
TEST(VaultListingTest, EmptyPagesWithEverNewMarkersEndTheListing) {
  int64_t pages = 0;
  VaultListing l;
  const Status st = VaultListing::LoadPages(
      "", [&](const std::string& marker, GetArchiveListRetMessage* page) {
        // The marker asked for is the one the page before gave.
        if (pages > 0 && marker != std::to_string(pages) + std::string(50000, 'm')) {
          return Status::Error("asked for " + marker.substr(0, 20));
        }
        ++pages;
        page->NextMarker = std::to_string(pages) + std::string(50000, 'm');
        return Status::OK();
      },
      &l);
  EXPECT_EQ(st.message(),
            "the service sent 1000 empty pages in a row, each with a new marker; the listing "
            "would never end");
  EXPECT_EQ(pages, ListingGuard::kMaxEmptyPages);
}

TEST(ListingGuardTest, EmptyRunsAreCountedInARowAndRepeatsAreSeenAtAnyLength) {
  ListingGuard g("start");
  EXPECT_EQ(g.Next(0, "start"), ListingGuard::Verdict::kRepeated);  // the marker it began from
  for (int i = 0; i < ListingGuard::kMaxEmptyPages - 1; ++i) {
    ASSERT_EQ(g.Next(0, "e" + std::to_string(i)), ListingGuard::Verdict::kGoOn);
  }
  // An archive ends the run; a run of 999 more empty pages is still fine.
  EXPECT_EQ(g.Next(1, "full"), ListingGuard::Verdict::kGoOn);
  for (int i = 0; i < ListingGuard::kMaxEmptyPages - 1; ++i) {
    ASSERT_EQ(g.Next(0, "f" + std::to_string(i)), ListingGuard::Verdict::kGoOn);
  }
  EXPECT_EQ(g.Next(0, "last"), ListingGuard::Verdict::kEndless);
  const std::string long_marker(100000, 'x');
  EXPECT_EQ(g.Next(1, long_marker), ListingGuard::Verdict::kGoOn);
  EXPECT_EQ(g.Next(1, long_marker), ListingGuard::Verdict::kRepeated);
}

}  // namespace
}  // namespace ostrel
