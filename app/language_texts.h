#pragma once
// The texts of one language as the program loads them, for what draws the program's windows in
// every language (the text-fit test, the screenshot tool): a configuration, its resource service
// in that language, and the message box speaking it while this lives. UI thread.
#include <cstdint>
#include <string>

#include "app/message_box.h"
#include "app/resource.h"
#include "core/config_info.h"

class CKrLanguageTexts {
public:
    explicit CKrLanguageTexts(uint16_t lang) : resource(&config, lang) {
        config.SetResource(&resource);
        m_previous = CKrMessageBox::SetResource(&resource);
    }
    ~CKrLanguageTexts() { (void)CKrMessageBox::SetResource(m_previous); }
    CKrLanguageTexts(const CKrLanguageTexts&) = delete;
    CKrLanguageTexts& operator=(const CKrLanguageTexts&) = delete;

    // The text of `id`; empty when there is none.
    std::wstring String(uint32_t id) {
        std::wstring text;
        (void)resource.GetString(id, &text, 0);  // a missing text draws as empty
        return text;
    }

    CKrConfigInfo config;
    CKrResource resource;

private:
    CKrBaseToResource* m_previous = nullptr;
};
