// Byte helpers, reply readers and the certificate check, without a network.
#include <gtest/gtest.h>

#include "support/TestHttpServer.h"
#include "messages/DateTime.h"
#include "server/Bytes.h"
#include "server/PeerCheck.h"
#include "server/Replies.h"
#include "support/PostedMessages.h"

namespace keyvio {
namespace {

using testsupport::Errors;
using testsupport::ShortStatusTexts;
using testsupport::TakePostedMessages;

// A text with n separators gives n + 1 pieces, so a lone separator gives two empty ones. Empty
// input is the exception: it gives no pieces, not one empty piece.
TEST(SplitAtByte, PiecesBetweenSeparators) {
    struct Row {
        std::string data;
        std::vector<std::string> pieces;
    };
    // The literals are broken after \x1E because a hex escape takes every hex digit that follows,
    // so "\x1Eb" would be read as one escape. The last row passes a length so that its zero byte
    // stays inside the string instead of ending it.
    const Row rows[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\x1E"
         "b",
         {"a", "b"}},
        {"a\x1E", {"a", ""}},
        {"\x1E", {"", ""}},
        {"a\x1E\x1E"
         "b",
         {"a", "", "b"}},
        {std::string("x\0y", 3), {std::string("x\0y", 3)}},
    };
    for (const Row& row : rows) EXPECT_EQ(SplitAtByte('\x1E', row.data), row.pieces) << row.data;
}

TEST(SplitAtByte, AppendsWithoutEmptyingTheList) {
    std::vector<std::string> list{"kept"};
    // The three-argument form adds its pieces after what the list already holds, so a caller who
    // wants only the new pieces has to empty the list first.
    SplitAtByte('\x1F',
                "1\x1F"
                "2",
                list);
    EXPECT_EQ(list, (std::vector<std::string>{"kept", "1", "2"}));
}

TEST(Hex, RoundTripAndForms) {
    // The length is given because the first byte is zero; without it the string would be empty.
    const std::string bytes("\x00\x0f\xa5\xff", 4);
    EXPECT_EQ(BytesToHex(bytes), "000FA5FF");
    EXPECT_EQ(BytesToHex(bytes, true), "$00$0F$A5$FF");
    EXPECT_EQ(BytesToHex(""), "");
    EXPECT_EQ(HexToBytes("000FA5FF"), bytes);
    EXPECT_EQ(HexToBytes("000fa5ff"), bytes);
    EXPECT_EQ(HexToBytes(""), std::string());
    EXPECT_EQ(HexToBytes("$00$0F$A5$FF"), bytes);
    // An unpaired last digit is dropped: "ABC" gives the byte AB, and "0" gives an empty string,
    // which still counts as success and not as a refusal.
    EXPECT_EQ(HexToBytes("ABC"), std::string("\xAB"));
    EXPECT_EQ(HexToBytes("0"), std::string());
}

TEST(Hex, RejectsBadHex) {
    // One bad character refuses the whole text, even after a good pair, as in "00 ". An unpaired
    // last character is dropped only if it is a hex digit.
    for (const char* bad : {"G0", "0g", " 00", "00 ", "0x00", "-1", "00\x1F"}) {
        EXPECT_FALSE(HexToBytes(bad).has_value()) << bad;
        // The output form must leave the caller's string untouched on failure, so nothing may be
        // written before the whole text is known to be good.
        std::string out = "unchanged";
        EXPECT_FALSE(HexToBytes(bad, out)) << bad;
        EXPECT_EQ(out, "unchanged");
    }
}

TEST(FieldReadings, FlagAndBoolean) {
    struct Row {
        const char* field;
        bool flag;
        bool boolean;
    };
    // The two readings differ on numbers: a flag is set by 1 but not by 2 or -1, while a boolean
    // is true for those and for 1.5. Words other than "true", and a leading space, read as false
    // in both.
    const Row rows[] = {
        {"1", true, true},       {"true", true, true}, {"TRUE", true, true},
        {"True", true, true},    {"0", false, false},  {"false", false, false},
        {"FALSE", false, false}, {"-1", false, true},  {"2", false, true},
        {"0.0", false, false},   {"1.5", false, true}, {"yes", false, false},
        {"", false, false},      {"x", false, false},  {" 1", false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ReadFlag(r.field), r.flag) << r.field;
        EXPECT_EQ(ReadBoolean(r.field), r.boolean) << r.field;
    }
}

TEST(FieldReadings, Numbers) {
    EXPECT_EQ(ReadInteger("12"), 12);
    EXPECT_EQ(ReadInteger("-3"), -3);
    EXPECT_EQ(ReadInteger("+7"), 7);
    for (const char* bad : {"", "x", "1x", "+-1", "--1", "1.0", "99999999999", " 1"})
        EXPECT_FALSE(ReadInteger(bad).has_value()) << bad;
    EXPECT_DOUBLE_EQ(*ReadDecimal("46000.25"), 46000.25);
    // The whole text must be a plain number. "inf" and "nan" need their own refusal, since the C
    // library's strtod accepts them.
    for (const char* bad : {"", "abc", "1,5", "inf", "nan", "1.2.3", "46000.25x"})
        EXPECT_FALSE(ReadDecimal(bad).has_value()) << bad;
}

TEST(DayNumbers, FormatAndLocalTime) {
    EXPECT_EQ(FormatDayNumber(46000.5), "46000.5");
    EXPECT_EQ(FormatDayNumber(46000), "46000");
    // Fifteen significant digits are kept: five before the point leave ten after it.
    EXPECT_EQ(FormatDayNumber(46011.1234567891234), "46011.1234567891");
    // 1 January 2026, 06:00 local time is day 46023.25.
    TDateTime t = MakeDateTime(2026, 1, 1, 6, 0, 0);
    // The fraction is the share of the day gone by: 6 of 24 hours is 0.25.
    EXPECT_DOUBLE_EQ(LocalDayNumber(t), 46023.25);
    EXPECT_EQ(DateTimeFromLocalDayNumber(46023.25), t);
    // Day zero is midnight on 30 December 1899.
    EXPECT_DOUBLE_EQ(LocalDayNumber(MakeDateTime(1899, 12, 30)), 0.0);
}

// The certificate check: subject, request host and the TLS layer's verdict -> verdict and message.
TEST(VerifyPeer, CommonNameAgainstHost) {
    struct Row {
        std::string subject;
        std::string host;
        bool layerOk;
        int depth;
        bool accepted;
        std::string error;  // empty: nothing posted
    };
    const Row rows[] = {
        {"/C=US/CN=server.example.org", "Server.Example.org", true, 0, true, ""},
        {"/C=US/CN=Server.Example.ORG", "server.example.org", true, 0, true, ""},
        {"/C=US/CN=host.example.org/OU=web", "host.example.org", true, 0, true, ""},
        {"/C=US/CN=other.example.org", "host.example.org", true, 0, false,
         "Invalid server certificate, invalid common name: host.example.org:other.example.org"},
        {"/C=US/CN=*.example.org", "a.example.org", true, 0, true, ""},
        {"/C=US/CN=*.example.org", "a.b.example.org", true, 0, true, ""},
        {"/C=US/CN=*.example.org", "example.org", true, 0, false,
         "Invalid server certificate, invalid common name: example.org:.example.org"},
        {"/C=US/CN=*.example.org", "a.example.com", true, 0, false,
         "Invalid server certificate, invalid common name: a.example.com:.example.org"},
        // A star not followed by a dot would match any host that merely ends in the name.
        {"/C=US/CN=*example.org", "badexample.org", true, 0, false,
         "Invalid server certificate, invalid common name: badexample.org:example.org"},
        {"/C=US/CN=*example.org", "a.example.org", true, 0, false,
         "Invalid server certificate, invalid common name: a.example.org:example.org"},
        {"/C=US/O=No Name", "host.example.org", true, 0, false,
         "Invalid server certificate, missing common name: /C=US/O=No Name"},
        // The check only narrows: a chain the TLS layer refused stays refused.
        {"/C=US/CN=host.example.org", "host.example.org", false, 0, false, ""},
        {"/C=US/CN=*.example.org", "a.example.org", false, 0, false, ""},
        // Certificates above the server's own keep the layer's verdict, whatever their name.
        {"/C=US/CN=Some CA", "host.example.org", true, 1, true, ""},
        {"/C=US/CN=Some CA", "host.example.org", false, 1, false, ""},
    };
    TakePostedMessages();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.subject + " / " + r.host);
        EXPECT_EQ(VerifyPeer(r.subject, r.layerOk, r.depth, 0, r.host), r.accepted);
        const auto posted = TakePostedMessages();
        if (r.error.empty()) {
            EXPECT_TRUE(Errors(posted).empty());
        } else {
            const auto errors = Errors(posted);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].text, r.error);
            EXPECT_FALSE(errors[0].popup);
            EXPECT_FALSE(errors[0].raiseOnServer);
            EXPECT_TRUE(errors[0].display && errors[0].log);
            EXPECT_EQ(ShortStatusTexts(posted), std::vector<std::string>{"Error"});
        }
    }
}

// The scheme, port, path and query are left out, and text that is no URL gives an empty host.
TEST(HostOfURL, LowerCasedHost) {
    EXPECT_EQ(HostOfURL("https://Cards.Keyvio.Example:8443/lbs?x=1"), "cards.keyvio.example");
    EXPECT_EQ(HostOfURL("http://127.0.0.1/"), "127.0.0.1");
    EXPECT_EQ(HostOfURL("not a url"), "");
}

}  // namespace
}  // namespace keyvio
