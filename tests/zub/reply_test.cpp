/*
 * Unit tests of zub::Reply and its internal helpers, run without a server. They cover the compact
 * and indented JSON forms of envelope and raw replies, and reading a reply back from JSON. They
 * also cover message and error text with and without a localizer, and which data a raw reply
 * accepts. The number, Base64, UTF-8, key and JSON-parsing helpers are tested too. Each
 * table-driven test builds a fresh reply per case, so nothing carries over between cases.
 */
#include <gtest/gtest.h>

#include <limits>

#include "zub/internal/jsonread.h"
#include "zub/internal/reply.h"
#include "zub/internal/utils.h"
#include "zub/zub.h"

namespace {

using zub::internal::Bytes;

TEST(ReplyJSON, FormsOfEnvelopeAndRawReplies) {
  struct Case {
    std::string name;
    zub::Reply reply;
    std::string compact;
  };
  const Case cases[] = {
      {"code only", zub::Reply(200), R"({"code":200})"},
      {"message", zub::Reply(409).WithHelp("任务正在运行"), R"({"code":409,"mesg":"任务正在运行"})"},
      {"empty data is still data", zub::Reply(200).WithData(dyn::Value("")), R"({"code":200,"data":""})"},
      {"null data", zub::Reply(200).WithData(dyn::Value()), R"({"code":200,"data":null})"},
      {"data then message", zub::Reply(200).WithData(dyn::Map{{"b", 1}, {"a", "<&>"}}).WithHelpf("n=%d", 5),
       R"({"code":200,"data":{"a":"\u003c\u0026\u003e","b":1},"mesg":"n=5"})"},
      {"raw", zub::RawReply(404).WithHelp("日志尚未生成").WithMimeType("text/plain"),
       R"({"code":404,"mesg":"日志尚未生成","mime":"text/plain","raw":true})"},
      {"raw data never shown", zub::RawReply(200).WithData(dyn::Value("bytes")),
       R"({"code":200,"raw":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.String(), c.compact) << c.name;
  }
}

TEST(ReplyJSON, StringOfUnwritableDataIsTheErrorText) {
  auto stream = std::make_shared<std::istringstream>("x");
  zub::Reply r(200);
  r.Data = zub::internal::Stream(stream);
  // String never throws; for a stream it returns the error text, while MarshalJSON throws
  // dyn::Error.
  EXPECT_EQ(r.String(), "json: unsupported value: byte stream");
  EXPECT_THROW(r.MarshalJSON(), dyn::Error);
}

TEST(ReplyJSON, IndentedEnvelopeHasOneMemberPerLine) {
  const auto text =
      zub::Reply(200)
          .WithData(dyn::Map{{"list", dyn::List{1, 2}}, {"empty", dyn::List{}}, {"obj", dyn::Map{}}})
          .MarshalJSON(dyn::JsonOptions{.indent = "    "});
  // Empty lists and maps stay on one line as [] and {}. This form has no final newline, unlike the
  // body a served envelope ends with.
  EXPECT_EQ(text,
            "{\n"
            "    \"code\": 200,\n"
            "    \"data\": {\n"
            "        \"empty\": [],\n"
            "        \"list\": [\n"
            "            1,\n"
            "            2\n"
            "        ],\n"
            "        \"obj\": {}\n"
            "    }\n"
            "}");
}

TEST(ReplyUnmarshal, CodeDataAndMessage) {
  struct Case {
    std::string json;
    std::string error;  // empty: success
    int code;
    std::string compactAfter;  // a message that the JSON does not set stays
  };
  // Codes are cut toward zero from floats, so 200.9 gives 200 and -3.7 gives -3. A string code, a
  // missing code, a non-object or a parse error leaves the reply as it was, with code 1 and mesg
  // "keep". Other members, and a mesg that is not a string, are ignored, but "data":null does set
  // null data.
  const Case cases[] = {
      {R"({"code":200.9})", "", 200, R"({"code":200,"mesg":"keep"})"},
      {R"({"code":-3.7,"mesg":"m"})", "", -3, R"({"code":-3,"mesg":"m"})"},
      {R"({"code":404,"data":{"id":7,"tags":["a"]},"mesg":"gone"})", "", 404,
       R"({"code":404,"data":{"id":7,"tags":["a"]},"mesg":"gone"})"},
      {R"({"code":200,"data":null})", "", 200, R"({"code":200,"data":null,"mesg":"keep"})"},
      {R"({"code":200,"mesg":5,"raw":true,"mime":"x"})", "", 200, R"({"code":200,"mesg":"keep"})"},
      {R"({"code":"200"})", "reply.Unmarshal: code missing or invalid", 1, R"({"code":1,"mesg":"keep"})"},
      {R"({"mesg":"x"})", "reply.Unmarshal: code missing or invalid", 1, R"({"code":1,"mesg":"keep"})"},
      {R"([1,2])", "reply.Unmarshal: code missing or invalid", 1, R"({"code":1,"mesg":"keep"})"},
      {R"({"code":200)", "json: Missing a comma or '}' after an object member. (offset 11)", 1,
       R"({"code":1,"mesg":"keep"})"},
      {"", "json: The document is empty. (offset 0)", 1, R"({"code":1,"mesg":"keep"})"},
  };
  for (const auto& c : cases) {
    zub::Reply r = zub::Reply(1).WithHelp("keep");
    const dyn::Error err = r.UnmarshalJSON(c.json);
    EXPECT_EQ(err.Message(), c.error) << c.json;
    EXPECT_EQ(r.Code, c.code) << c.json;
    EXPECT_EQ(r.String(), c.compactAfter) << c.json;
  }
}

TEST(ReplyText, ErrorAndMessage) {
  // Error() prefixes "HTTP/" and the code, and uses the status text when there is no message.
  EXPECT_EQ(zub::Reply(404).Error(), "HTTP/404 Not Found");
  EXPECT_EQ(zub::Reply(409).WithHelp("任务%s", std::vector<dyn::Value>{"x"}).Error(), "HTTP/409 任务x");
  EXPECT_EQ(zub::Reply(200).WithHelp("no verbs here").Mesg(), "no verbs here");
  // With a localizer integers are grouped; without one they are not.
  auto r = zub::Reply(400).WithHelpf("value %d", 1000);
  EXPECT_EQ(r.Mesg(), "value 1000");
  // The localizer is set after the message was given and still changes Mesg, so the formatting
  // happens when the message is read.
  r.WithLocalizer(zub::internal::NewLocalizer("en"));
  EXPECT_EQ(r.Mesg(), "value 1,000");
  // Envelope replies report application/json; raw replies report none until WithMimeType is
  // called.
  EXPECT_EQ(r.MimeType(), "application/json");
  EXPECT_EQ(zub::RawReply(200).MimeType(), "");
}

TEST(ReplyData, RawRepliesTakeOnlyTextBytesOrStreams) {
  const std::string want = "data for raw Reply must be string, []byte or io.Reader";
  // Numbers, null, maps and booleans are all refused by a raw reply with the same message. An
  // empty Stream is refused as well, and text is stored as Bytes.
  for (const dyn::Value& bad : {dyn::Value(5), dyn::Value(), dyn::Value(dyn::Map{}), dyn::Value(true)}) {
    try {
      zub::RawReply(200).WithData(bad);
      ADD_FAILURE() << "accepted " << bad.TypeName();
    } catch (const dyn::Error& e) {
      EXPECT_EQ(e.Message(), want);
    }
  }
  EXPECT_THROW(zub::RawReply(200).WithData(zub::internal::Stream()), dyn::Error);
  auto text = zub::RawReply(200).WithData(dyn::Value("abc"));
  ASSERT_TRUE(std::holds_alternative<Bytes>(text.Data));
  EXPECT_EQ(std::get<Bytes>(text.Data).bytes, "abc");
  // Envelope replies take any value.
  EXPECT_TRUE(zub::Reply(200).WithData(dyn::Value(5)).HasData());
}

TEST(Num, IntegersAndFloatsCutTowardZero) {
  struct Case {
    dyn::Value v;
    std::int64_t want;
    std::string error;
  };
  // Num returns an int64. Floats are cut toward zero, 1e300 clamps to the int64 maximum, and
  // non-numbers give 0 plus an error naming their type.
  const Case cases[] = {
      {dyn::Value(7), 7, ""},
      {dyn::Value::OfInt64(-9), -9, ""},
      {dyn::Value(42u), 42, ""},
      {dyn::Value(200.9), 200, ""},
      {dyn::Value(-200.9), -200, ""},
      {dyn::Value(1e300), std::numeric_limits<std::int64_t>::max(), ""},
      {dyn::Value("200"), 0, "Num: cannot cast 'string' into 'int'"},
      {dyn::Value(true), 0, "Num: cannot cast 'bool' into 'int'"},
      {dyn::Value(), 0, dyn::Sprintf("Num: cannot cast '%T' into 'int'", dyn::Value())},
  };
  for (const auto& c : cases) {
    dyn::Error err;
    EXPECT_EQ(zub::internal::Num(c.v, &err), c.want) << c.v.Text();
    EXPECT_EQ(err.Message(), c.error) << c.v.Text();
  }
}

TEST(TextHelpers, Base64LiteralAndUTF8) {
  // Base64 pads to a multiple of four characters. ValidUTF8 rejects a cut-off sequence and the
  // overlong form \xc0\xaf. Literal keeps percent signs from being read as verbs, and Key trims
  // whitespace and lowercases.
  EXPECT_EQ(zub::internal::Base64(""), "");
  EXPECT_EQ(zub::internal::Base64("f"), "Zg==");
  EXPECT_EQ(zub::internal::Base64("fo"), "Zm8=");
  EXPECT_EQ(zub::internal::Base64("foo"), "Zm9v");
  EXPECT_EQ(zub::internal::Base64("\xff\xfe"), "//4=");
  EXPECT_TRUE(zub::internal::ValidUTF8("任务 ok"));
  EXPECT_FALSE(zub::internal::ValidUTF8("\xe4\xbb"));
  EXPECT_FALSE(zub::internal::ValidUTF8("\xc0\xaf"));
  EXPECT_EQ(zub::internal::FormatPlain(zub::internal::Literal("100% 50%d"), {}), "100% 50%d");
  EXPECT_EQ(zub::internal::Key("  Repo\t"), "repo");
}

TEST(ParseJSON, DocumentsAndRefusals) {
  EXPECT_EQ(dyn::ToJSON(zub::internal::ParseJSON(R"( {"a":[1,2.5,"x",null,true],"b":{}} )")),
            R"({"a":[1,2.5,"x",null,true],"b":{}})");
  // A number too large for int64 but within uint64 keeps an unsigned type. Deep nesting, trailing
  // text and invalid UTF-8 inside a string each throw.
  EXPECT_EQ(zub::internal::ParseJSON("18446744073709551615").TypeName(), "uint64");
  const std::string deep(5000, '[');
  EXPECT_THROW(zub::internal::ParseJSON(deep), dyn::Error);
  EXPECT_THROW(zub::internal::ParseJSON("{} x"), dyn::Error);
  EXPECT_THROW(zub::internal::ParseJSON("\"\xff\""), dyn::Error);
}

}  // namespace
