// The card-manager page's script, run under node with images and YUI Connect requests answered
// from a table the way a browser reads them: what it asks the program's loopback server, and
// what it makes of the answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "server/CardManagerPage.h"

using nlohmann::json;

namespace {

constexpr const char* kPageScript = "<script id=\"page\">";

std::string ScriptOf(const std::string& page) {
    std::size_t from = page.find(kPageScript);
    if (from == std::string::npos) return {};
    from += std::strlen(kPageScript);
    std::size_t to = page.find("</script>", from);
    if (to == std::string::npos) return {};
    return page.substr(from, to - from);
}

// Runs the page for the session with the replies per Action; the harness's JSON report. Without
// yui the program's script is taken as never arrived.
json RunPage(const std::string& sid, const json& replies, bool yui = true) {
    char tmpl[] = "/tmp/simpage-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return {};
    close(fd);
    std::ofstream(tmpl) << ScriptOf(sim::server::CardManagerPage(sid, 8123));
    std::string quoted = replies.dump();
    std::string escaped;
    for (char c : quoted) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
    std::string cmd = std::string(KEYVIO_NODE) + " " + KEYVIO_PAGE_HARNESS + " " + tmpl + " '" +
                      escaped + "'" + (yui ? "" : " no-yui");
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

TEST(CardManagerPage, LoadsTheProgramsConnectionScriptBeforeItsOwn) {
    const std::string page = sim::server::CardManagerPage("abc", 8123);
    const std::size_t yui = page.find(
        "<script type=\"text/javascript\" src=\"http://127.0.0.1:8123/connection-min.js\">");
    ASSERT_NE(yui, std::string::npos);
    EXPECT_LT(yui, page.find(kPageScript));
}

TEST(CardManagerPage, PollsThenStartsATransactionAndReadsAnswersAsABrowserDoes) {
    json replies = {{"CardInsertedBit", {{"status", 200}, {"image", true}}},
                    {"Status", {{"status", 200}, {"body", "Reading card...*"}}},
                    {"CardReadyBit", {{"status", 200}, {"image", true}}},
                    {"CardTransactionBit", {{"status", 200}, {"image", true}}},
                    {"ErrorBit", {{"status", 403}}},
                    {"SessionID", {{"status", 200}, {"body", "ABCDEF"}}},
                    {"SendVersion", {{"status", 200}, {"body", "4.0.19"}}},
                    {"UploadFatBit", {{"status", 200}, {"image", true}}},
                    // A body that is no image errors even with 200 (the text "OK", an empty
                    // body); one that is loads even with 403 (a failed card check carries the
                    // transparent image).
                    {"AutoRenewBit", {{"status", 200}, {"body", "OK"}}},
                    {"SendLogsBit", {{"status", 200}, {"body", ""}}},
                    {"CardDiagBit", {{"status", 403}, {"image", true}}},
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
    // Text answers go through YUI Connect with its default header; yes/no answers are images.
    for (const auto& q : r["polled"]) {
        if (q["kind"] == "text")
            EXPECT_EQ(q["headers"], (json{{"X-Requested-With", "XMLHttpRequest"}}));
        else
            EXPECT_FALSE(q.contains("headers"));
    }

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
    const std::pair<const char*, const char*> images[] = {
        {"UploadFatBit", "yes (image loaded)"}, {"CardDiagBit", "yes (image loaded)"},
        {"ErrorBit", "no (no image)"},          {"AutoRenewBit", "no (no image)"},
        {"SendLogsBit", "no (no image)"},       {"SendARKeyBit", "no (no image)"}};
    for (const auto& [action, answer] : images) EXPECT_EQ(a[action], answer) << action;
    EXPECT_EQ(a["SessionID"], "\"ABCDEF\"");
    EXPECT_EQ(a["SendVersion"], "\"4.0.19\"");
    EXPECT_EQ(a["ShutDown"], "\"OK\"");
}

TEST(CardManagerPage, APageThatCannotReachTheProgramSaysNotConnectedAndStops) {
    json r = RunPage("abc",
                     {{"CardInsertedBit", {{"status", 200}, {"image", true}}},
                      {"Status", {{"status", 200}, {"body", "Connected."}}}},
                     false);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["message"], "Not Connected.");
    EXPECT_EQ(r["statusClass"], "bad");
    EXPECT_EQ(r["answers"]["Status"], "failed: no connection script");
    EXPECT_EQ(r["repolls"], 0);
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
