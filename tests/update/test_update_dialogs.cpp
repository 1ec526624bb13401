// The update prompt and the download progress window, real widgets on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "dialogs/FormHelper.h"
#include "dialogs/QtPrompts.h"
#include "dialogs/UnitDownloadProgress.h"
#include "dialogs/UnitUpdatePrompt.h"
#include "messages/UiThread.h"
#include "update/UpdateController.h"
#include "update/UpdateInstall.h"
#include "support/UpdateTestSupport.h"

using namespace keyvio;
using namespace updatetest;
using nlohmann::json;

namespace {

// Presses the named button of the modal update prompt once it is up, recording its texts.
struct PromptClicker {
    // "ok" and "cancel" press that button; other text closes the window through reject().
    std::string button;
    QString title, headline, question, ok, cancel;
    bool seen = false;
    // Must be called before the prompt opens, because the prompt blocks its caller. The timer then
    // fires inside the prompt's own event loop. It holds this object's address, so the object must
    // live until the prompt has been answered.
    void arm() {
        QTimer::singleShot(50, [this] { poll(); });
    }
    // If no prompt is up yet, both casts give null and the method tries again 20 ms later, for as
    // long as it takes. The texts are copied before the click, since the dialog may be gone once
    // it has been answered.
    void poll() {
        auto* form = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        auto* prompt = dynamic_cast<TfrmUpdatePrompt*>(form);
        if (!prompt) {
            QTimer::singleShot(20, [this] { poll(); });
            return;
        }
        seen = true;
        title = prompt->windowTitle();
        headline = prompt->lblUpdatePrompt1->text();
        question = prompt->lblUpdatePrompt2->text();
        ok = prompt->btnOK->text();
        cancel = prompt->btnCancel->text();
        if (button == "ok")
            prompt->btnOK->click();
        else if (button == "cancel")
            prompt->btnCancel->click();
        else
            prompt->reject();  // the window closed
    }
};

class UpdateDialogs : public ::testing::Test {
protected:
    // Registers a main window of known size, the Qt thread object and the real prompts, which the
    // code under test reaches through global access.
    void SetUp() override {
        main = std::make_unique<QWidget>();
        main->setGeometry(100, 100, 800, 600);
        TFormHelper::SetMainForm(main.get());
        SetUiThread(&ui);
        SetPrompts(&prompts);
    }
    // The registered pointers do not own their objects. They are cleared here because the members
    // are destroyed only after this method returns.
    void TearDown() override {
        SetPrompts(nullptr);
        SetUiThread(nullptr);
        TFormHelper::SetMainForm(nullptr);
    }
    std::unique_ptr<QWidget> main;
    QtUiThread ui;
    QtUserPrompts prompts;
};

}  // namespace

// Real buttons are pressed for each row. Closing the window gives the same answer as the cancel
// button, and a required update changes the cancel caption but not the result code.
TEST_F(UpdateDialogs, PromptShowsTheTextsAndAnswersByItsButtons) {
    struct Case {
        const char* button;
        bool mandatory;
        int result;
        const char* cancelCaption;
    } cases[] = {
        {"ok", false, mrOk, "Remind me later"},
        {"cancel", false, mrCancel, "Remind me later"},
        {"cancel", true, mrCancel, "Shut down"},
        {"close", true, mrCancel, "Shut down"},
    };
    for (const auto& c : cases) {
        PromptClicker clicker;
        clicker.button = c.button;
        clicker.arm();
        // Blocks until the armed clicker has answered.
        int result = Prompts().UpdatePrompt(MakeUpdatePromptTexts(c.mandatory, "4.0.20"));
        ASSERT_TRUE(clicker.seen) << c.button;
        EXPECT_EQ(result, c.result) << c.button;
        EXPECT_EQ(clicker.title, "Keyvio Utility Update");
        EXPECT_EQ(clicker.question, QString("Would you like to update from version ") +
                                        ProgramVersion() + " to version 4.0.20?");
        EXPECT_EQ(clicker.ok, "Install and Relaunch");
        EXPECT_EQ(clicker.cancel, c.cancelCaption) << c.button;
    }
}

// The main window is 800 wide and starts at 100, so a prompt 600 wide has 100 to spare on each
// side. The position mode must be set before UpdateFormPosition applies it.
TEST_F(UpdateDialogs, PromptIsCentredOnTheMainWindow) {
    TfrmUpdatePrompt form(main.get());
    EXPECT_EQ(form.size(), QSize(600, 111));
    TFormHelper::SetPosition(&form, TFormPosition::poMainFormCenter);
    form.UpdateFormPosition();
    EXPECT_EQ(form.geometry(), TFormHelper::CentredOn(main->geometry(), QSize(600, 111)));
    EXPECT_FALSE(form.imgLogo->pixmap().isNull());
}

// Joins the controller to the real dialog. The download and hand-over hooks stay unset because a
// refusal needs neither.
TEST_F(UpdateDialogs, RequiredUpdateRefusedInTheRealPromptShutsDown) {
    int exits = 0;
    UpdateController::Hooks h;
    h.doExit = [&] { ++exits; };
    h.startCheck = [](bool) {};
    UpdateController ctl(std::move(h));
    TUpdateInfo info;
    info.updateAvailabe = true;
    info.mandatory = true;
    info.url = "https://h/App.zip";
    info.filename = "App";
    info.fileSize = 10;
    info.newVersion = "4.1.0";
    PromptClicker clicker;
    clicker.button = "cancel";
    clicker.arm();
    // Drops older messages so that the comparison below sees only what this refusal posts.
    TakePostedMessages();
    ctl.ProcessUpdate(info);
    EXPECT_TRUE(clicker.seen);
    EXPECT_EQ(clicker.headline, "There is a required update of Keyvio Utility available.");
    EXPECT_EQ(TakePostedErrors(),
              std::vector<std::string>{"User aborted required update. Shutting down."});
    EXPECT_EQ(exits, 1);
}

namespace {

// Watches the progress window during a real download.
struct Watched : TfrmDownloadProgress {
    using TfrmDownloadProgress::TfrmDownloadProgress;
    // Stays at -1 if the window was never visible during a data report.
    int maxPercent = -1;
    int works = 0;
    bool ended = false;
    QString label;
    // The base class runs first, so visibility, bar and label are read as they stand after this
    // report. They are sampled only while the window is visible.
    void Work(const TransferInfo& info, int64_t received) override {
        ++works;
        TfrmDownloadProgress::Work(info, received);
        if (isVisible()) {
            maxPercent = std::max(maxPercent, ProgressBar1->value());
            label = Label1->text();
        }
    }
    // Noted after the base class has finished, so the flag means that its closing work is done
    // too.
    void WorkEnd() override {
        TfrmDownloadProgress::WorkEnd();
        ended = true;
    }
};

}  // namespace

// The big and chunked files carry the same 300000 bytes and differ only in how they are sent, so
// the missing window comes from the chunked transfer. The small file has exactly 1000 bytes, which
// is still not above the limit.
TEST_F(UpdateDialogs, ProgressWindowOnlyForKnownLengthsAbove1000Bytes) {
    TempFolder config;
    const std::string big(300000, 'x');
    UpdateSite site;
    ASSERT_TRUE(site.Start(json{{"update",
                                 {{"files",
                                   {{"/u/big", {{"text", big}}},
                                    {"/u/chunked", {{"text", big}, {"chunked", true}}},
                                    {"/u/small", {{"text", std::string(1000, 's')}}}}}}}}));
    struct Case {
        const char* path;
        int32_t size;
        bool shown;
    } cases[] = {
        {"/u/big", static_cast<int32_t>(big.size()), true},
        {"/u/chunked", static_cast<int32_t>(big.size()), false},
        {"/u/small", 1000, false},
    };
    for (const auto& c : cases) {
        // Each row gets its own window and temporary folder, so counters and files do not carry
        // over.
        Watched progress(main.get());
        TempFolder tmp;
        GetUpdateOptions o;
        o.temporaryDirectory = tmp.path();
        o.progress = &progress;
        std::string filepath;
        TakePostedMessages();
        // Downloaded in full, then refused: a single file carries no release signature.
        EXPECT_FALSE(GetUpdate(site.Origin() + c.path, "f", c.size, filepath, o)) << c.path;
        EXPECT_EQ(ErrorTexts(TakePostedMessages()),
                  std::vector<std::string>{
                      "The update was not installed. The update carries no release signature."})
            << c.path;
        // Progress is reported for hidden windows too; only the display depends on the length.
        EXPECT_GT(progress.works, 0) << c.path;
        // The window is closed again by now, so its having been shown must come from this
        // remembered flag and not from isVisible().
        EXPECT_EQ(progress.shownDuringDownload, c.shown) << c.path;
        EXPECT_TRUE(progress.ended) << c.path;
        EXPECT_FALSE(progress.isVisible()) << c.path << ": closed at the end";
        if (c.shown) {
            // The bar must reach 100 while the window is still visible, not merely at some point
            // after closing.
            EXPECT_EQ(progress.maxPercent, 100) << c.path;
            EXPECT_EQ(progress.label, "Downloading Keyvio Utility update...");
            EXPECT_EQ(progress.size(), QSize(501, 47));
        }
    }
}
