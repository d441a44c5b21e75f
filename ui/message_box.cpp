/*
 * Turns a request for a message box into an answer id. MessageBox asks an installed answerer
 * first; without one it runs a QMessageBox on the UI thread, and it falls back to the unattended
 * answer when no box can be shown. A worker's box is carried over by Invoke, which blocks the
 * worker until it is answered. The answerer pointer is shared between threads and not owned here.
 */
#include "ui/message_box.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>

#include "plat/text.h"
#include "ui/application.h"
#include "ui/dialog_template.h"
#include "ui/internal.h"
#include "ui/modal_runs.h"
#include "ui/threads.h"

namespace ui {
namespace {

std::atomic<BoxAnswerer*> g_answerer{nullptr};

// The low four bits are compared as one value, so icon bits do not matter: 0x24 & 0x0F gives 0x04,
// a Yes/No box.
bool IsYesNo(unsigned style) {
    return (style & kMbButtonMask) == kMbYesNo;
}

QMessageBox::Icon IconOf(unsigned style) {
    // Icons are values, not single flags: 0x30 contains the bits of both 0x10 and 0x20, so testing
    // bits one by one would mix them up.
    switch (style & kMbIconMask) {
        case kMbIconHand:
            return QMessageBox::Critical;
        case kMbIconQuestion:
            return QMessageBox::Question;
        case kMbIconExclamation:
            return QMessageBox::Warning;
        case kMbIconAsterisk:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

int ShowQtBox(Dialog* owner, const BoxRequest& request, const BoxButtonTexts& texts) {
    QWidget* parent = internal::WindowOf(owner);
    QMessageBox box(parent);
    box.setWindowTitle(internal::ToQ(request.caption));
    // Keeps Qt from detecting rich text, so markup in a message is shown literally.
    box.setTextFormat(Qt::PlainText);
    box.setText(internal::ToQ(request.message));
    box.setIcon(IconOf(request.style));
    QAbstractButton* yes = nullptr;
    QAbstractButton* no = nullptr;
    QAbstractButton* ok = nullptr;
    auto label = [](QAbstractButton* b, const std::wstring& text) {
        if (!text.empty()) {
            b->setText(internal::ToQ(text));
        }
    };
    if (IsYesNo(request.style)) {
        QPushButton* y = box.addButton(QMessageBox::Yes);
        QPushButton* n = box.addButton(QMessageBox::No);
        label(y, texts.yes);
        label(n, texts.no);
        box.setDefaultButton(y);
        box.setEscapeButton(n);
        yes = y;
        no = n;
    } else {
        QPushButton* o = box.addButton(QMessageBox::Ok);
        label(o, texts.ok);
        box.setDefaultButton(o);
        box.setEscapeButton(o);
        ok = o;
    }
    box.setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    internal::HandlingScope scope;
    // Registered before exec so that EscapeModalRunsAbove can find the box, and declared after it
    // so that the entry goes while the box still exists.
    const internal::ModalRun run(&box, nullptr);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked != nullptr && clicked == yes) {
        return kIdYes;
    }
    if (clicked != nullptr && clicked == ok) {
        return kIdOk;
    }
    (void)no;
    // Reached for No, and when reject() ended the box without a clicked button.
    return IsYesNo(request.style) ? kIdNo : kIdOk;
}

}  // namespace

int UnattendedAnswer(const BoxRequest& request) {
    if (!IsYesNo(request.style)) {
        return kIdOk;
    }
    // Any value other than kIdYes counts as No.
    return request.unattendedAnswer == kIdYes ? kIdYes : kIdNo;
}

std::string HeadlessBoxes::Render(const BoxRequest& request, int answer) {
    std::string out;
    if (!request.caption.empty()) {
        out += plat::ToUtf8(request.caption) + ": ";
    }
    out += plat::ToUtf8(request.message) + "\n";
    if (!request.details.empty()) {
        out += plat::ToUtf8(request.details) + "\n";
    }
    if (IsYesNo(request.style)) {
        out += answer == kIdYes ? "-> Yes\n" : "-> No\n";
    }
    return out;
}

int HeadlessBoxes::Answer(const BoxRequest& request) {
    const int answer = UnattendedAnswer(request);
    const std::string text = Render(request, answer);
    // Held over write and flush, so boxes from several threads do not interleave.
    std::lock_guard<std::mutex> lock(m_mutex);
    // A box nobody can see still takes its answer when its text cannot be printed: the run
    // goes on as an unattended run would.
    (void)std::fwrite(text.data(), 1, text.size(), m_out);
    (void)std::fflush(m_out);
    return answer;
}

int RecordingBoxes::Answer(const BoxRequest& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
    // With a script of one entry, the first call returns it unchecked against the style and the
    // second gets the unattended answer.
    if (m_next < m_script.size()) {
        return m_script[m_next++];
    }
    return UnattendedAnswer(request);
}

std::vector<BoxRequest> RecordingBoxes::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

BoxAnswerer* SetBoxAnswerer(BoxAnswerer* answerer) {
    return g_answerer.exchange(answerer);
}

BoxAnswerer* CurrentBoxAnswerer() {
    return g_answerer.load();
}

int MessageBox(Dialog* owner, const std::wstring& text, const std::wstring& caption, unsigned style,
               int unattendedAnswer, const BoxButtonTexts& buttons) {
    const BoxRequest request{caption, text, {}, style, unattendedAnswer};
    // Loaded once, so a concurrent SetBoxAnswerer cannot change the pointer between test and call.
    if (BoxAnswerer* answerer = CurrentBoxAnswerer()) {
        return answerer->Answer(request);
    }
    if (!HasApplication()) {
        return UnattendedAnswer(request);
    }
    if (IsUiThread()) {
        return ShowQtBox(owner, request, buttons);
    }
    if (internal::RefusesWorkers(owner)) {
        return UnattendedAnswer(request);
    }
    int answer = UnattendedAnswer(request);
    Invoke([&] {
        // Asked again because owner may start refusing while the call is queued; answer then keeps
        // its preset value.
        if (!internal::RefusesWorkers(owner)) {
            answer = ShowQtBox(owner, request, buttons);
        }
    });
    return answer;
}

}  // namespace ui
