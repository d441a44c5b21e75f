#pragma once
// The system's message box, and the answerers that stand in for the user where nobody can see a
// box: the headless answerer prints the box on stderr and answers at once, and tests install
// their own to record what was asked.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace ui {

class Dialog;

// Style bits of a box, with the values Windows gives them.
enum : unsigned {
    kMbOk = 0x00,
    kMbYesNo = 0x04,
    kMbIconHand = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconExclamation = 0x30,
    kMbIconAsterisk = 0x40,
};
inline constexpr unsigned kMbButtonMask = 0x0F;
inline constexpr unsigned kMbIconMask = 0xF0;

struct BoxRequest {
    std::wstring caption;
    std::wstring message;
    std::wstring details;  // empty for the system box
    unsigned style = kMbOk;
    // The answer to give for a Yes/No box when nobody can be asked (kIdYes or kIdNo).
    int unattendedAnswer = 0;
};

// Answers boxes in place of the user. Called on the thread that asks for the box; must be safe
// to call from several threads at once.
class BoxAnswerer {
public:
    virtual ~BoxAnswerer() = default;
    virtual int Answer(const BoxRequest& request) = 0;
};

// The answer nobody-to-ask gives: kIdOk for a box with only OK, the request's unattended
// answer for a Yes/No box.
int UnattendedAnswer(const BoxRequest& request);

// Writes "caption: message", then the details, on one stream, and answers UnattendedAnswer;
// a Yes/No box also gets the line "-> Yes" or "-> No". One whole box per write.
class HeadlessBoxes final : public BoxAnswerer {
public:
    explicit HeadlessBoxes(std::FILE* out = stderr) : m_out(out) {}
    int Answer(const BoxRequest& request) override;
    // The text Answer writes for a request.
    static std::string Render(const BoxRequest& request, int answer);

private:
    std::mutex m_mutex;
    std::FILE* m_out;
};

// Keeps every request and answers with a script (or UnattendedAnswer once it runs out).
class RecordingBoxes final : public BoxAnswerer {
public:
    explicit RecordingBoxes(std::vector<int> script = {}) : m_script(std::move(script)) {}
    int Answer(const BoxRequest& request) override;
    std::vector<BoxRequest> Requests() const;

private:
    mutable std::mutex m_mutex;
    std::vector<BoxRequest> m_requests;
    std::vector<int> m_script;
    size_t m_next = 0;
};

// The answerer used instead of showing boxes; null shows them. An Application on the offscreen
// platform starts with a HeadlessBoxes on stderr. Returns the previous one. Any thread.
BoxAnswerer* SetBoxAnswerer(BoxAnswerer* answerer);
BoxAnswerer* CurrentBoxAnswerer();

// Texts of the box's buttons; an empty text keeps the platform's own.
struct BoxButtonTexts {
    std::wstring ok;
    std::wstring yes;
    std::wstring no;
};

// The system's message box: modal on owner's window (or on the whole program without owner),
// with the icon and buttons of style. Returns kIdOk, kIdYes or kIdNo; Escape and the close box
// give kIdOk for an OK box and kIdNo for a Yes/No box. With an answerer set it is asked instead.
// From a worker the box runs on the UI thread and the worker waits for the answer; when owner
// refuses calls from workers the box is not shown and the unattended answer is returned.
// Any thread.
int MessageBox(Dialog* owner, const std::wstring& text, const std::wstring& caption, unsigned style,
               int unattendedAnswer, const BoxButtonTexts& buttons = {});

}  // namespace ui
