/*
 * Pins extension-to-type lookup at three levels: the built-in table, the lookup by path, and the
 * system's table read from a file. A path is first reduced to its extension, which is then looked
 * up in the built-in table with case kept; on a miss the system table answers, matching without
 * case. An empty string stands for an unknown type throughout, so callers have no error to handle.
 * The system lookup is tested on a temporary file, which keeps its results independent of the
 * machine.
 */
#include "local/mime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace ostrel {
namespace {

TEST(MimeTable, HasItsFourHundredFortyThreeKeys) {
  const auto& table = CompleteMimeTypes();
  ASSERT_EQ(table.size(), 443u);
  EXPECT_EQ(table.count(".3dm"), 1u);  // the first and the last of the list
  EXPECT_EQ(table.count(".wmv"), 1u);
  // A key without its dot ends the test at once, while an empty type is reported and the loop goes
  // on to the next row.
  for (const auto& [ext, type] : table) {
    ASSERT_EQ(ext.front(), '.') << ext;
    EXPECT_FALSE(type.empty()) << ext;
  }
}

TEST(MimeTable, BindingRows) {
  const std::pair<const char*, const char*> rows[] = {
      {".txt", "text/plain"}, {".log", "text/plain"}, {".conf", "text/plain"},
      {".htm", "text/html"}, {".html", "text/html"}, {".shtml", "text/html"},
      {".css", "text/css"}, {".js", "application/javascript"}, {".xml", "application/xml"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".x-png", "image/png"}, {".gif", "image/gif"}, {".bmp", "image/bmp"},
      {".tif", "image/tiff"}, {".tiff", "image/tiff"}, {".ico", "image/x-icon"},
      {".pdf", "application/pdf"}, {".zip", "application/zip"}, {".gz", "application/x-gzip"},
      {".tgz", "application/x-compressed"}, {".tar", "application/x-tar"},
      {".bz2", "application/x-bzip2"}, {".doc", "application/msword"},
      {".xls", "application/excel"}, {".ppt", "application/mspowerpoint"},
      {".rtf", "application/rtf"}, {".mp2", "audio/mpeg"}, {".mp3", "audio/mpeg3"},
      {".m3u", "audio/x-mpequrl"}, {".wav", "audio/wav"}, {".mid", "audio/midi"},
      {".mp4", "video/mp4"}, {".mpg", "video/mpeg"}, {".mov", "video/quicktime"},
      {".avi", "video/avi"}, {".flv", "video/x-flv"}, {".wmv", "video/x-ms-wmv"},
      {".3gp", "video/3gpp"}, {".ts", "video/MP2T"}, {".m3u8", "application/x-mpegURL"},
      {".apk", "application/vnd.android.package-archive"},
      {".ipa", "application/iphone-package-archive"}, {".a", "application/octet-stream"},
      {".bin", "application/octet-stream"}, {".exe", "application/octet-stream"},
      {".c", "text/x-c"}, {".c++", "text/plain"}, {".cpp", "text/x-c"},
      {".java", "text/plain"}, {".py", "text/x-script.phyton"}, {".sh", "application/x-sh"},
      {".mht", "message/rfc822"}, {".tsv", "text/tab-separated-values"},
      {".mc$", "application/x-magic-cap-package-1.0"},
  };
  // at() throws for a missing extension, so a lost row fails the test as an exception and the rows
  // after it are not compared.
  for (const auto& [ext, type] : rows) EXPECT_EQ(CompleteMimeTypes().at(ext), type) << ext;
}

TEST(MimeType, ByExtension) {
  // The extension runs from the last dot of the last path element: a dot in a directory name does
  // not count, and a leading dot does, so ".bashrc" is all extension.
  EXPECT_EQ(FileExtension("archive.tar.gz"), ".gz");
  EXPECT_EQ(FileExtension("dir.d/file"), "");
  EXPECT_EQ(FileExtension("README"), "");
  EXPECT_EQ(FileExtension("/a/b/.bashrc"), ".bashrc");
  EXPECT_EQ(MimeType("archive.tar.gz"), "application/x-gzip");
  EXPECT_EQ(MimeType("/music/notes.mp3"), "audio/mpeg3");
  EXPECT_EQ(MimeType("script.py"), "text/x-script.phyton");
  EXPECT_EQ(MimeType("clip.ts"), "video/MP2T");
  EXPECT_EQ(MimeType("README"), "");
  EXPECT_EQ(MimeType("dir.d/file"), "");
  // Not in the table (capitals): whatever the system's table says.
  EXPECT_EQ(MimeType("report.PDF"), SystemMimeType(".PDF"));
}

TEST(MimeType, SystemTableMatchesWithoutCase) {
  char tmpl[] = "/tmp/ostrel-mime-XXXXXX";
  // mkstemp writes the final name into tmpl and creates the file; the descriptor is not needed, as
  // the stream below opens the file again by name.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the lookups read it.
  std::ofstream(tmpl) << "# comment line\n"
                         "application/pdf pdf\n"
                         "text/x-first  dup\n"
                         "text/x-second dup # trailing comment\n"
                         "image/x-thing  ThInG other\n"
                         "type/without-extensions\n";
  EXPECT_EQ(SystemMimeType(".PDF", tmpl), "application/pdf");
  EXPECT_EQ(SystemMimeType(".pdf", tmpl), "application/pdf");
  EXPECT_EQ(SystemMimeType(".thing", tmpl), "image/x-thing");
  EXPECT_EQ(SystemMimeType(".OTHER", tmpl), "image/x-thing");
  // Two lines claim "dup"; the earlier one wins.
  EXPECT_EQ(SystemMimeType(".dup", tmpl), "text/x-first");
  EXPECT_EQ(SystemMimeType(".comment", tmpl), "");
  EXPECT_EQ(SystemMimeType("", tmpl), "");
  std::remove(tmpl);
  EXPECT_EQ(SystemMimeType(".pdf", tmpl), "");  // no file: empty
}

}  // namespace
}  // namespace ostrel
