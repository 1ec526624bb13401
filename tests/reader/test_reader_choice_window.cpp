// Two readers (one vpcd entry gives two) and none chosen: the main window asks once, with the
// real reader dialog. OK with nothing selected, and Cancel, both mean "choose automatically" for
// this run: the dialog does not come back, the card connection is never dropped, so the card
// gets one session and one page, and the page's transaction completes. After Cancel the note
// that a reader will be chosen automatically is an information box that nothing waits for.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/UnitFormMain.h"
#include "dialogs/QtPrompts.h"
#include "messages/StatusLog.h"
#include "support/PcscdFixture.h"
#include "support/ProgramRun.h"
#include "support/RecordingLauncher.h"
#include "support/SimServerProcess.h"
#include "support/WindowStack.h"
#include "transactions/TransactionThread.h"

using namespace keyvio;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr uint16_t kReaderPort = 21890;  // and 21891 for the second reader of the entry
constexpr int kLocalPort = 18520;

using testsupport::RunEventsUntil;

using testsupport::CountLogged;

int Local(const std::string& query) {
    return testsupport::LocalRequest(kLocalPort, query);
}

struct AnswerCase {
    const char* name;
    bool ok;  // OK with nothing selected; otherwise Cancel
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderChoiceWindow : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ReaderChoiceWindow, AskedOnceOneSessionOnePageAndTheTransactionCompletes) {
    if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty()) GTEST_SKIP() << why;
    testsupport::SimCardService pcscd("Keyvio Pair", kReaderPort);
    ASSERT_TRUE(pcscd.Start()) << pcscd.Error();
    const std::string folder = pcscd.Folder();
    testsupport::KeepProgramFilesIn(folder);
    std::ofstream(pcscd.Profile()) << json{{"serial", "K000000021"}, {"pageSize", 1024}}.dump();
    const json scenario{
        {"transactions", json::array({{{"id", "7"},
                                       {"records", json::array({json::array({"BT", "Start"}),
                                                                json::array({"ST", "Working"}),
                                                                json::array({"ET", "Done"})})}}})}};
    testsupport::SimServerProcess server;
    ASSERT_TRUE(testsupport::StartServerWithScenario(server, folder, pcscd.Profile(), scenario))
        << server.LogText();
    // No reader chosen.
    testsupport::WriteProgramSettings(folder, server.Base(), kLocalPort);

    testsupport::WindowSurroundings around;
    testsupport::RecordingLauncher& launcher = around.launcher;
    testsupport::CardProcess card;
    // The card sits in the first reader, the one the automatic choice takes.
    ASSERT_TRUE(pcscd.InsertCard(card)) << card.Error();
    int dialogs = 0;
    int modalBoxes = 0;
    std::vector<std::thread> page;
    {
        TfrmMain frm;
        ASSERT_TRUE(frm.FormCreate());
        frm.CreateForms();
        // The person at the desk: answers the reader dialog each time it is shown, and any
        // modal box that waits for them (there should be none).
        QTimer person;
        QObject::connect(&person, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return;
            if (modal->objectName() == "frmSelectReader" && modal->isVisible() &&
                !modal->property("answered").toBool()) {
                modal->setProperty("answered", true);
                ++dialogs;
                auto* list = modal->findChild<QListWidget*>("lbReaders");
                if (list) list->clearSelection();
                const char* button = GetParam().ok ? "btnOK" : "btnCancel";
                QPushButton* b = modal->findChild<QPushButton*>(button);
                QTimer::singleShot(0, b, [b] { b->click(); });
            } else if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->isVisible()) {
                ++modalBoxes;
                QTimer::singleShot(0, box, [box] { box->accept(); });
            }
        });
        person.start(50);

        ASSERT_TRUE(RunEventsUntil([&] { return !server.SessionIDs().empty(); }, 30s));
        ASSERT_EQ(dialogs, 1);
        // Several reader-timer periods (5 s) go by with the card in.
        RunEventsUntil([] { return false; }, 16s);
        EXPECT_EQ(dialogs, 1) << "the reader dialog came back";
        std::string log;
        for (const auto& line : GlobalStatusLog().lines()) log += line + "\n";
        EXPECT_EQ(server.SessionIDs().size(), 1u) << "the card was connected again\n" << log;
        EXPECT_EQ(launcher.started().size(), 1u) << "more than one page opened";
        EXPECT_EQ(CountLogged("Card inserted."), 1);
        EXPECT_EQ(modalBoxes, 0) << "a box waited for a click";
        if (!GetParam().ok) {
            // The note after Cancel: an information box, left open without holding anything.
            int notes = 0;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w);
                    box && box->objectName() == "NoticeDlg" &&
                    box->text().contains("a card reader will automatically be selected")) {
                    ++notes;
                    EXPECT_EQ(box->icon(), QMessageBox::Information);
                }
            EXPECT_EQ(notes, 1);
        }

        // The page's transaction runs to its end with the card still in.
        const std::string sid = server.SessionIDs().back();
        page.emplace_back([sid] { Local("Action=CardTransactionBit&Type=Submit&SID=" + sid); });
        EXPECT_TRUE(RunEventsUntil(
            [&] {
                const json t = server.State().value("transactions", json::object());
                return t.contains("completed") &&
                       t["completed"].dump().find("\"7\"") != std::string::npos;
            },
            30s))
            << server.State().dump();
        RunEventsUntil([] { return CardTransactionThreadIdle(); }, 10s);
        EXPECT_EQ(CountLogged("Card removed."), 0);
        EXPECT_EQ(server.SessionIDs().size(), 1u);
        for (std::thread& t : page) t.join();
        frm.DoExit();
    }
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "NoticeDlg") w->close();
    card.Remove();
    around.Detach();
    ResumeCardTransactions();
    server.Stop();
    pcscd.Stop();
}

INSTANTIATE_TEST_SUITE_P(Answers, ReaderChoiceWindow,
                         ::testing::Values(AnswerCase{"OkWithNothingSelected", true},
                                           AnswerCase{"Cancel", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
