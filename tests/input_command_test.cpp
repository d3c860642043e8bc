// Decoding command lines into InputCommand records, and the record's keys.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/Error.h"
#include "x86_64/InputCommand.h"
#include "x86_64/InputCommandDecoder.h"

namespace {

using sayro::InputCommand;
using Failure = sayro::InputCommandDecodingFailure;

// One table row: a line, and either the record it must decode to or the failure it must raise.
struct DecodeCase {
  const char* name;
  std::string line;
  std::variant<InputCommand, Failure> expected;
};

// gtest prints a parameter with this; only the name is shown, so failure output does not dump long
// lines.
void PrintTo(const DecodeCase& testCase, std::ostream* out) { *out << testCase.name; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// A line either decodes to the whole expected record, or throws platform::Error whose domain is
// the decoder's and whose code is the failure's integer value.
TEST_P(DecodeTest, DecodesOrFailsWithItsCode) {
  const auto& c = GetParam();
  sayro::InputCommandDecoder decoder;
  if (const auto* command = std::get_if<InputCommand>(&c.expected)) {
    EXPECT_EQ(decoder.decode(c.line), *command);
    return;
  }
  try {
    const auto decoded = decoder.decode(c.line);
    // Reaching this line means a line expected to fail did decode; the message shows the type it
    // produced.
    ADD_FAILURE() << "decoded to type \"" << decoded.type << "\"";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.domain(), "x86_64.InputCommandDecoder");
    // The failure enum is compared through its underlying value cast to int64, the type
    // error.code() is compared against.
    EXPECT_EQ(error.code(), static_cast<std::int64_t>(std::get<Failure>(c.expected)));
  }
}

// seq and data default to absent, matching lines that lack those members or give them as null.
InputCommand command(std::string type, std::optional<std::int64_t> seq = std::nullopt,
                     std::optional<std::string> data = std::nullopt) {
  return InputCommand{std::move(type), seq, std::move(data)};
}

// This is the largest int64, 2^63 − 1; the smallest is written as -kMax - 1 because
// 9223372036854775808 alone does not fit a signed 64-bit literal.
constexpr std::int64_t kMax = 9223372036854775807;

// Only the exact keys type, seq and data are read, after escapes are resolved, and a repeated
// member's later value counts. A null seq or null data means absent. seq must be a JSON integer
// within int64, so 1.0, 1e2 and 9223372036854775808 fail. Numbers in ignored members pass unless
// they are malformed. With several members wrong, the reported failure follows type, then seq,
// then data: typeAndSeqWrong gives typeNotString, seqAndDataWrong gives seqNotInteger, and
// typeMissingSeqHuge gives typeMissing.
INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeTest,
    testing::Values(
        DecodeCase{"endAlone", R"({"type":"end"})", command("end")},
        DecodeCase{"audio", R"({"type":"audio","seq":3,"data":"AAEC"})", command("audio", 3, "AAEC")},
        DecodeCase{"membersInAnyOrder", R"({"data":"AA==","seq":0,"type":"audio"})", command("audio", 0, "AA==")},
        DecodeCase{"otherMembersIgnored",
                   R"({"x":[1,{"y":null}],"type":"cancel","Seq":"no","DATA":7,"flag":true})", command("cancel")},
        DecodeCase{"whiteSpaceAround", " \t{ \"type\" : \"end\" }\t ", command("end")},
        DecodeCase{"trailingCarriageReturn", "{\"type\":\"end\"}\r", command("end")},
        DecodeCase{"escapedType", R"({"type":"\u0065nd"})", command("end")},
        DecodeCase{"escapedKey", R"({"\u0074ype":"end"})", command("end")},
        DecodeCase{"unicodeType", "{\"type\":\"\xE7\xBB\x93\xE6\x9D\x9F\"}", command("\xE7\xBB\x93\xE6\x9D\x9F")},
        DecodeCase{"emptyType", R"({"type":""})", command("")},
        DecodeCase{"typeInOtherCase", R"({"type":"End"})", command("End")},
        DecodeCase{"seqNull", R"({"type":"audio","seq":null,"data":"AA=="})", command("audio", std::nullopt, "AA==")},
        DecodeCase{"dataNull", R"({"type":"audio","seq":1,"data":null})", command("audio", 1)},
        DecodeCase{"seqNegative", R"({"type":"audio","seq":-5})", command("audio", -5)},
        DecodeCase{"seqMinusZero", R"({"type":"audio","seq":-0})", command("audio", 0)},
        DecodeCase{"seqLargest", R"({"type":"audio","seq":9223372036854775807})", command("audio", kMax)},
        DecodeCase{"seqSmallest", R"({"type":"audio","seq":-9223372036854775808})", command("audio", -kMax - 1)},
        DecodeCase{"dataEmpty", R"({"type":"audio","data":""})", command("audio", std::nullopt, "")},
        DecodeCase{"dataEscaped", R"({"type":"audio","data":"A\/A="})", command("audio", std::nullopt, "A/A=")},
        DecodeCase{"hugeNumberInIgnoredMember", R"({"type":"end","x":123456789012345678901234567890})",
                   command("end")},
        DecodeCase{"overflowingDoubleInIgnoredMember", R"({"x":[1e999],"type":"end"})", command("end")},
        DecodeCase{"repeatedMemberLaterCounts", R"({"type":"audio","type":"end"})", command("end")},

        DecodeCase{"empty", "", Failure::notJSON},
        DecodeCase{"whiteSpaceOnly", " \t\r ", Failure::notJSON},
        DecodeCase{"garbage", "type=end", Failure::notJSON},
        DecodeCase{"unterminatedObject", R"({"type":"end")", Failure::notJSON},
        DecodeCase{"twoObjects", R"({"type":"end"} {"type":"end"})", Failure::notJSON},
        DecodeCase{"invalidUtf8", "{\"type\":\"\xFF\"}", Failure::notJSON},
        DecodeCase{"singleQuotes", "{'type':'end'}", Failure::notJSON},
        DecodeCase{"malformedNumberInIgnoredMember", R"({"type":"end","x":01})", Failure::notJSON},
        DecodeCase{"malformedHugeNumber", R"({"type":"end","x":1e999.5})", Failure::notJSON},
        DecodeCase{"arrayHoldingCommand", R"([{"type":"end"}])", Failure::notAnObject},
        DecodeCase{"string", R"("end")", Failure::notAnObject},
        DecodeCase{"number", "1", Failure::notAnObject},
        DecodeCase{"null", "null", Failure::notAnObject},
        DecodeCase{"typeMissing", R"({"seq":0,"data":"AA=="})", Failure::typeMissing},
        DecodeCase{"capitalisedType", R"({"Type":"end"})", Failure::typeMissing},
        DecodeCase{"typeNull", R"({"type":null})", Failure::typeNotString},
        DecodeCase{"typeNumber", R"({"type":1})", Failure::typeNotString},
        DecodeCase{"typeArray", R"({"type":["end"]})", Failure::typeNotString},
        DecodeCase{"typeAndSeqWrong", R"({"seq":"x","type":null})", Failure::typeNotString},
        DecodeCase{"typeMissingSeqHuge", R"({"seq":99999999999999999999999})", Failure::typeMissing},
        DecodeCase{"seqString", R"({"type":"audio","seq":"3"})", Failure::seqNotInteger},
        DecodeCase{"seqFraction", R"({"type":"audio","seq":1.5})", Failure::seqNotInteger},
        DecodeCase{"seqIntegralFraction", R"({"type":"audio","seq":1.0})", Failure::seqNotInteger},
        DecodeCase{"seqExponent", R"({"type":"audio","seq":1e2})", Failure::seqNotInteger},
        DecodeCase{"seqBool", R"({"type":"audio","seq":true})", Failure::seqNotInteger},
        DecodeCase{"seqAboveRange", R"({"type":"audio","seq":9223372036854775808})", Failure::seqNotInteger},
        DecodeCase{"seqBelowRange", R"({"type":"audio","seq":-9223372036854775809})", Failure::seqNotInteger},
        DecodeCase{"seqBeyond64Bits", R"({"type":"audio","seq":18446744073709551616})", Failure::seqNotInteger},
        DecodeCase{"seqOverflowingDouble", R"({"type":"audio","seq":1e400})", Failure::seqNotInteger},
        DecodeCase{"seqAndDataWrong", R"({"type":"audio","seq":"0","data":1})", Failure::seqNotInteger},
        DecodeCase{"dataNumber", R"({"type":"audio","seq":0,"data":12})", Failure::dataNotString},
        DecodeCase{"dataObject", R"({"type":"audio","data":{}})", Failure::dataNotString}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The parser and its buffers are reused: a long line, a failure and a short
// line after them must not leave traces in each other.
TEST(InputCommandDecoderTest, ReusedAcrossLines) {
  // One decoder handles all four lines, so nothing from an earlier line, neither its length nor
  // its failure, may show in a later result.
  sayro::InputCommandDecoder decoder;
  // At 100 000 characters the first line is far longer than the ones after it, so any leftover
  // bytes would show up in their decoded fields.
  const std::string data(100'000, 'A');
  EXPECT_EQ(decoder.decode(R"({"type":"audio","seq":0,"data":")" + data + "\"}"), command("audio", 0, data));
  // Per the table, 1e999 as seq fails with seqNotInteger; the decoder must still decode the next
  // line correctly.
  EXPECT_THROW(decoder.decode(R"({"type":"audio","seq":1e999})"), platform::Error);
  EXPECT_EQ(decoder.decode(R"({"type":"end"})"), command("end"));
  // decode also accepts a PaddedLine, the buffer CommandFramer::nextLine fills, and must give the
  // same record as it does for a string.
  sayro::PaddedLine line;
  line.assign(R"({"type":"cancel","seq":2})");
  EXPECT_EQ(decoder.decode(line), command("cancel", 2));
}

TEST(CodingKeysTest, KeyTexts) {
  // Each key maps to its JSON member name, the same text the decoder matches.
  EXPECT_EQ(sayro::stringValue(sayro::CodingKeys::type), "type");
  EXPECT_EQ(sayro::stringValue(sayro::CodingKeys::seq), "seq");
  EXPECT_EQ(sayro::stringValue(sayro::CodingKeys::data), "data");
}

TEST(CodingKeysTest, OnlyExactTextsGiveAKey) {
  EXPECT_EQ(sayro::codingKeyFromString("type"), sayro::CodingKeys::type);
  EXPECT_EQ(sayro::codingKeyFromString("seq"), sayro::CodingKeys::seq);
  EXPECT_EQ(sayro::codingKeyFromString("data"), sayro::CodingKeys::data);
  // Near misses in case, surrounding space or extra letters, and the empty text, give no key, so
  // matching is exact and case-sensitive.
  for (const char* text : {"Type", "SEQ", "Data", " type", "type ", "", "types", "0"}) {
    EXPECT_EQ(sayro::codingKeyFromString(text), std::nullopt) << text;
  }
}

}  // namespace
