/*
 * Feeds literal JSON bodies to DecodeReply and checks the typed record it fills or the failure
 * text it returns. The loops that decode build a new record for each body, so a value left by one
 * case cannot satisfy the next. Key and type rules come first, then the limits, the text shown for
 * failed requests, and the fields and lists of particular records. The last tests go the other
 * way, from record to text with String() and ReplyJSON, and decode ReplyJSON's output again to
 * show that a listing entry survives the trip.
 */
#include "service/replies.h"

#include <gtest/gtest.h>

#include "base/goformat.h"

namespace ostrel {
namespace {

TEST(DecodeReply, CommonMessageTable) {
  // Rows with ok true are checked on ret and msg, rows with ok false on err_part. The columns of
  // the other kind are not compared.
  struct Case {
    const char* body;
    bool ok;
    int64_t ret;
    // Compared with the ErrMsg member, which CommonMessage fills from the key Message. That is why
    // the body holding only an ErrMsg key succeeds and leaves this empty.
    const char* msg;
    const char* err_part;  // part of the failure text
  } cases[] = {
      {R"({"RetCode":0,"Message":""})", true, 0, "", ""},
      {R"({"RetCode":170,"Message":"vault exists"})", true, 170, "vault exists", ""},
      {R"({"retcode":170,"message":"low"})", true, 170, "low", ""},
      {R"({"RETCODE":5})", true, 5, "", ""},
      {R"({"RetCode":null,"Message":null,"Other":[1]})", true, 0, "", ""},
      {R"({"ErrMsg":"proxy form"})", true, 0, "", ""},  // not a key of this header
      {R"({"RetCode":-3})", true, -3, "", ""},
      {" \n{\"RetCode\":1}\n", true, 1, "", ""},
      {R"({"RetCode":"170"})", false, 0, "", "cannot unmarshal string into field CommonMessage.RetCode"},
      {R"({"RetCode":1.5})", false, 0, "", "number 1.5"},
      {R"({"RetCode":9223372036854775808})", false, 0, "", "int64"},
      {R"({"RetCode":true})", false, 0, "", "bool"},
      {R"({"Message":7})", false, 0, "", "CommonMessage.Message of type string"},
      {"", false, 0, "", "unexpected end of JSON input"},
      {"  ", false, 0, "", "unexpected end of JSON input"},
      {"<html>", false, 0, "", "parse error"},
      {R"({"RetCode":0} trailing)", false, 0, "", "parse error"},
      {R"({"RetCode":0)", false, 0, "", "parse error"},
      {"null", false, 0, "", "cannot unmarshal null"},
      {"[1]", false, 0, "", "cannot unmarshal array"},
  };
  // Null is accepted for a field, which keeps its zero value, but refused as the whole body. The
  // integer row 9223372036854775808 is one above the largest int64_t, so it must fail instead of
  // wrapping to a negative code.
  for (const Case& c : cases) {
    CommonMessage m;
    Status st = DecodeReply(c.body, &m);
    EXPECT_EQ(st.ok(), c.ok) << c.body << " -> " << st.message();
    if (c.ok) {
      EXPECT_EQ(m.RetCode, c.ret) << c.body;
      EXPECT_EQ(m.ErrMsg, c.msg) << c.body;
    } else {
      // Matches a fragment, so the wording around it may change, but the field name, the JSON type
      // or the offending number has to stay in the message.
      EXPECT_NE(st.message().find(c.err_part), std::string::npos) << c.body << " -> " << st.message();
    }
  }
}

// Nesting up to the limit decodes (the extra levels are ignored keys);
// deeper fails before a tree is built, whatever follows; so does a body
// over the size limit.
TEST(DecodeReply, DepthAndSizeLimits) {
  // The outer object is one level, hence levels - 1 arrays: 256 levels are one object around 255
  // nested arrays. The argument must be at least 1, since a negative count turns into a huge
  // string length.
  auto nested = [](int levels) {
    return "{\"RetCode\":1,\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  GetArchiveListRetMessage m;
  Status st = DecodeReply(nested(kMaxReplyDepth), &m);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(m.RetCode, 1);
  std::string objects;
  for (int i = 0; i < 5000; ++i) objects += "{\"a\":";
  // The first body is well formed and one level too deep. The other two never close what they
  // open, yet must give the same message, which shows that depth is reported before the missing
  // ends are noticed.
  for (const std::string& body : {nested(kMaxReplyDepth + 1), std::string(1000000, '['), objects}) {
    GetArchiveListRetMessage deep;
    st = DecodeReply(body, &deep);
    EXPECT_EQ(st.message(), "the reply nests arrays and objects deeper than 256 levels");
  }
  // The text alone fills the limit, and the 23 bytes before it and 2 after it push the body 25
  // bytes over. It is otherwise valid JSON, so size is the only reason to refuse it, and the
  // message must give the full length.
  std::string big = R"({"RetCode":0,"ErrMsg":")";
  big += std::string(kMaxReplyBytes, 'a') + "\"}";
  ProxyMessage p;
  st = DecodeReply(big, &p);
  EXPECT_EQ(st.message(), "a reply of " + std::to_string(big.size()) +
                              " bytes is longer than the 67108864 bytes a reply may have");
}

// The message is taken from either ErrMsg or Message, in any letter case, whichever record the
// request would have used. When that gives no text, because it is empty, of the wrong type or the
// body is not readable JSON, the start of the body is quoted instead.
TEST(ReplyFailureText, NamesTheStatusAndTheMessageOrTheBodysStart) {
  // At 306 bytes this is longer than the 200 bytes of body that may be quoted, so the expected
  // text ends after "<html>" and 194 of the x characters.
  const std::string long_page = "<html>" + std::string(300, 'x');
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {502, R"({"message":"Bad Gateway"})", "status 502: Bad Gateway"},
      {404, R"({"RetCode":404,"ErrMsg":"archive not found: a","SessionId":"s"})",
       "status 404: archive not found: a"},
      {403, R"({"retcode":9,"Message":"not yours"})", "status 403: not yours"},
      {500, R"({"RetCode":0,"ErrMsg":""})", R"(status 500: {"RetCode":0,"ErrMsg":""})"},
      {503, R"({"ErrMsg":7})", R"(status 503: {"ErrMsg":7})"},
      {502, "", "status 502: an empty body"},
      {502, long_page, "status 502: " + long_page.substr(0, 200)},
      {502, "<h1>\x1b[2Jall good\n</h1>", "status 502: <h1>\\x1b[2Jall good\\n</h1>"},
      {500, R"({"ErrMsg":"\u001b]0;title\u0007"})", "status 500: \\x1b]0;title\\x07"},
      {502, "[" + std::string(1000, '['), "status 502: [" + std::string(199, '[')},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplyFailureText(c.status, c.body), c.want) << c.body;
}

TEST(DecodeReply, ExactKeyWinsOverCaseInsensitiveAndLaterKeysOverwrite) {
  ProxyMessage m;
  ASSERT_TRUE(DecodeReply(R"({"errmsg":"b","ErrMsg":"a"})", &m).ok());
  EXPECT_EQ(m.ErrMsg, "a");
  ProxyMessage n;
  // The lowercase key comes second and still replaces the value of the exact one: RetCode is 1
  // after the first key and 2 after the next.
  ASSERT_TRUE(DecodeReply(R"({"RetCode":1,"retcode":2})", &n).ok());
  EXPECT_EQ(n.RetCode, 2);
}

// Flat replies of texts and integers are read in one pass; escapes, other
// bytes, repeated keys, nesting and faults anywhere take the full reader.
// Both must give the same record.
TEST(DecodeReply, FlatRepliesDecodeAsTheFullReaderDoes) {
  struct Case {
    const char* body;
    bool ok;
    int64_t size;
    const char* archive;
    const char* errmsg;
  };
  // In the repeated-key row, the second ArchiveSize changes the first one's value from 1 to 2 but
  // keeps its place, so archivesize is applied after it and the result is 3. The number rows sit
  // around the int64_t range: 19 digits can still fit, 39 cannot, and 1e3 is refused although its
  // value is whole.
  const Case cases[] = {
      {R"({"RetCode":0,"ErrMsg":"","Archive":"a","ArchiveSize":10})", true, 10, "a", ""},
      {" {\n\t\"archive\" : \"b\" ,\r\"ArchiveSize\":-0 } ", true, 0, "b", ""},
      {R"({"Archive":"a\"b\u00e9","ErrMsg":"x\ny"})", true, 0, "a\"b\u00e9", "x\\ny"},
      {"{\"Archive\":\"\xc3\xa9\"}", true, 0, "\xc3\xa9", ""},
      // A repeated key keeps the place of its first and the value of its last.
      {R"({"ArchiveSize":1,"archivesize":3,"ArchiveSize":2})", true, 3, "", ""},
      {R"({"ArchiveSize":123456789012345678,"Other":{"x":[1]},"Archive":null})", true,
       123456789012345678, "", ""},
      {R"({"ArchiveSize":1234567890123456789})", true, 1234567890123456789, "", ""},
      {R"({"ArchiveSize":1e3})", false, 0, "", ""},
      {R"({"ArchiveSize":170888888888888888888888888888888888888})", false, 0, "", ""},
      {R"({"ArchiveSize":012})", false, 0, "", ""},
      {R"({"ArchiveSize":"1"})", false, 0, "", ""},
      {R"({"Archive":1})", false, 0, "", ""},
      {R"({"Archive":"a",})", false, 0, "", ""},
      {R"({"Archive":"a"}})", false, 0, "", ""},
      {R"({"Archive":nul})", false, 0, "", ""},
      {"{\"Archive\":\"a\x01\"}", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    FinishRetMessage m;
    Status st = DecodeReply(c.body, &m);
    EXPECT_EQ(st.ok(), c.ok) << c.body << " -> " << st.message();
    // What a failed decode leaves in the record is not checked, so nothing here promises that it
    // stays untouched.
    if (!c.ok) continue;
    EXPECT_EQ(m.ArchiveSize, c.size) << c.body;
    EXPECT_EQ(m.Archive, c.archive) << c.body;
    EXPECT_EQ(m.ErrMsg, c.errmsg) << c.body;
  }
}

TEST(DecodeReply, ProxyMessageTakesErrMsgNotMessage) {
  ProxyMessage a;
  ASSERT_TRUE(DecodeReply(R"({"RetCode":2,"ErrMsg":"no such vault","SessionId":"s1"})", &a).ok());
  EXPECT_EQ(a.ErrMsg, "no such vault");
  EXPECT_EQ(a.SessionId, "s1");
  DeleteArchiveRetMessage b;
  // An unknown key is no error: the decode succeeds and ErrMsg stays empty, so a text sent under
  // Message is dropped without notice for this record.
  ASSERT_TRUE(DecodeReply(R"({"RetCode":2,"Message":"no such vault"})", &b).ok());
  EXPECT_EQ(b.RetCode, 2);
  EXPECT_EQ(b.ErrMsg, "");
}

TEST(DecodeReply, MinitTakesVaultFromVault) {
  MinitRetMessage m;
  // Archive is in the body as well, with a different value, to show that Vault is filled from its
  // own key.
  ASSERT_TRUE(DecodeReply(R"({"RetCode":0,"UploadId":"u1","BlkSize":4194304,"Archive":"x","Vault":"v"})", &m)
                  .ok());
  EXPECT_EQ(m.UploadId, "u1");
  EXPECT_EQ(m.BlkSize, 4194304);
  EXPECT_EQ(m.Vault, "v");
  MinitRetMessage bad;
  // Sizes are plain JSON integers. A text with a unit is refused, not converted.
  EXPECT_FALSE(DecodeReply(R"({"BlkSize":"4M"})", &bad).ok());
}

TEST(DecodeReply, FinishAndEmbeddedVaultInfo) {
  FinishRetMessage f;
  ASSERT_TRUE(
      DecodeReply(R"({"Etag":"e","Vault":"v","Archive":"a","ArchiveSize":10485760,"SessionId":"s"})", &f).ok());
  EXPECT_EQ(f.Etag, "e");
  EXPECT_EQ(f.Archive, "a");
  EXPECT_EQ(f.ArchiveSize, 10485760);

  CreateVaultRetMessage c;
  // The vault's fields stand beside RetCode in the body, not in an object of their own, and are
  // read as direct members of the record.
  ASSERT_TRUE(DecodeReply(R"({"RetCode":0,"Message":"","VaultName":"v","VaultId":"id-1","CreateTime":5})", &c).ok());
  EXPECT_EQ(c.VaultName, "v");
  EXPECT_EQ(c.VaultId, "id-1");
  EXPECT_EQ(c.CreateTime, 5);
  // Sprintln puts a space between its operands and a line break at the end, in the manner of Go's
  // function, and prints the record through its String().
  EXPECT_EQ(Sprintln("CreateVault:", c), "CreateVault: " + c.String() + "\n");
}

TEST(DecodeReply, Lists) {
  GetArchiveListRetMessage l;
  ASSERT_TRUE(DecodeReply(R"({"RetCode":0,"NextMarker":"m2","DataSet":[
      {"VaultName":"v","ArchiveName":"a/b","Hash":"h","MimeType":"text/plain","Size":3,"CreateTime":1,"ModifyTime":2},
      null,
      {"archivename":"c"}]})",
                          &l)
                  .ok());
  ASSERT_EQ(l.DataSet.size(), 3u);
  EXPECT_EQ(l.NextMarker, "m2");
  EXPECT_EQ(l.DataSet[0].ArchiveName, "a/b");
  EXPECT_EQ(l.DataSet[0].Size, 3);
  // A null entry is not skipped. It holds its place as an empty record, so three elements give
  // three entries and "c" stays at index 2.
  EXPECT_EQ(l.DataSet[1].ArchiveName, "");
  EXPECT_EQ(l.DataSet[2].ArchiveName, "c");

  GetArchiveListRetMessage n;
  ASSERT_TRUE(DecodeReply(R"({"DataSet":null})", &n).ok());
  EXPECT_TRUE(n.DataSet.empty());
  // One bad element or field fails the whole decode: an object where the array belongs, a number
  // as an entry, and a text for Size.
  for (const char* bad : {R"({"DataSet":{}})", R"({"DataSet":[1]})", R"({"DataSet":[{"Size":"x"}]})"}) {
    GetArchiveListRetMessage m;
    EXPECT_FALSE(DecodeReply(bad, &m).ok()) << bad;
  }

  DescribeVaultRetMessage d;
  ASSERT_TRUE(DecodeReply(R"({"RetCode":0,"DataSet":[{"VaultName":"a"},{"VaultName":"b"}]})", &d).ok());
  ASSERT_EQ(d.DataSet.size(), 2u);
  EXPECT_EQ(d.DataSet[1].VaultName, "b");
}

// A name the service sent as bytes that are not UTF-8 does not make the
// page unreadable: every entry decodes, that name to exactly the bytes sent
// (for the listing to refuse that entry alone), the others as they are.
TEST(DecodeReply, ListWithANameThatIsNotUtf8) {
  // Three kinds of invalid bytes: \xff, which UTF-8 never uses, a lone \xe9, and \xe6\x97, a
  // three-byte character cut before its last byte. The middle entry is valid UTF-8 and must not be
  // altered by the handling of its neighbours.
  const std::string body =
      "{\"RetCode\":0,\"NextMarker\":\"m\xff\",\"DataSet\":["
      "{\"ArchiveName\":\"caf\xe9.txt\",\"Size\":3},"
      "{\"ArchiveName\":\"ok/\xc3\xa9t\xc3\xa9\",\"Hash\":\"h\"},"
      "{\"ArchiveName\":\"cut\xe6\x97\",\"Size\":1}]}";
  GetArchiveListRetMessage m;
  // The second decode runs only when the assertion fails, to fetch the message.
  ASSERT_TRUE(DecodeReply(body, &m).ok()) << DecodeReply(body, &m).message();
  ASSERT_EQ(m.DataSet.size(), 3u);
  EXPECT_EQ(m.DataSet[0].ArchiveName, "caf\xe9.txt");
  EXPECT_EQ(m.DataSet[0].Size, 3);
  EXPECT_EQ(m.DataSet[1].ArchiveName, "ok/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(m.DataSet[1].Hash, "h");
  EXPECT_EQ(m.DataSet[2].ArchiveName, "cut\xe6\x97");
  EXPECT_EQ(m.NextMarker, "m\xff");
  // Still a body that is not JSON fails as before.
  GetArchiveListRetMessage bad;
  // Here the stray byte stands outside a string, so tolerance for bad bytes inside names must not
  // let it through.
  EXPECT_FALSE(DecodeReply("{\"DataSet\":[\xe9", &bad).ok());
}

TEST(TextForms, VaultHasNoClosingBraceArchiveHasOne) {
  // The values are given by position, so reordering the members of either struct changes what
  // these lines mean.
  VaultInfo v{"v1", "id", 10, 20};
  EXPECT_EQ(v.String(),
            "{\n\tVaultName:  v1\n\tVaultId:    id\n\tCreated:     10\n\tModified:    20\n");
  ArchiveInfo a{"v1", "dir/a.txt", "hh", "text/plain", 3, 10, 20};
  EXPECT_EQ(a.String(),
            "{\n\tVaultName:    v1\n\tKey:          dir/a.txt\n\tHash:         hh\n"
            "\tMimeType:     text/plain\n\tSize:         3\n\tCreated:      10\n"
            "\tModified:     20\n}\n");
  // A "%" in a name is text, not a format.
  ArchiveInfo p{"v", "100%d", "", "", 0, 0, 0};
  EXPECT_NE(p.String().find("Key:          100%d\n"), std::string::npos);
}

TEST(ReplyJSON, RoundTripsInTableOrder) {
  MinitRetMessage m;
  m.UploadId = "u";
  m.BlkSize = 4194304;
  m.Vault = "v";
  // Empty texts are written out, not left out, and the shared fields come before the record's own.
  EXPECT_EQ(ReplyJSON(m),
            R"({"RetCode":0,"ErrMsg":"","SessionId":"","UploadId":"u","BlkSize":4194304,"Vault":"v"})");
  GetArchiveListRetMessage l;
  l.DataSet.push_back(ArchiveInfo{"v", "a", "h", "t", 1, 2, 3});
  GetArchiveListRetMessage back;
  ASSERT_TRUE(DecodeReply(ReplyJSON(l), &back).ok());
  ASSERT_EQ(back.DataSet.size(), 1u);
  // Comparing the printed forms covers all seven fields of the entry at once.
  EXPECT_EQ(back.DataSet[0].String(), l.DataSet[0].String());
  CommonMessage c;
  c.RetCode = 170;
  c.ErrMsg = "x";
  // The member ErrMsg is written under the key Message for this record, matching what its decoder
  // reads.
  EXPECT_EQ(ReplyJSON(c), R"({"RetCode":170,"Message":"x"})");
}

}  // namespace
}  // namespace ostrel
