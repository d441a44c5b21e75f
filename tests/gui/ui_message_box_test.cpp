// The system message box, from the UI thread and from workers, and the answerers that stand in
// for the user.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tests/gui/gui_support.h"
#include "ui/application.h"
#include "ui/dialog.h"
#include "ui/message_box.h"
#include "ui/threads.h"

namespace {

// Puts questions through ui::MessageBox and checks who answers them. Tests that want a real
// QMessageBox install a null answerer and queue a callback before asking, because the call blocks
// and only code run by the box's own modal loop can click or escape it. Tests that install
// HeadlessBoxes or RecordingBoxes get their answer with no one at the screen. When a worker asks
// for a real box, the UI thread has to pump before it joins that worker. The answerer and the
// environment variables outlive a single test, so scope objects put them back.
ui::DialogTemplate OwnerTemplate() {
    return krtest::TestTemplateOf(
        L"Owner", 100, 40, {{1, ui::ControlKind::PushButton, {5, 20, 40, 14}, L"&Close", 0, 0}},
        true);
}

// Restores the answerer a test replaced.
class AnswererScope {
public:
    explicit AnswererScope(ui::BoxAnswerer* a) : m_previous(ui::SetBoxAnswerer(a)) {}
    // Runs on an early return from a failed ASSERT too, so a broken test does not leave its
    // answerer to the next one.
    ~AnswererScope() { (void)ui::SetBoxAnswerer(m_previous); }

private:
    // Not owned. The answerer given to the constructor must outlive this scope, so tests declare
    // it first.
    ui::BoxAnswerer* m_previous;
};

TEST(MessageBox, AWorkersBoxRunsOnTheUiThreadModalOnItsOwnerAndBlocksTheWorker) {
    AnswererScope shown(nullptr);
    ui::Dialog owner(OwnerTemplate());
    ASSERT_TRUE(owner.Create(true));
    // Atomic because the worker sets it while the UI thread polls it; the plain answer below is
    // read only after the join.
    std::atomic<bool> answered{false};
    bool blockedWhileOpen = false;
    QString title;
    QString text;
    QString yesText;
    Qt::WindowModality modality = Qt::NonModal;
    bool hasParent = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Registered before the worker starts, so the callback is already waiting when the box opens.
    krtest::WhenModalOpens([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        // The worker sets answered only after MessageBox returns, so false here means it is still
        // inside the call.
        blockedWhileOpen = !answered;
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        modality = box->windowModality();
        hasParent = box->parentWidget() != nullptr;
        QAbstractButton* yes = box->button(QMessageBox::Yes);
        ASSERT_NE(yes, nullptr);
        yesText = yes->text();
        // Ends the modal run, so everything the test wants from the box is copied out before this.
        yes->click();
    });
    int answer = 0;
    std::thread worker([&] {
        // The unattended answer is No while the test clicks Yes, so a result of Yes can only come
        // from the box.
        answer =
            ui::MessageBox(&owner, L"Format the data area?", L"Option",
                           ui::kMbYesNo | ui::kMbIconQuestion, ui::kIdNo, {L"", L"&Oui", L"&Non"});
        answered = true;
    });
    // Pumping comes before the join: the box needs this thread to run, and a join here first would
    // leave both threads waiting for each other.
    ASSERT_TRUE(krtest::PumpUntil([&] { return answered.load(); }));
    worker.join();
    EXPECT_TRUE(blockedWhileOpen) << "the worker waits while the box is open";
    EXPECT_EQ(answer, ui::kIdYes);
    EXPECT_EQ(modality, Qt::WindowModal);
    EXPECT_TRUE(hasParent);
    EXPECT_EQ(title, QStringLiteral("Option"));
    EXPECT_EQ(text, QStringLiteral("Format the data area?"));
    EXPECT_EQ(icon, QMessageBox::Question);
    EXPECT_EQ(yesText, QStringLiteral("&Oui"));
    owner.DestroyWindow();
}

TEST(MessageBox, EscapeAnswersOkOrNo) {
    AnswererScope shown(nullptr);
    struct Case {
        unsigned style;
        int expect;
    };
    // A box with only OK has no refusal to give, so Escape counts as OK; a Yes/No box takes it as
    // No.
    for (const Case& c : {Case{ui::kMbOk | ui::kMbIconHand, ui::kIdOk},
                          Case{ui::kMbYesNo | ui::kMbIconQuestion, ui::kIdNo}}) {
        // MessageBox is called on this same thread below and blocks in its modal loop, so the
        // callback must be queued first.
        krtest::WhenModalOpens([](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            // QDialog sends the Escape key to reject(), so this takes the same path without a key
            // event.
            box->reject();
        });
        // For the Yes/No case the unattended answer would be Yes, so getting No shows that the box
        // itself was escaped.
        EXPECT_EQ(ui::MessageBox(nullptr, L"text", L"caption", c.style, ui::kIdYes), c.expect);
    }
}

// Calls act from inside the modal loop of the next message box to open, on the UI thread.
void WhenBoxOpens(std::function<void(QMessageBox*)> act) {
    // Polls with one-shot timers of 1 ms, which the nested modal loop also serves. Until a box
    // opens it keeps arming itself, so whatever act refers to must live until then.
    QTimer::singleShot(1, [act = std::move(act)]() mutable {
        // The cast gives null both when nothing is modal and when the modal widget is another
        // window, such as a dialog running under the box.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box != nullptr && box->isVisible()) {
            act(box);
        } else {
            // Moving act on to the next timer is why the lambda is mutable.
            WhenBoxOpens(std::move(act));
        }
    });
}

// A request to close the program while boxes are open above a window: each box gets the answer
// Escape gives, the window under them runs on, and what waits for the boxes runs once the last
// of them has returned, never from inside one (a handler there that waited for the box's own
// asker would wait forever).
TEST(ModalRuns, EscapingTheRunsAboveAWindowAnswersThemAndWaitsForTheirEnd) {
    AnswererScope shown(nullptr);
    struct Case {
        const char* name;
        bool baseModal;   // the window runs a modal loop of its own under the boxes
        bool fromWorker;  // the box is a worker's, carried to the UI thread
        unsigned style;
        int answer;
    };
    // The expected answers are those Escape gives: No for the two questions, OK for the error box.
    // The questions pass Yes as their unattended answer, which would show up as a mismatch.
    const Case cases[] = {
        {"a worker's question over a modeless window", false, true,
         ui::kMbYesNo | ui::kMbIconQuestion, ui::kIdNo},
        {"a worker's error box over a modal window", true, true, ui::kMbIconHand, ui::kIdOk},
        {"the window's own question over itself, modal", true, false,
         ui::kMbYesNo | ui::kMbIconQuestion, ui::kIdNo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::Dialog base(OwnerTemplate());
        std::atomic<int> answer{0};
        std::thread worker;
        // Starts as true so that the check at the end fails if the deferred action never runs.
        bool actedInsideTheBox = true;
        bool baseRanOn = false;
        int acted = 0;
        const auto ask = [&] {
            answer = ui::MessageBox(&base, L"Erase?", L"Option", c.style, ui::kIdYes);
        };
        // Queued before anything opens; it runs on the UI thread from inside the box's modal loop.
        WhenBoxOpens([&](QMessageBox*) {
            ui::EscapeModalRunsAbove(&base);
            // The box has been told to close, but its loop cannot unwind while this callback is
            // still on its stack. The action is therefore kept until the run above base has ended,
            // and acted is still 0 when the check below reads it.
            ui::WhenNoModalRunAbove(&base, [&] {
                ++acted;
                // With a modal base some widget may still be active here, namely base itself, so
                // only a QMessageBox counts as being inside the box.
                actedInsideTheBox = QApplication::activeModalWidget() != nullptr &&
                                    qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                baseRanOn = base.HasWindow();
                // A modal base sits in DoModal until someone ends it; the kIdOk given here is the
                // value DoModal is expected to return.
                if (c.baseModal) {
                    base.EndDialog(ui::kIdOk);
                }
            });
            EXPECT_EQ(acted, 0) << "ran while the box was still open";
        });
        // With a worker this returns at once and the box opens when the UI thread pumps. Without
        // one, ask() blocks here until the box has been answered.
        const auto openBox = [&] {
            if (c.fromWorker) {
                worker = std::thread(ask);
            } else {
                ask();
            }
        };
        if (c.baseModal) {
            // The box opens from inside the window's own modal loop.
            QTimer::singleShot(1, openBox);
            EXPECT_EQ(base.DoModal(), ui::kIdOk) << "the window under the boxes was not escaped";
        } else {
            // A modeless base has no loop of its own, so the pump below carries the worker's box
            // and then the deferred action.
            ASSERT_TRUE(base.Create(true));
            openBox();
            EXPECT_TRUE(krtest::PumpUntil([&] { return acted == 1; }));
            base.DestroyWindow();
        }
        // Only the worker cases started a thread. A std::thread destroyed while joinable ends the
        // program, so it is joined before the next case.
        if (worker.joinable()) {
            worker.join();
        }
        EXPECT_EQ(answer.load(), c.answer);
        EXPECT_EQ(acted, 1);
        EXPECT_FALSE(actedInsideTheBox);
        EXPECT_TRUE(baseRanOn);
    }
}

TEST(MessageBox, AnOwnerThatRefusesWorkersGetsNoBoxAndTheUnattendedAnswer) {
    AnswererScope shown(nullptr);
    ui::Dialog owner(OwnerTemplate());
    ASSERT_TRUE(owner.Create(false));
    // Set before the worker starts, so its call is certain to meet the refusal.
    owner.RefuseWorkerCalls();
    int answer = 0;
    std::thread worker(
        [&] { answer = ui::MessageBox(&owner, L"late", L"Error", ui::kMbIconHand, ui::kIdNo); });
    // Joining without pumping works only because a refused call does not wait for the UI thread; a
    // box that was carried over would hang the test here.
    worker.join();
    // The caller offered No, but an error box has only OK to answer with.
    EXPECT_EQ(answer, ui::kIdOk);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    owner.DestroyWindow();
}

TEST(MessageBox, UnattendedAnswersAreOkOrTheCallersDefault) {
    struct Case {
        unsigned style;
        int given;
        int expect;
    };
    // An OK box ignores the given answer: Yes goes in and OK comes out. A Yes/No box returns the
    // given Yes or No, and 0, which is neither, becomes No.
    for (const Case& c : {Case{ui::kMbOk | ui::kMbIconAsterisk, ui::kIdYes, ui::kIdOk},
                          Case{ui::kMbYesNo | ui::kMbIconQuestion, ui::kIdYes, ui::kIdYes},
                          Case{ui::kMbYesNo | ui::kMbIconQuestion, ui::kIdNo, ui::kIdNo},
                          Case{ui::kMbYesNo, 0, ui::kIdNo}}) {
        ui::BoxRequest r;
        r.style = c.style;
        r.unattendedAnswer = c.given;
        EXPECT_EQ(ui::UnattendedAnswer(r), c.expect) << c.style << " " << c.given;
    }
}

TEST(MessageBox, HeadlessBoxesPrintTheWholeBoxAndAnswerAtOnce) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ui::HeadlessBoxes headless(out);
    // Declared after headless, so it is destroyed first and the answerer is uninstalled before it
    // goes away.
    AnswererScope scope(&headless);
    EXPECT_EQ(ui::MessageBox(nullptr, L"Unable to send scsi command.", L"Error", ui::kMbIconHand,
                             ui::kIdNo),
              ui::kIdOk);
    // BoxRequest takes the caption before the message, the reverse of MessageBox. The details
    // become a line of their own in the output.
    ui::BoxRequest withDetails{L"Error", L"Unable to send scsi command.",
                               L"Scsi sense code: 0x70, 0x0", ui::kMbIconHand, ui::kIdNo};
    EXPECT_EQ(headless.Answer(withDetails), ui::kIdOk);
    std::thread worker([] {
        EXPECT_EQ(ui::MessageBox(nullptr, L"Continue?\n\u00dcbernehmen", L"",
                                 ui::kMbYesNo | ui::kMbIconQuestion, ui::kIdYes),
                  ui::kIdYes);
    });
    worker.join();  // a worker is answered without the UI thread
    // A stream that was written must be repositioned before it is read.
    std::rewind(out);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    // Only the question is followed by a line with its answer. The umlaut is expected as the UTF-8
    // bytes C3 9C, and the literal is split after them because the following b and e are hex
    // digits and would join the escape.
    EXPECT_EQ(text,
              "Error: Unable to send scsi command.\n"
              "Error: Unable to send scsi command.\n"
              "Scsi sense code: 0x70, 0x0\n"
              "Continue?\n\xc3\x9c"
              "bernehmen\n"
              "-> Yes\n");
}

TEST(MessageBox, RecordingBoxesKeepTheRequestsAndFollowTheirScript) {
    // The script holds one answer. The first question takes No from it; the second finds it used
    // up and gets its own unattended answer, Yes.
    ui::RecordingBoxes recorder({ui::kIdNo});
    AnswererScope scope(&recorder);
    EXPECT_EQ(ui::MessageBox(nullptr, L"q1", L"Option", ui::kMbYesNo, ui::kIdYes), ui::kIdNo);
    EXPECT_EQ(ui::MessageBox(nullptr, L"q2", L"Option", ui::kMbYesNo, ui::kIdYes), ui::kIdYes);
    const auto requests = recorder.Requests();
    // Fatal on a mismatch, since the lines below index both entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].message, L"q1");
    EXPECT_EQ(requests[1].unattendedAnswer, ui::kIdYes);
}

// The platform choice reads only the environment; each case sets it and puts it back.
class EnvironmentScope {
public:
    EnvironmentScope() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            // Copied into a string before unsetenv, which may invalidate the pointer from getenv.
            // An unset variable is kept as nullopt, so it is later removed rather than restored as
            // empty.
            m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    ~EnvironmentScope() {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }
    static constexpr const char* kNames[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};

private:
    // The names can be held as bare pointers because they point at the string literals in kNames.
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

TEST(Platform, OffscreenIsChosenOnlyWithoutDisplayAndWithoutAChoiceOfOne) {
    struct Case {
        const char* name;
        const char* value;
        bool chooses;
        const char* platformAfter;
    };
    for (const Case& c :
         {Case{nullptr, nullptr, true, "offscreen"}, Case{"DISPLAY", ":0", false, nullptr},
          Case{"WAYLAND_DISPLAY", "wayland-0", false, nullptr},
          Case{"DISPLAY", "", true, "offscreen"}, Case{"QT_QPA_PLATFORM", "xcb", false, "xcb"}}) {
        // A fresh scope for each case: the offscreen that SelectPlatform sets in the first would
        // otherwise count as an existing choice in the next.
        EnvironmentScope env;
        if (c.name != nullptr) {
            setenv(c.name, c.value, 1);
        }
        EXPECT_EQ(ui::SelectPlatform(), c.chooses) << (c.name ? c.name : "none");
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        // A null platformAfter means the variable must still be unset: with DISPLAY at ":0"
        // nothing is written, while a preset "xcb" stays as it was.
        if (c.platformAfter == nullptr) {
            EXPECT_EQ(platform, nullptr);
        } else {
            ASSERT_NE(platform, nullptr);
            EXPECT_STREQ(platform, c.platformAfter);
        }
    }
}

}  // namespace
