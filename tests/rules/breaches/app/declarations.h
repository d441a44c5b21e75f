#pragma once
// Error-code returns and the attribute that marks them.
#include <cstdint>

class CKrDeclarations {
public:
    [[nodiscard]] int Marked();
    // The attribute on a line of its own, as a hand-kept layout has it.
    // clang-format off
    [[nodiscard]]
    int MarkedOnTheLineBefore();
    // clang-format on
    int Unmarked();
    int GetCount();  // no error code: named in the script
    [[nodiscard]] bool SaveStatus();
    bool WriteStatus();
    uint32_t LastError();
    // clang-format off
    [[nodiscard]]
    uint32_t SendResult();
    // clang-format on
    bool IsNoPlayerResult(int result);  // a question about a code, no code
    bool IsVisible();                   // a plain answer
    uint32_t Flags();
    bool BeginWrites();  // named in the script's list of error-code returns
};
