// The card-manager page's script, run under node with images and text requests answered from a
// table: what it asks the program's loopback server, and what it makes of the answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "server/CardManagerPage.h"

using nlohmann::json;

namespace {

std::string ScriptOf(const std::string& page) {
    std::size_t from = page.find("<script>"), to = page.find("</script>");
    if (from == std::string::npos || to == std::string::npos) return {};
    return page.substr(from + 8, to - from - 8);
}

// Runs the page for the session with the replies per Action; the harness's JSON report.
json RunPage(const std::string& sid, const json& replies) {
    char tmpl[] = "/tmp/simpage-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return {};
    close(fd);
    std::ofstream(tmpl) << ScriptOf(sim::server::CardManagerPage(sid, 8123));
    std::string quoted = replies.dump();
    std::string escaped;
    for (char c : quoted) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
    std::string cmd =
        std::string(KEYVIO_NODE) + " " + KEYVIO_PAGE_HARNESS + " " + tmpl + " '" + escaped + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    std::remove(tmpl);
    return json::parse(out, nullptr, false);
}

using Query = std::vector<std::pair<std::string, std::string>>;

Query QueryOf(const json& request) {
    Query q;
    for (const auto& kv : request["query"]) q.emplace_back(kv[0], kv[1]);
    return q;
}

TEST(CardManagerPage, PollsThenStartsATransactionAndReadsAnswersFromImages) {
    json replies = {{"CardInsertedBit", {{"status", 200}, {"image", true}}},
                    {"Status", {{"status", 200}, {"body", "Reading card...*"}}},
                    {"CardReadyBit", {{"status", 200}, {"image", true}}},
                    {"CardTransactionBit", {{"status", 200}, {"image", true}}},
                    {"ErrorBit", {{"status", 403}}},
                    {"SessionID", {{"status", 200}, {"body", "ABCDEF"}}},
                    {"SendVersion", {{"status", 200}, {"body", "4.0.19"}}},
                    {"UploadFatBit", {{"status", 200}, {"image", true}}},
                    // 200 without an image (the text body "OK") does not load as an image.
                    {"AutoRenewBit", {{"status", 200}, {"body", "OK"}}},
                    {"ShutDown", {{"status", 200}, {"body", "OK"}}}};
    json r = RunPage("s<1>&", replies);
    ASSERT_TRUE(r.is_object()) << "node did not report";

    // One polling round: inserted?, status text, ready? — then the transaction it starts.
    std::vector<std::string> polled;
    for (const auto& q : r["polled"])
        polled.push_back(q["kind"].get<std::string>() + " " + QueryOf(q)[0].second);
    EXPECT_EQ(polled, (std::vector<std::string>{"image CardInsertedBit", "text Status",
                                                "image CardReadyBit", "image CardTransactionBit"}));
    EXPECT_EQ(QueryOf(r["polled"][1]),
              (Query{{"Action", "Status"}, {"Type", "View"}, {"SID", "s<1>&"}}));
    EXPECT_EQ(r["message"], "Reading card...");  // the trailing * asks for the loader
    EXPECT_EQ(r["statusClass"], "busy");
    EXPECT_EQ(r["repolls"], 1);

    // Every command of the loopback server has a button sending its own form.
    std::map<std::string, Query> pressed;
    for (const auto& q : r["pressed"]) pressed[QueryOf(q)[0].second] = QueryOf(q);
    struct Case {
        std::string action, type;
        bool sid;
    } cases[] = {{"CardInsertedBit", "View", false}, {"Status", "View", true},
                 {"CardReadyBit", "View", false},    {"ErrorBit", "View", false},
                 {"SessionID", "View", false},       {"SendVersion", "Submit", true},
                 {"AutoRenewBit", "Submit", true},   {"CardDiagBit", "Submit", true},
                 {"SendARKeyBit", "Submit", true},   {"UploadFatBit", "Submit", true},
                 {"SendLogsBit", "Submit", true},    {"CheckForUpdateBit", "Submit", true},
                 {"ShutDown", "Submit", true}};
    for (const auto& c : cases) {
        Query want{{"Action", c.action}, {"Type", c.type}};
        if (c.sid) want.emplace_back("SID", "s<1>&");
        EXPECT_EQ(pressed[c.action], want) << c.action;
    }
    EXPECT_EQ(pressed["CardTransactionBit"], (Query{{"Action", "CardTransactionBit"},
                                                    {"Type", "Submit"},
                                                    {"SID", "s<1>&"},
                                                    {"TransactionID", "T9"},
                                                    {"SendFat", "false"}}));
    EXPECT_EQ(r["pressed"].size(), std::size(cases) + 1);

    // The last answer of each, as the image's load or error event and the text bodies tell it.
    json a = r["answers"];
    EXPECT_EQ(a["UploadFatBit"], "yes (200)");
    EXPECT_EQ(a["ErrorBit"], "no (403 or no answer)");
    EXPECT_EQ(a["AutoRenewBit"], "no (403 or no answer)");
    EXPECT_EQ(a["CardDiagBit"], "no (403 or no answer)");
    EXPECT_EQ(a["SessionID"], "\"ABCDEF\"");
    EXPECT_EQ(a["SendVersion"], "\"4.0.19\"");
    EXPECT_EQ(a["ShutDown"], "\"OK\"");
}

TEST(CardManagerPage, AFailedStatusStopsThePolling) {
    for (auto [status, message] :
         {std::pair<int, const char*>{401, "Card session terminated."}, {403, "Not Connected."}}) {
        json r = RunPage("abc", {{"CardInsertedBit", {{"status", 200}, {"image", true}}},
                                 {"Status", {{"status", status}, {"body", ""}}}});
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["message"], message);
        EXPECT_EQ(r["statusClass"], "bad");
        EXPECT_EQ(r["polled"].size(), 2u);  // not asked whether ready, no transaction
        EXPECT_EQ(r["repolls"], 0);
    }
}

}  // namespace
